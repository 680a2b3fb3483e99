/*
 * Runs delayed callbacks one after another on a single thread, earliest due first. Adding,
 * hurrying and stopping change the shared state under the lock, then notify, so that run() looks
 * again at the earliest timer. Slow work delays every timer behind it.
 */
#include "engine/download/wait_timers.h"

#include <utility>
#include <vector>

namespace quorvel::download {

WaitTimers::~WaitTimers() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WaitTimers::after(double seconds, const void* owner, std::function<void()> work) {
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::lock_guard guard(lock_);
    timers_.emplace(due, Timer{owner, std::move(work)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void WaitTimers::hurry(const void* owner) {
  {
    std::lock_guard guard(lock_);
    std::vector<Timer> hurried;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.owner == owner) {
        hurried.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    // Sorts ahead of every timer set by after() and is already due; equal keys keep their
    // insertion order.
    const auto now = Clock::time_point::min();
    for (auto& t : hurried) timers_.emplace(now, std::move(t));
  }
  changed_.notify_all();
}

void WaitTimers::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (timers_.empty()) {
      // Reached only with no timers left, so one that work adds during the stop still runs.
      if (stopping_) return;
      changed_.wait(guard);
      continue;
    }
    const auto due = timers_.begin()->first;
    // Once stopping, what is left runs at once: each one ends its connection.
    if (!stopping_ && due > Clock::now()) {
      changed_.wait_until(guard, due);
      continue;
    }
    // Taken out before unlocking: hurry() can no longer find it, and its work may call after()
    // itself.
    Timer timer = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    guard.unlock();
    timer.work();
    guard.lock();
  }
}

}  // namespace quorvel::download
