// Internal to the engine, not for front ends; no header is installed.
// The manager's worker threads: one per running task, each detached and
// counted, so that the manager's destructor can wait for the last one; and the
// back-off sleeps of those workers, which a cancel or the closing of the pool
// cut short. A thread whose work has returned waits a few seconds for the next
// task before it ends, so a list of small files does not start a thread each.
//
// Lock: _lock guards the counts, the handed-over work and the sleeps'
// wake-ups. It is a leaf: held only to count or to wait, never while the
// manager's lock or any other is taken. A thread's last act is to count itself
// out under it.

// Checked at every inclusion: download_manager.h reaches it for the manager's
// members, a front end never directly.
#if !defined(QUORVEL_INTERNAL) && !defined(QUORVEL_MANAGER_PARTS)
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif
#ifndef QUORVEL_ENGINE_WORKER_POOL_H
#define QUORVEL_ENGINE_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace quorvel {

class WorkerPool {
 public:
  WorkerPool() = default;
  // Closes the pool and waits for its threads (the manager has done so already).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A waiting thread stays this long for the next work, then ends.
  static constexpr double IDLE_SECONDS = 5.0;

  // Runs `work` on a thread of its own (a waiting one, else a new one),
  // counted until it returns. False, with the reason in `error`, when the
  // system starts no thread.
  bool launch(std::function<void()> work, std::string& error);
  // As launch(), for a work that is about to return: `work` then runs on the
  // same thread once the current work has returned, instead of waking another.
  // From a thread not of this pool, or a second time in one work: launch().
  bool launch_after_this(std::function<void()> work, std::string& error);
  // From now on closing() is true and waiting threads end; sleeps end at the
  // next wake_sleepers(), so an owner can cancel its work first and then wake
  // the sleepers to see it.
  void close();
  bool closing() const { return _closing.load(); }
  // Waits until every work launch() was given has returned and, once the pool
  // is closed, every thread has ended.
  void join();

  // Sleeps up to `seconds`, less when `cancel` is set or the pool closes
  // (after a wake_sleepers()).
  void sleep(double seconds, const std::atomic<bool>& cancel);
  // Makes every sleep look at its cancel flag again.
  void wake_sleepers();

 private:
  struct Next;  // the work a thread runs after its current one
  static thread_local Next* _this_thread_next;  // set while a pool's thread runs a work
  void _serve(std::function<void()> work);

  std::mutex _lock;
  std::condition_variable _ended_cv;  // a count went down
  std::condition_variable _sleep_cv;  // wakes sleeps
  std::condition_variable _work_cv;   // work handed to a waiting thread, or the pool closed
  int _live = 0;                      // guarded by _lock: works not yet returned
  int _threads = 0;                   // guarded by _lock: threads not yet ended
  int _idle = 0;                      // guarded by _lock: waiting threads no work is handed to yet
  std::deque<std::function<void()>> _work;  // guarded by _lock: handed to waiting threads
  std::atomic<bool> _closing{false};
};

}  // namespace quorvel

#endif  // QUORVEL_ENGINE_WORKER_POOL_H
