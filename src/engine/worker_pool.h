#pragma once
// Internal to the engine, not for front ends; no header is installed.
// The manager's worker threads: one per running task, each detached and
// counted, so that the manager's destructor can wait for the last one; and the
// back-off sleeps of those workers, which a cancel or the closing of the pool
// cut short.
//
// Lock: _lock guards the count and the sleeps' wake-ups. It is a leaf: held
// only to count or to wait, never while the manager's lock or any other is
// taken. A worker's last act is to count itself out under it.

#include <atomic>
#include <condition_variable>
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

  // Runs `work` on a thread of its own, counted until it returns. False, with
  // the reason in `error`, when the system starts no thread.
  bool launch(std::function<void()> work, std::string& error);
  // From now on closing() is true; sleeps end at the next wake_sleepers(), so
  // an owner can cancel its work first and then wake the sleepers to see it.
  void close();
  bool closing() const { return _closing.load(); }
  // Waits until every thread launch() started has returned from its work.
  void join();

  // Sleeps up to `seconds`, less when `cancel` is set or the pool closes
  // (after a wake_sleepers()).
  void sleep(double seconds, const std::atomic<bool>& cancel);
  // Makes every sleep look at its cancel flag again.
  void wake_sleepers();

 private:
  void _ended();

  std::mutex _lock;
  std::condition_variable _ended_cv;  // the count went down
  std::condition_variable _sleep_cv;  // wakes sleeps
  int _live = 0;                      // guarded by _lock
  std::atomic<bool> _closing{false};
};

}  // namespace quorvel
