#pragma once
// What quorvel-cli prints while it runs. Used from the main thread only.
//
// On a terminal: tasks that end get one permanent line each, and below them a
// live area (one line per running task plus a summary) is redrawn in place.
// Otherwise: one plain line whenever a task's status changes.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/download_manager.h"

namespace quorvel::cli {

class Display {
 public:
  Display(std::FILE* out, bool live);

  // Terminal: prints the tasks that ended since the last call and redraws the
  // live area. `totals` is the manager's view of all running tasks.
  void update(const std::vector<TaskSnapshot>& rows, const Totals& totals);
  // Plain output: one line per task whose status changed since the last call.
  // Looks at every task's status only (`statuses`, as the manager gave them),
  // as it runs on every notification, and asks for the rest of a task whose
  // status changed.
  void report_changes(const DownloadManager& manager, const std::vector<TaskStatusEntry>& statuses);
  // Removes the live area and gives the cursor back. Safe to call twice.
  void finish();

  bool live() const { return live_; }

 private:
  void print_changes(const std::vector<TaskSnapshot>& rows);
  void print_status(std::int64_t task_id, TaskStatus status, const std::string& filename, std::int64_t total_size,
                    const std::string& error);
  void draw_live(const std::vector<TaskSnapshot>& rows, const Totals& totals);
  void clear_live();

  std::FILE* out_;
  bool live_;
  int live_lines_ = 0;  // lines of the live area currently on screen
  std::unordered_map<std::int64_t, TaskStatus> seen_;
};

}  // namespace quorvel::cli
