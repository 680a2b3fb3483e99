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

void SpeedLimiter::_hand_on() {
  if (!_busy && !_waiting.empty()) _next()->cv->notify_one();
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

  std::unique_lock lock(_lock);
  const std::uint64_t ticket = _next_ticket++;
  _waiting.push_back({ticket, owner, &cv});
  for (;;) {
    if (!_busy) {
      const auto next = _next();
      if (next->ticket == ticket) {
        _waiting.erase(next);
        _busy = true;
        const double start = _share(owner);
        _level = std::max(_level, start);
        _passed[owner] = start + static_cast<double>(byte_count);
        if (_passed.size() > 256) {
          const double stale = _level - static_cast<double>(LAG);
          std::erase_if(_passed, [stale](const auto& e) { return e.second <= stale; });
        }
        break;
      }
    }
    if (wants_out()) {
      std::erase_if(_waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
      _hand_on();
      lock.unlock();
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
  _hand_on();
  lock.unlock();
  return !stopped;
}

}  // namespace quorvel
