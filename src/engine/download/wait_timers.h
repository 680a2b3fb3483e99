#pragma once
// Internal to the engine, not for front ends; no header is installed.
// The waits of every download's connections (a retry's wait, a busy server's,
// the hub's pacing of starts) as timers on one thread, rather than a thread
// per wait: a connection that waits holds no thread.
//
// A timer's work runs on the timers' thread, without the timers' lock, and
// must not block: it starts the next request or gives up. Its owner may hurry
// its timers (a download that ends), which then run at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::download {

class WaitTimers {
 public:
  WaitTimers() = default;
  WaitTimers(const WaitTimers&) = delete;
  WaitTimers& operator=(const WaitTimers&) = delete;
  // Runs what is left at once, then joins the thread.
  ~WaitTimers();

  // Runs `work` once `seconds` have passed, or when `owner` is hurried.
  void after(double seconds, const void* owner, std::function<void()> work);
  // Every timer of `owner` runs now.
  void hurry(const void* owner);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    const void* owner;
    std::function<void()> work;
  };
  void run();

  std::mutex lock_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, Timer> timers_;  // guarded by lock_
  bool stopping_ = false;                           // guarded by lock_
  std::thread thread_;                              // started by the first timer
};

}  // namespace quorvel::download
