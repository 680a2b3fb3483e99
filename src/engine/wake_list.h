#pragma once
// Functions to call when something a waiting thread watches has changed (a
// task paused, resumed or cancelled; a download halted), so waits need no
// periodic wake-up to notice it.
//
// A wake function runs on the thread that made the change, with the list's
// lock held: it may only take a lock of its own waiter (to notify a condition
// variable), and nobody calls add(), remove() or wake_all() while holding such
// a lock. Once remove() has returned, its function is not running and never
// runs again.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace quorvel {

class WakeList {
 public:
  using Id = std::uint64_t;

  Id add(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    wakes_.emplace(id, std::move(wake));
    return id;
  }
  void remove(Id id) {
    std::lock_guard lock(mutex_);
    wakes_.erase(id);
  }
  void wake_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, wake] : wakes_) wake();
  }

  // A wake function for as long as it lives.
  class Entry {
   public:
    Entry() = default;
    Entry(WakeList& list, std::function<void()> wake) : list_(&list), id_(list.add(std::move(wake))) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { reset(); }
    void reset() {
      if (list_) list_->remove(id_);
      list_ = nullptr;
    }

   private:
    WakeList* list_ = nullptr;
    Id id_ = 0;
  };

 private:
  std::mutex mutex_;
  std::map<Id, std::function<void()>> wakes_;
  Id next_ = 1;
};

}  // namespace quorvel
