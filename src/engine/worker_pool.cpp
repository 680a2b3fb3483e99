#include "engine/worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace quorvel {

WorkerPool::~WorkerPool() {
  close();
  wake_sleepers();
  join();
}

bool WorkerPool::launch(std::function<void()> work, std::string& error) {
  {
    std::lock_guard lock(_lock);
    ++_live;
  }
  try {
    std::thread([this, work = std::move(work)] {
      work();
      _ended();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    error = e.what();
    _ended();
    return false;
  }
}

void WorkerPool::_ended() {
  // Notified under the lock: once the count reaches zero the pool's owner may
  // destroy the condition variable.
  std::lock_guard lock(_lock);
  --_live;
  _ended_cv.notify_all();
}

void WorkerPool::close() { _closing = true; }

void WorkerPool::join() {
  std::unique_lock lock(_lock);
  _ended_cv.wait(lock, [this] { return _live == 0; });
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
