#include "engine/speed_limiter.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "engine/download_task.h"

namespace quorvel {

SpeedLimiter::SpeedLimiter(const std::atomic<std::int64_t>& limit_kb, std::function<double()> clock,
                           std::function<void(double)> sleep)
    : _limit_kb(limit_kb), _clock(std::move(clock)), _sleep(std::move(sleep)) {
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
    const std::int64_t limit = _limit_kb.load();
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
      if (!_timer.joinable()) _timer = std::thread([this] { _timer_loop(); });
      _timer_cv.notify_all();
      return;
    }
    _window_start = now;
    _bytes = static_cast<std::int64_t>(debt);
    _busy = false;
    ready.push_back(std::move(w.go));
  }
}

std::uint64_t SpeedLimiter::ask(std::size_t byte_count, const DownloadTask* task, std::function<void()> go) {
  const std::int64_t limit = _limit_kb.load();
  if (limit <= 0) return 0;
  const std::int64_t owner = task ? task->task_id : 0;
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
        if (!_timer.joinable()) _timer = std::thread([this] { _timer_loop(); });
        _timer_cv.notify_all();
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
    // A timed turn runs out its debt all the same: the bytes did pass.
    if (_timed.ticket == ticket) _timed.go = nullptr;
    _hand_on(ready);
  }
  for (auto& f : ready) f();
}

void SpeedLimiter::_timer_loop() {
  std::unique_lock lock(_lock);
  for (;;) {
    _timer_cv.wait(lock, [&] { return _stopping || _timed.ticket != 0; });
    if (_stopping) return;
    const double left = (_timed.debt - _timed.rate * BURST) / _timed.rate;
    if (_sleep) {
      lock.unlock();
      for (double l = left; l > 0; l -= 0.25) _sleep(std::min(l, 0.25));
      lock.lock();
    } else if (_timer_cv.wait_for(lock, std::chrono::duration<double>(left), [&] { return _stopping; })) {
      return;
    }
    const double after = _clock();
    const double debt = std::max(0.0, _timed.debt - (after - _timed.from) * _timed.rate);
    _window_start = after;
    _bytes = static_cast<std::int64_t>(debt);
    std::vector<std::function<void()>> ready;
    if (_timed.go) ready.push_back(std::move(_timed.go));
    _timed = {};
    _busy = false;
    _hand_on(ready);
    lock.unlock();
    for (auto& f : ready) f();
    lock.lock();
  }
}

bool SpeedLimiter::take(std::size_t byte_count, const DownloadTask* task) {
  const std::int64_t limit = _limit_kb.load();
  if (limit <= 0) return true;
  const double rate = static_cast<double>(limit) * 1024.0;
  const std::int64_t owner = task ? task->task_id : 0;
  const auto wants_out = [task] { return task && (task->_cancel_flag || !task->_pause_event.is_set()); };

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

  std::vector<std::function<void()>> ready;
  std::unique_lock lock(_lock);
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
