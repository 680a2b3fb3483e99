#pragma once
// The manager's table of tasks: looked up by task number, iterated in insertion
// order (the display order and the order of the task file). Not thread-safe; the
// manager lock guards it.

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "engine/download_task.h"

namespace quorvel {

class TaskTable {
 public:
  using TaskPtr = std::shared_ptr<DownloadTask>;
  using List = std::list<TaskPtr>;

  TaskPtr find(std::int64_t task_id) const {
    const auto it = index_.find(task_id);
    return it == index_.end() ? nullptr : *it->second;
  }
  bool contains(std::int64_t task_id) const { return index_.count(task_id) != 0; }

  // Appends, or replaces the entry with the same number in place.
  void put(TaskPtr task) {
    const auto id = task->task_id;
    if (const auto it = index_.find(id); it != index_.end()) {
      *it->second = std::move(task);
      return;
    }
    order_.push_back(std::move(task));
    index_.emplace(id, std::prev(order_.end()));
  }

  bool erase(std::int64_t task_id) {
    const auto it = index_.find(task_id);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  List::const_iterator begin() const { return order_.begin(); }
  List::const_iterator end() const { return order_.end(); }

 private:
  List order_;
  std::unordered_map<std::int64_t, List::iterator> index_;
};

}  // namespace quorvel
