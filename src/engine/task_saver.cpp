#include "engine/task_saver.h"

#include <chrono>

#include "engine/download_task.h"

namespace quorvel {

TaskSaver::TaskSaver(std::filesystem::path file, Source source)
    : _file(std::move(file)), _source(std::move(source)) {}

TaskSaver::~TaskSaver() { stop(); }

void TaskSaver::start(double interval) {
  if (interval <= 0 || _thread.joinable()) return;
  _interval = interval;
  _thread = std::thread([this] { _loop(); });
}

void TaskSaver::stop() {
  if (!_thread.joinable()) return;
  {
    std::lock_guard lock(_loop_lock);
    _stop = true;
  }
  _loop_cv.notify_all();
  _thread.join();
}

// At most one save per interval, only after something changed.
void TaskSaver::_loop() {
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(_interval));
  std::chrono::steady_clock::time_point last{};
  std::unique_lock lock(_loop_lock);
  for (;;) {
    _loop_cv.wait(lock, [this] { return _stop || _unsaved.load(); });
    if (_stop) return;
    // Changes made while waiting go into the same save.
    if (_loop_cv.wait_until(lock, last + interval, [this] { return _stop; })) return;
    _unsaved = false;
    lock.unlock();
    save(false);
    lock.lock();
    last = std::chrono::steady_clock::now();
  }
}

void TaskSaver::mark_unsaved() {
  if (_interval <= 0 || _unsaved.exchange(true)) return;
  { std::lock_guard lock(_loop_lock); }
  _loop_cv.notify_all();
}

bool TaskSaver::lock_file(std::string& holder) {
  std::lock_guard save_guard(_save_lock);
  if (_file_lock) {
    holder.clear();
    return true;
  }
  // Beside the task file, not the file itself: every save replaces that file.
  std::filesystem::path lock_path = _file;
  lock_path += ".lock";
  auto lock = std::make_unique<platform::ProcessLock>();
  std::string message;
  switch (lock->acquire(lock_path, platform::process_description(), message)) {
    case platform::ProcessLock::Result::acquired:
      _file_lock = std::move(lock);
      holder.clear();
      return true;
    case platform::ProcessLock::Result::held:
      holder = message.empty() ? std::string("another process") : make_valid_utf8(message);
      break;
    case platform::ProcessLock::Result::error:
      // No lock file can be made beside the list (a missing or read-only
      // folder): the list cannot be written either, and every save says so.
      holder.clear();
      return true;
  }
  // Whoever holds the list writes it; this process never does.
  _closed = true;
  return false;
}

std::string TaskSaver::error() const {
  std::lock_guard save_guard(_save_lock);
  return _error;
}

void TaskSaver::hold(std::string why) {
  std::lock_guard save_guard(_save_lock);
  _held = std::move(why);
}

bool TaskSaver::save(bool final) {
  std::string failure;
  {
    // One save at a time, and none after the final one.
    std::lock_guard save_guard(_save_lock);
    if (_closed) return false;
    if (final) _closed = true;
    if (!_held.empty()) {
      failure = _held;
    } else if (_write(failure)) {
      _error.clear();
      return true;
    }
    if (failure.empty()) failure = "unknown error";
    _error = failure;
  }
  // Outside every lock: the callback may save, show or log as it likes.
  if (_source.failed) _source.failed(failure);
  return false;
}

bool TaskSaver::_write(std::string& error) {
  std::vector<std::filesystem::path> proofs;
  const std::string text = _source.text(proofs);
  if (!platform::replace_file_atomically(_file, text, error)) return false;
  _source.written(proofs);
  return true;
}

}  // namespace quorvel
