#include "engine/speed_limiter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "engine/download_task.h"

namespace quorvel {

SpeedLimiter::SpeedLimiter(std::function<std::int64_t()> limit_kb, std::function<double()> clock,
                           std::function<void(double)> sleep)
    : _limit_kb(std::move(limit_kb)), _clock(std::move(clock)), _sleep(std::move(sleep)) {
  _window_start = _clock();
}

SpeedLimiter::~SpeedLimiter() {
  {
    std::lock_guard lock(_lock);
    _stopping = true;
  }
  _timer_cv.notify_all();
  if (_timer.joinable()) _timer.join();
}

double SpeedLimiter::_share(std::int64_t task_id) const {
  // A task away from the queue for a few turns (its connection was busy
  // writing, or it is new) keeps up to LAG bytes of credit, so it is first
  // when it comes back instead of last among equals.
  const double floor = _level - static_cast<double>(LAG);
  const auto it = _passed.find(task_id);
  return it == _passed.end() ? floor : std::max(it->second, floor);
}

// `_bytes` is what has passed beyond the limit as of `_window_start`: it
// drains at the limit's rate, and a chunk that finds it above a short burst
// waits until it has drained. Carrying the debt keeps the long-run rate at the
// limit even when one chunk is larger than a whole second's allowance.
//
// Chunks take turns, and the one whose turn it is waits without holding the
// lock. The next turn goes to the task that has been let through the fewest
// bytes (a newcomer starts level with the others, not with a head start), so
// every task gets an even share whatever its number of connections; within a
// task, turns go in arrival order.
std::vector<SpeedLimiter::Waiter>::iterator SpeedLimiter::_next() {
  auto next = _waiting.begin();
  for (auto it = next + 1; it < _waiting.end(); ++it) {
    if (_share(it->task_id) < _share(next->task_id)) next = it;
  }
  return next;
}

void SpeedLimiter::_start_turn(std::int64_t owner, std::size_t byte_count) {
  _busy = true;
  const double start = _share(owner);
  _level = std::max(_level, start);
  _passed[owner] = start + static_cast<double>(byte_count);
  if (_passed.size() > 256) {
    const double stale = _level - static_cast<double>(LAG);
    std::erase_if(_passed, [stale](const auto& e) { return e.second <= stale; });
  }
}

double SpeedLimiter::_debt_with(std::size_t byte_count, double now, double rate) const {
  const double debt = static_cast<double>(_bytes) - (now - _window_start) * rate;
  return std::max(debt, 0.0) + static_cast<double>(byte_count);
}

// A waiting thread is woken to take its turn itself; an ask() is given its
// turn here: at once when the debt is short, else on the timer thread.
void SpeedLimiter::_hand_on(std::vector<std::function<void()>>& ready) {
  while (!_busy && !_waiting.empty()) {
    const auto next = _next();
    if (next->cv) {
      next->cv->notify_one();
      return;
    }
    Waiter w = std::move(*next);
    _waiting.erase(next);
    const std::int64_t limit = _limit_kb();
    if (limit <= 0) {  // lifted meanwhile
      ready.push_back(std::move(w.go));
      continue;
    }
    const double rate = static_cast<double>(limit) * 1024.0;
    _start_turn(w.task_id, w.bytes);
    const double now = _clock();
    const double debt = _debt_with(w.bytes, now, rate);
    if (debt > rate * BURST) {
      _timed = {w.ticket, now, debt, rate, std::move(w.go)};
      _wake_timer();
      return;
    }
    _window_start = now;
    _bytes = static_cast<std::int64_t>(debt);
    _busy = false;
    ready.push_back(std::move(w.go));
  }
}

std::uint64_t SpeedLimiter::ask(std::size_t byte_count, const DownloadTask* task, std::function<void()> go) {
  const std::int64_t own = task ? task->speed_limit.load() : 0;
  const std::int64_t owner = task ? task->task_id : 0;
  if (own > 0) {
    // The task's own limit first: an ask that must wait for it waits on the
    // timer thread, outside the shared queue.
    std::lock_guard lock(_lock);
    const double now = _clock();
    const double wait = _own_charge(owner, static_cast<double>(own), byte_count, now);
    if (wait > 0) {
      const std::uint64_t ticket = ++_next_ticket;
      _delayed.push_back({ticket, owner, now + wait, byte_count, std::move(go)});
      _wake_timer();
      return ticket;
    }
  }
  return _ask_shared(byte_count, owner, std::move(go));
}

std::uint64_t SpeedLimiter::_ask_shared(std::size_t byte_count, std::int64_t owner, std::function<void()> go) {
  const std::int64_t limit = _limit_kb();
  if (limit <= 0) return 0;
  std::vector<std::function<void()>> ready;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(_lock);
    ticket = ++_next_ticket;
    _waiting.push_back({ticket, owner, nullptr, std::move(go), byte_count});
    if (!_busy && _next()->ticket == ticket) {
      // Its turn now: it passes at once unless the debt is long.
      const auto mine = _next();
      const double rate = static_cast<double>(limit) * 1024.0;
      _start_turn(owner, byte_count);
      const double now = _clock();
      const double debt = _debt_with(byte_count, now, rate);
      if (debt > rate * BURST) {
        _timed = {ticket, now, debt, rate, std::move(mine->go)};
        _waiting.erase(mine);
        _wake_timer();
        return ticket;
      }
      _waiting.erase(mine);
      _window_start = now;
      _bytes = static_cast<std::int64_t>(debt);
      _busy = false;
      ticket = 0;
    }
    _hand_on(ready);
  }
  for (auto& f : ready) f();
  return ticket;
}

void SpeedLimiter::forget(std::uint64_t ticket) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(_lock);
    std::erase_if(_waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
    std::erase_if(_delayed, [ticket](const Delayed& d) { return d.ticket == ticket; });
    // A timed turn runs out its debt all the same: the bytes did pass.
    if (_timed.ticket == ticket) _timed.go = nullptr;
    _hand_on(ready);
  }
  for (auto& f : ready) f();
}

void SpeedLimiter::task_limit_changed(std::int64_t task_id) {
  std::lock_guard lock(_lock);
  const double now = _clock();
  bool moved = false;
  for (auto& d : _delayed) {
    if (d.task_id != task_id) continue;
    d.due = now;
    moved = true;
  }
  if (moved) _wake_timer();
}

double SpeedLimiter::_own_charge(std::int64_t task_id, double rate, std::size_t byte_count, double now) {
  if (_own.size() > 256) {
    std::erase_if(_own, [now](const auto& e) { return e.second.debt <= (now - e.second.start) * e.second.rate; });
  }
  OwnBucket& b = _own[task_id];
  if (b.rate <= 0) b.start = now;
  // What the task is ahead of its limit drains at the limit's present rate, so
  // a limit raised or lifted lets a held task go at once.
  const double debt = std::max(0.0, b.debt - std::max(0.0, now - b.start) * rate) + static_cast<double>(byte_count);
  b = {now, debt, rate};
  const double burst = rate * BURST;
  return debt > burst ? (debt - burst) / rate : 0.0;
}

void SpeedLimiter::_wake_timer() {
  ++_timer_news;
  if (!_timer.joinable()) _timer = std::thread([this] { _timer_loop(); });
  _timer_cv.notify_all();
}

double SpeedLimiter::_timer_next() const {
  double next = std::numeric_limits<double>::infinity();
  if (_timed.ticket != 0) next = _timed.from + (_timed.debt - _timed.rate * BURST) / _timed.rate;
  for (const auto& d : _delayed) next = std::min(next, d.due);
  return next;
}

void SpeedLimiter::_timer_due(double now, std::vector<std::function<void()>>& ready) {
  // Within a microsecond counts as due: a clock of a test's own, advanced in
  // slices, may stop just short of the sum.
  constexpr double EPSILON = 1e-6;
  if (_timed.ticket != 0 && _timed.from + (_timed.debt - _timed.rate * BURST) / _timed.rate <= now + EPSILON) {
    const double debt = std::max(0.0, _timed.debt - (now - _timed.from) * _timed.rate);
    _window_start = now;
    _bytes = static_cast<std::int64_t>(debt);
    if (_timed.go) ready.push_back(std::move(_timed.go));
    _timed = {};
    _busy = false;
  }
  // Asks let through by their own limit take their turn at the shared one.
  for (auto it = _delayed.begin(); it != _delayed.end();) {
    if (it->due > now + EPSILON) {
      ++it;
      continue;
    }
    if (_limit_kb() <= 0) {
      ready.push_back(std::move(it->go));
    } else {
      _waiting.push_back({it->ticket, it->task_id, nullptr, std::move(it->go), it->bytes});
    }
    it = _delayed.erase(it);
  }
  _hand_on(ready);
}

void SpeedLimiter::_timer_loop() {
  std::unique_lock lock(_lock);
  for (;;) {
    _timer_cv.wait(lock, [&] { return _stopping || _timed.ticket != 0 || !_delayed.empty(); });
    if (_stopping) return;
    const double now = _clock();
    const double next = _timer_next();
    if (next > now + 1e-6) {
      const double left = next - now;
      if (_sleep) {
        lock.unlock();
        _sleep(std::min(left, 0.25));
        lock.lock();
      } else {
        const std::uint64_t seen = _timer_news;
        _timer_cv.wait_for(lock, std::chrono::duration<double>(left),
                           [&] { return _stopping || _timer_news != seen; });
      }
      continue;
    }
    std::vector<std::function<void()>> ready;
    _timer_due(now, ready);
    lock.unlock();
    for (auto& f : ready) f();
    lock.lock();
  }
}

bool SpeedLimiter::_own_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             const DownloadTask& task, std::int64_t rate, std::size_t byte_count) {
  const auto wants_out = [&task] { return task._cancel_flag || !task._pause_event.is_set(); };
  double left = _own_charge(task.task_id, static_cast<double>(rate), byte_count, _clock());
  if (left <= 0) return true;
  if (_sleep) {
    lock.unlock();
    bool stopped = false;
    while (left > 0 && !stopped && task.speed_limit.load() == rate) {
      const double slice = std::min(left, 0.25);
      _sleep(slice);
      left -= slice;
      stopped = wants_out();
    }
    lock.lock();
    return !stopped;
  }
  // Ends early for a pause or cancel, and for a new limit (the next piece
  // waits at that one).
  const bool woken = cv.wait_for(lock, std::chrono::duration<double>(left),
                                 [&] { return wants_out() || task.speed_limit.load() != rate; });
  return !(woken && wants_out());
}

bool SpeedLimiter::take(std::size_t byte_count, const DownloadTask* task) {
  const std::int64_t own = task ? task->speed_limit.load() : 0;
  if (_limit_kb() <= 0 && own <= 0) return true;

  // Nothing wakes on a timer: the turn is handed on by whoever leaves it, and
  // a pause or cancel of the task wakes its waits through the task's wakers.
  std::condition_variable cv;
  std::optional<WakeList::Entry> woken;
  if (task) {
    woken.emplace(task->_wakers, [this, &cv] {
      { std::lock_guard lock(_lock); }
      cv.notify_one();
    });
  }
  std::unique_lock lock(_lock);
  if (own > 0 && !_own_wait(lock, cv, *task, own, byte_count)) return false;
  const std::int64_t limit = _limit_kb();
  if (limit <= 0) return true;
  return _take_shared(lock, cv, task, limit, byte_count);
}

bool SpeedLimiter::_take_shared(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                const DownloadTask* task, std::int64_t limit, std::size_t byte_count) {
  const double rate = static_cast<double>(limit) * 1024.0;
  const std::int64_t owner = task ? task->task_id : 0;
  const auto wants_out = [task] { return task && (task->_cancel_flag || !task->_pause_event.is_set()); };

  std::vector<std::function<void()>> ready;
  const std::uint64_t ticket = ++_next_ticket;
  _waiting.push_back({ticket, owner, &cv, nullptr, byte_count});
  for (;;) {
    if (!_busy) {
      const auto next = _next();
      if (next->ticket == ticket) {
        _waiting.erase(next);
        _start_turn(owner, byte_count);
        break;
      }
    }
    if (wants_out()) {
      std::erase_if(_waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
      _hand_on(ready);
      lock.unlock();
      for (auto& f : ready) f();
      return false;
    }
    cv.wait(lock);
  }

  double now = _clock();
  double debt = static_cast<double>(_bytes) - (now - _window_start) * rate;
  if (debt < 0) debt = 0;
  debt += static_cast<double>(byte_count);
  // Short waits are not worth a sleep; the debt carries them. A long one ends
  // early when the task is paused or cancelled. Others queue meanwhile: the
  // lock is free while this one waits.
  const double burst = rate * BURST;
  bool stopped = false;
  if (debt > burst) {
    double left = (debt - burst) / rate;
    if (_sleep) {
      lock.unlock();
      while (left > 0 && !stopped) {
        const double slice = std::min(left, 0.25);
        _sleep(slice);
        left -= slice;
        stopped = wants_out();
      }
      lock.lock();
    } else {
      stopped = cv.wait_for(lock, std::chrono::duration<double>(left), wants_out);
    }
    const double after = _clock();
    debt = std::max(0.0, debt - (after - now) * rate);
    now = after;
  }
  _window_start = now;
  _bytes = static_cast<std::int64_t>(debt);

  _busy = false;
  _hand_on(ready);
  lock.unlock();
  for (auto& f : ready) f();
  return !stopped;
}

}  // namespace quorvel
