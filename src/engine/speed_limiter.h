// The one speed limit shared by every connection of every download. Internal
// to the engine: the manager owns one and its transfers call take().
//
// Thread-safe; it has its own lock, taken by nobody else and held while no
// other lock is taken.

// Checked at every inclusion: download_manager.h reaches it for the manager's
// members, a front end never directly.
#if !defined(QUORVEL_INTERNAL) && !defined(QUORVEL_MANAGER_PARTS)
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif
#ifndef QUORVEL_ENGINE_SPEED_LIMITER_H
#define QUORVEL_ENGINE_SPEED_LIMITER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class DownloadTask;

class SpeedLimiter {
 public:
  // Seconds of the limit that may pass at once before a download waits.
  static constexpr double BURST = 0.02;
  // Bytes of the limit a task may fall behind the others and make up later.
  static constexpr std::int64_t LAG = 8 * 8192;

  // `limit_kb`: the shared limit in KB/s, 0 or less for none, asked on every
  // call. `clock`: monotonic seconds. `sleep`, for tests with their own clock:
  // waits a number of seconds, in slices of at most 0.25 s. Without it a wait
  // sleeps until its end unless the task is paused or cancelled (its wakers).
  //
  // A task may also have a limit of its own (DownloadTask::speed_limit, bytes
  // per second). Its bytes pass that first, without a turn at the shared limit:
  // a task held by its own limit neither holds up the others nor uses the
  // shared allowance while it waits, and it joins the shared queue only once
  // its own limit lets it through.
  SpeedLimiter(std::function<std::int64_t()> limit_kb, std::function<double()> clock,
               std::function<void(double)> sleep);
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;
  ~SpeedLimiter();

  // Holds `byte_count` bytes of `task` (none: a download of its own) to the
  // limit. False when the task was paused or cancelled while it waited: the
  // caller stops taking data.
  bool take(std::size_t byte_count, const DownloadTask* task = nullptr);

  // The same turn without a waiting thread, for a transfer driven by the
  // transport's thread: 0 when the bytes may pass at once; else a ticket, and
  // `go` is called (from another thread, without any lock of the limiter's)
  // once they have passed. Its wait for the debt runs on the limiter's own
  // timer thread, one for every download.
  std::uint64_t ask(std::size_t byte_count, const DownloadTask* task, std::function<void()> go);
  // The asker of `ticket` leaves (a pause, a cancel). A `go` already on its
  // way may still run once, so it must hold what it uses.
  void forget(std::uint64_t ticket);
  // The task's own limit changed: its turns waiting out the old one go on to
  // the shared limit now, and their bytes stay counted against the new one.
  void task_limit_changed(std::int64_t task_id);

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::int64_t task_id;
    std::condition_variable* cv;  // its own: only the next in turn is woken
    std::function<void()> go;     // or, for ask(), what the turn calls
    std::size_t bytes = 0;
  };
  // Under _lock: where `task_id` stands in the fair shares.
  double _share(std::int64_t task_id) const;
  // Under _lock: the waiter whose turn is next.
  std::vector<Waiter>::iterator _next();
  // Under _lock: wakes the next in turn when nobody holds the turn; turns
  // asked with ask() are given here, and what they call is added to `ready`.
  void _hand_on(std::vector<std::function<void()>>& ready);
  // Under _lock: the turn of `owner`'s `byte_count` bytes begins now.
  void _start_turn(std::int64_t owner, std::size_t byte_count);
  // Under _lock: the debt after `byte_count` more bytes, as of now.
  double _debt_with(std::size_t byte_count, double now, double rate) const;
  // Under _lock: counts `byte_count` bytes against the own limit of `task_id`
  // (`rate` bytes per second); returns the seconds they must wait.
  double _own_charge(std::int64_t task_id, double rate, std::size_t byte_count, double now);
  // take()'s wait for the task's own limit; false when the task was paused or
  // cancelled meanwhile.
  bool _own_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const DownloadTask& task,
                 std::int64_t rate, std::size_t byte_count);
  // take()'s turn at the shared limit, `lock` held.
  bool _take_shared(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const DownloadTask* task,
                    std::int64_t limit, std::size_t byte_count);
  // ask()'s turn at the shared limit.
  std::uint64_t _ask_shared(std::size_t byte_count, std::int64_t owner, std::function<void()> go);
  // Under _lock: the timer thread has something new to wait for.
  void _wake_timer();
  // Under _lock, on the timer thread: the turn whose debt has run out, and the
  // asks whose own limit lets them through now.
  void _timer_due(double now, std::vector<std::function<void()>>& ready);
  // Under _lock: when the timer has something to do next; infinity for nothing.
  double _timer_next() const;
  void _timer_loop();

  std::function<std::int64_t()> _limit_kb;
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

  // The turn of an ask() that waits out its debt, on the timer thread.
  struct Timed {
    std::uint64_t ticket = 0;  // 0: none
    double from = 0.0;         // on _clock
    double debt = 0.0;         // bytes at `from`
    double rate = 0.0;
    std::function<void()> go;  // empty once its asker left
  };
  Timed _timed;                        // guarded by _lock

  // Each task's own limit: the bytes it is ahead of that limit at `start`.
  struct OwnBucket {
    double start = 0.0;
    double debt = 0.0;
    double rate = 0.0;  // bytes per second when last charged
  };
  std::map<std::int64_t, OwnBucket> _own;  // guarded by _lock
  // Asks waiting out their task's own limit, on the timer thread, before
  // they join the shared queue.
  struct Delayed {
    std::uint64_t ticket = 0;
    std::int64_t task_id = 0;
    double due = 0.0;  // on _clock
    std::size_t bytes = 0;
    std::function<void()> go;
  };
  std::vector<Delayed> _delayed;  // guarded by _lock

  std::condition_variable _timer_cv;   // news for the timer, or stopping
  std::uint64_t _timer_news = 0;       // guarded by _lock; grows with each
  bool _stopping = false;              // guarded by _lock
  std::thread _timer;                  // started by the first timed turn
};

}  // namespace quorvel

#endif  // QUORVEL_ENGINE_SPEED_LIMITER_H
