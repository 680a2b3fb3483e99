#include "engine/worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace quorvel {

struct WorkerPool::Next {
  const WorkerPool* pool = nullptr;
  std::function<void()> work;
};

thread_local WorkerPool::Next* WorkerPool::_this_thread_next = nullptr;

WorkerPool::~WorkerPool() {
  close();
  wake_sleepers();
  join();
}

bool WorkerPool::launch(std::function<void()> work, std::string& error) {
  {
    std::lock_guard lock(_lock);
    ++_live;
    if (_idle > 0) {
      --_idle;
      _work.push_back(std::move(work));
      _work_cv.notify_one();
      return true;
    }
    ++_threads;
  }
  try {
    std::thread([this, work = std::move(work)]() mutable { _serve(std::move(work)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    error = e.what();
    std::lock_guard lock(_lock);
    --_live;
    --_threads;
    _ended_cv.notify_all();
    return false;
  }
}

bool WorkerPool::launch_after_this(std::function<void()> work, std::string& error) {
  Next* next = _this_thread_next;
  if (!next || next->pool != this || next->work) return launch(std::move(work), error);
  {
    std::lock_guard lock(_lock);
    ++_live;
  }
  next->work = std::move(work);
  return true;
}

void WorkerPool::_serve(std::function<void()> work) {
  Next next{.pool = this, .work = nullptr};
  _this_thread_next = &next;
  std::unique_lock lock(_lock, std::defer_lock);
  for (;;) {
    work();
    work = nullptr;  // what the work holds goes before it counts as returned
    lock.lock();
    --_live;
    _ended_cv.notify_all();
    if (next.work) {
      // Counted by launch_after_this(), and run even when the pool closes, as
      // a launch() would have.
      work = std::move(next.work);
      next.work = nullptr;
      lock.unlock();
      continue;
    }
    if (_closing) break;
    ++_idle;
    _work_cv.wait_for(lock, std::chrono::duration<double>(IDLE_SECONDS),
                      [this] { return !_work.empty() || _closing.load(); });
    if (_work.empty()) {
      --_idle;
      break;
    }
    // launch() counted this thread out of the waiting ones when it handed the work over.
    work = std::move(_work.front());
    _work.pop_front();
    lock.unlock();
  }
  _this_thread_next = nullptr;
  // Notified under the lock: once the counts reach zero the pool's owner may
  // destroy the condition variable.
  --_threads;
  _ended_cv.notify_all();
}

void WorkerPool::close() {
  {
    std::lock_guard lock(_lock);
    _closing = true;
  }
  _work_cv.notify_all();
}

void WorkerPool::join() {
  std::unique_lock lock(_lock);
  _ended_cv.wait(lock, [this] { return _live == 0 && (!_closing || _threads == 0); });
}

void WorkerPool::sleep(double seconds, const std::atomic<bool>& cancel) {
  std::unique_lock lock(_lock);
  _sleep_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                     [&] { return cancel.load() || _closing.load(); });
}

void WorkerPool::wake_sleepers() {
  { std::lock_guard lock(_lock); }
  _sleep_cv.notify_all();
}

}  // namespace quorvel
