// Internal to the engine, not for front ends; no header is installed.
// Writing the task file: one save at a time and none after the final one, the
// lock that makes this process the file's only user, why the last save
// failed, and the periodic saver thread that writes a changed list at most
// once per interval, never on a worker's or the window's thread. The list's
// contents and format come from the manager (Source).
//
// Locks: _save_lock is held across a whole save, and the save takes the
// manager's lock inside it (Source::text, Source::written) to copy the table;
// so _save_lock is never taken while the manager's lock is held. _loop_lock
// only guards the saver thread's wake-ups and is a leaf; no save runs under it.

// Checked at every inclusion: download_manager.h reaches it for the manager's
// members, a front end never directly.
#if !defined(QUORVEL_INTERNAL) && !defined(QUORVEL_MANAGER_PARTS)
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif
#ifndef QUORVEL_ENGINE_TASK_SAVER_H
#define QUORVEL_ENGINE_TASK_SAVER_H

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace quorvel {

class TaskSaver {
 public:
  struct Source {
    // The file's text, and the records of finished files that may go once it
    // is written.
    std::function<std::string(std::vector<std::filesystem::path>& proofs)> text;
    // The file now holds what text() gave, `proofs` included.
    std::function<void(const std::vector<std::filesystem::path>& proofs)> written;
    // A save failed, and why; called with no lock held.
    std::function<void(const std::string& why)> failed;
  };

  TaskSaver(std::filesystem::path file, Source source);
  // Stops the saver thread (stop()).
  ~TaskSaver();
  TaskSaver(const TaskSaver&) = delete;
  TaskSaver& operator=(const TaskSaver&) = delete;

  const std::filesystem::path& file() const { return _file; }

  // Starts the saver thread: after mark_unsaved(), it saves once `interval`
  // seconds have passed since its last save.
  void start(double interval);
  // Ends the saver thread (a save under way completes first).
  void stop();
  // Something in the list changed. Any thread, no lock of the manager held.
  void mark_unsaved();

  // As DownloadManager::lock_tasks_file.
  bool lock_file(std::string& holder);
  // Writes the file; false when it did not (closed, or failed: then failed()
  // is told). With `final` set, later saves do nothing.
  bool save(bool final);
  // Why the last failed save failed; empty after a good one.
  std::string error() const;
  // The file is damaged and no copy of it could be kept: it is never written
  // again by this process, and every save fails with `why`.
  void hold(std::string why);

 private:
  void _loop();
  bool _write(std::string& error);

  const std::filesystem::path _file;
  const Source _source;

  mutable std::mutex _save_lock;  // never taken while the manager's lock is held
  bool _closed = false;           // guarded by _save_lock
  std::string _error;             // guarded by _save_lock
  std::string _held;              // guarded by _save_lock; set: never written
  std::unique_ptr<platform::ProcessLock> _file_lock;  // guarded by _save_lock

  double _interval = 0.0;  // set by start(), before the thread runs
  std::thread _thread;
  std::mutex _loop_lock;
  std::condition_variable _loop_cv;
  bool _stop = false;                 // guarded by _loop_lock
  std::atomic<bool> _unsaved{false};  // something changed since the thread last looked
};

}  // namespace quorvel

#endif  // QUORVEL_ENGINE_TASK_SAVER_H
