#pragma once
// The one speed limit shared by every connection of every download. Internal
// to the engine: the manager owns one and its transfers call take().
//
// Thread-safe; it has its own lock, taken by nobody else and held while no
// other lock is taken.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace quorvel {

class DownloadTask;

class SpeedLimiter {
 public:
  // Seconds of the limit that may pass at once before a download waits.
  static constexpr double BURST = 0.02;
  // Bytes of the limit a task may fall behind the others and make up later.
  static constexpr std::int64_t LAG = 8 * 8192;

  // `limit_kb`: KB/s, 0 or less for none, read on every call. `clock`:
  // monotonic seconds. `sleep`, for tests with their own clock: waits a number
  // of seconds, in slices of at most 0.25 s. Without it a wait sleeps until
  // its end unless the task is paused or cancelled (its wakers).
  SpeedLimiter(const std::atomic<std::int64_t>& limit_kb, std::function<double()> clock,
               std::function<void(double)> sleep);
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  // Holds `byte_count` bytes of `task` (none: a download of its own) to the
  // limit. False when the task was paused or cancelled while it waited: the
  // caller stops taking data.
  bool take(std::size_t byte_count, const DownloadTask* task = nullptr);

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::int64_t task_id;
    std::condition_variable* cv;  // its own: only the next in turn is woken
  };
  // Under _lock: where `task_id` stands in the fair shares.
  double _share(std::int64_t task_id) const;
  // Under _lock: the waiter whose turn is next.
  std::vector<Waiter>::iterator _next();
  // Under _lock: wakes the next in turn when nobody holds the turn.
  void _hand_on();

  const std::atomic<std::int64_t>& _limit_kb;
  std::function<double()> _clock;
  std::function<void(double)> _sleep;

  // The limit is taken in turns, in arrival order (see take()).
  std::mutex _lock;
  std::uint64_t _next_ticket = 0;  // guarded by _lock
  std::vector<Waiter> _waiting;    // guarded by _lock
  bool _busy = false;              // guarded by _lock
  // Fair shares: bytes each task has been let through, on a clock that starts
  // a newcomer level with the others.
  std::map<std::int64_t, double> _passed;  // guarded by _lock
  double _level = 0.0;                     // guarded by _lock
  // Only the download whose turn it is touches these two.
  double _window_start = 0.0;  // when _bytes was last brought up to date
  std::int64_t _bytes = 0;     // bytes ahead of the limit at that moment
};

}  // namespace quorvel
