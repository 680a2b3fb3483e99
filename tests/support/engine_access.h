#pragma once
// The one way tests and benchmarks reach inside a DownloadManager: its table,
// its lock, its numbering, a task's live record, the scheduling hook, the
// observers and the speed limit. Front ends have only the manager's public
// operations and queries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/download_manager.h"
#include "engine/part_file.h"

namespace quorvel::test {

struct EngineAccess {
  static std::mutex& lock(const DownloadManager& m) { return m._lock; }
  static TaskTable& tasks(DownloadManager& m) { return m.tasks; }
  static std::int64_t& next_id(DownloadManager& m) { return m._next_id; }
  static std::shared_ptr<DownloadTask> task(const DownloadManager& m, std::int64_t task_id) {
    return m.get_task(task_id);
  }
  static void notify_observers(DownloadManager& m) { m.notify_observers(); }
  static void start_next_pending_task(DownloadManager& m) { m.start_next_pending_task(); }
  // Runs on the finisher's thread after each batch is flushed, before its
  // files take their names. Set before any task completes.
  static void before_renames(DownloadManager& m, std::function<void()> hook) {
    m._finisher->before_renames = std::move(hook);
  }
  static bool throttle(DownloadManager& m, std::size_t byte_count, const DownloadTask* task = nullptr) {
    return m._limiter.take(byte_count, task);
  }
  static std::uint64_t ask_turn(DownloadManager& m, std::size_t byte_count, const DownloadTask* task,
                                std::function<void()> go) {
    return m._limiter.ask(byte_count, task, std::move(go));
  }
  static void forget_turn(DownloadManager& m, std::uint64_t ticket) { m._limiter.forget(ticket); }
};

}  // namespace quorvel::test
