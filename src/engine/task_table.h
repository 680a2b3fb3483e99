// Internal to the engine, not for front ends; no header is installed.
// The manager's table of tasks: looked up by task number, iterated in insertion
// order (the display order and the order of the task file). Not thread-safe; the
// manager lock guards it.
//
// The table also keeps what adding and scheduling ask of it, so that neither
// walks the whole list: the tasks per link and folder, the tasks per output
// file, how many are downloading and the numbers of the waiting ones. These
// follow each task's status as the table last set it: a status change of a task
// in the table goes through set_status(). The keys are views of the tasks' own
// identity fields, which never change and live as long as the entry.

// Checked at every inclusion: download_manager.h reaches it for the manager's
// members, a front end never directly.
#if !defined(QUORVEL_INTERNAL) && !defined(QUORVEL_MANAGER_PARTS)
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif
#ifndef QUORVEL_ENGINE_TASK_TABLE_H
#define QUORVEL_ENGINE_TASK_TABLE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/download_task.h"

namespace quorvel {

// What part_path_for, state_path_for and restart_path_for add to an output
// name: every task writes these beside its file.
inline constexpr std::string_view PARTIAL_SUFFIXES[] = {".part", ".part.json", ".part.new"};

class TaskTable {
 public:
  using TaskPtr = std::shared_ptr<DownloadTask>;
  using List = std::list<TaskPtr>;

  TaskPtr find(std::int64_t task_id) const {
    const auto it = index_.find(task_id);
    return it == index_.end() ? nullptr : *it->second.position;
  }
  bool contains(std::int64_t task_id) const { return index_.count(task_id) != 0; }

  // Appends, or replaces the entry with the same number in place. The task's
  // current status is taken as it is.
  void put(TaskPtr task) {
    changes_.fetch_add(1, std::memory_order_relaxed);
    const auto id = task->task_id;
    if (const auto it = index_.find(id); it != index_.end()) {
      unindex(**it->second.position, it->second.status);
      it->second.status = task->status;
      index(*task, it->second.status);
      *it->second.position = std::move(task);
      return;
    }
    const TaskStatus status = task->status;
    index(*task, status);
    order_.push_back(std::move(task));
    index_.emplace(id, Entry{std::prev(order_.end()), status});
  }

  bool erase(std::int64_t task_id) {
    const auto it = index_.find(task_id);
    if (it == index_.end()) return false;
    changes_.fetch_add(1, std::memory_order_relaxed);
    unindex(**it->second.position, it->second.status);
    order_.erase(it->second.position);
    index_.erase(it);
    return true;
  }

  // Sets the task's status. A task that is no longer in the table (removed
  // while its worker ends) only gets the new status.
  void set_status(DownloadTask& task, TaskStatus status) {
    if (task.status != status) changes_.fetch_add(1, std::memory_order_relaxed);
    if (const auto it = index_.find(task.task_id); it != index_.end() && it->second.position->get() == &task) {
      if (it->second.status != status) {
        forget_status(task.task_id, it->second.status);
        count_status(task.task_id, status);
        it->second.status = status;
      }
    }
    task.status = status;
  }

  // A task in the table with this link and folder (exactly the same texts).
  TaskPtr find_link(std::string_view url, std::string_view save_dir) const {
    const auto it = links_.find(LinkKey{url, save_dir});
    return it == links_.end() ? nullptr : find(it->second->task_id);
  }
  // A task in the table that writes this output file (its normal form).
  TaskPtr find_output(std::string_view output_key) const {
    const auto it = outputs_.find(output_key);
    return it == outputs_.end() ? nullptr : find(it->second->task_id);
  }

  // A task in the table that writes one of the files a task writing
  // `output_key` would write: the output itself and the partial file, its record
  // and its fresh copy beside it (part_file.h), so "x.bin" meets "x.bin.part".
  // `self` is never the answer; a task that holds the name is preferred to one
  // loaded beside it that yields it (DownloadTask::_name_clash).
  TaskPtr find_shared_name(std::string_view output_key, const DownloadTask* self = nullptr) const {
    const DownloadTask* yielding = nullptr;
    const auto look = [&](std::string_view key) -> const DownloadTask* {
      auto [first, last] = outputs_.equal_range(key);
      for (; first != last; ++first) {
        const DownloadTask* task = first->second;
        if (task == self) continue;
        if (!task->_name_clash) return task;
        if (!yielding) yielding = task;
      }
      return nullptr;
    };
    const DownloadTask* found = look(output_key);
    const std::string key(output_key);
    for (const std::string_view suffix : PARTIAL_SUFFIXES) {
      if (found) break;
      found = look(key + std::string(suffix));
      if (!found && output_key.ends_with(suffix)) found = look(output_key.substr(0, output_key.size() - suffix.size()));
    }
    if (!found) found = yielding;
    return found ? find(found->task_id) : nullptr;
  }

  int downloading_count() const { return downloading_; }
  // Grows with every task added or removed and every status set; read without
  // the manager lock.
  std::uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }
  // Numbers of the waiting tasks, smallest first.
  const std::set<std::int64_t>& waiting_ids() const { return waiting_; }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  List::const_iterator begin() const { return order_.begin(); }
  List::const_iterator end() const { return order_.end(); }

 private:
  struct Entry {
    List::iterator position;
    TaskStatus status;  // as counted below
  };
  struct LinkKey {
    std::string_view url;
    std::string_view save_dir;
    bool operator==(const LinkKey&) const = default;
  };
  struct LinkHash {
    std::size_t operator()(const LinkKey& k) const {
      const std::size_t h = std::hash<std::string_view>()(k.url);
      return h ^ (std::hash<std::string_view>()(k.save_dir) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  void count_status(std::int64_t id, TaskStatus status) {
    if (status == TaskStatus::downloading) ++downloading_;
    if (status == TaskStatus::waiting) waiting_.insert(id);
  }
  void forget_status(std::int64_t id, TaskStatus status) {
    if (status == TaskStatus::downloading) --downloading_;
    if (status == TaskStatus::waiting) waiting_.erase(id);
  }
  void index(const DownloadTask& task, TaskStatus status) {
    links_.emplace(LinkKey{task.url, task.save_dir}, &task);
    outputs_.emplace(std::string_view(task._output_key), &task);
    count_status(task.task_id, status);
  }
  // Removes exactly this task's entries; a file loaded with duplicates may hold
  // others under the same keys.
  template <typename Map, typename Key>
  static void erase_entry(Map& map, const Key& key, const DownloadTask& task) {
    auto [first, last] = map.equal_range(key);
    for (; first != last; ++first) {
      if (first->second == &task) {
        map.erase(first);
        return;
      }
    }
  }
  void unindex(const DownloadTask& task, TaskStatus status) {
    erase_entry(links_, LinkKey{task.url, task.save_dir}, task);
    erase_entry(outputs_, std::string_view(task._output_key), task);
    forget_status(task.task_id, status);
  }

  List order_;
  std::unordered_map<std::int64_t, Entry> index_;
  std::unordered_multimap<LinkKey, const DownloadTask*, LinkHash> links_;
  std::unordered_multimap<std::string_view, const DownloadTask*> outputs_;
  int downloading_ = 0;
  std::set<std::int64_t> waiting_;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace quorvel

#endif  // QUORVEL_ENGINE_TASK_TABLE_H
