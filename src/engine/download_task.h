#pragma once
// One download: its link, folder, output file, status and progress.
//
// Tasks are shared between the manager's table and their worker thread
// (std::shared_ptr), so a removed task stays valid for a worker still holding it.
// The identity fields (task_id, url, save_dir, filename, save_path) never change
// after construction. Everything a worker writes while others read it is either
// atomic or guarded by the manager lock, as noted per field.

#include <atomic>
#include <deque>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/task_error.h"
#include "engine/wake_list.h"

namespace quorvel {

// One connection of a download over several: its piece of the file and how
// fast it comes.
struct ConnectionView {
  std::int64_t start = 0;  // where the piece began when the connection took it
  std::int64_t next = 0;   // bytes before this are written
  std::int64_t end = 0;    // exclusive
  double speed = 0.0;      // bytes per second; 0 while too early to say
  bool operator==(const ConnectionView&) const = default;
};

enum class TaskStatus { waiting, downloading, paused, completed, cancelled, failed };

// The words shown in the list and stored in the task file.
inline constexpr const char* STATUS_WAITING = "等待中";
inline constexpr const char* STATUS_DOWNLOADING = "下载中";
inline constexpr const char* STATUS_PAUSED = "已暂停";
inline constexpr const char* STATUS_COMPLETED = "已完成";
inline constexpr const char* STATUS_CANCELLED = "已取消";
inline constexpr const char* STATUS_FAILED = "失败";

const char* status_word(TaskStatus status);
// False when `word` is none of the six words.
bool parse_status_word(std::string_view word, TaskStatus& status);

// A manual-reset event: wait() returns while the event is set. With `wakers`,
// every set() and clear() also wakes that list.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initially_set = true, WakeList* wakers = nullptr)
      : set_(initially_set), wakers_(wakers) {}
  void set();
  void clear();
  bool is_set() const;
  void wait();
  // Waits at most `seconds`; returns whether the event is set.
  bool wait_for(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
  WakeList* wakers_;
};

// A task's cancel: reads as a bool; setting it wakes the task's waits.
class CancelFlag {
 public:
  explicit CancelFlag(WakeList& wakers) : wakers_(wakers) {}
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(bool value) {
    flag_ = value;
    if (value) wakers_.wake_all();
    return *this;
  }
  operator bool() const { return flag_.load(); }
  // For waits that watch the flag itself (the back-off sleep).
  operator const std::atomic<bool>&() const { return flag_; }

 private:
  std::atomic<bool> flag_{false};
  WakeList& wakers_;
};

enum class PathStyle { posix, windows, native };

// What a repository listing published of a task's file, checked before the task
// counts as completed, as the hub's redirect headers are.
struct FileExpectation {
  std::int64_t size = -1;  // -1: not known
  std::string sha256;      // lower-case hex; empty: not known
  std::string git_sha1;    // git blob id (SHA-1 of "blob <size>\0" and the content),
                           // for files published without a SHA-256
  bool empty() const { return size < 0 && sha256.empty() && git_sha1.empty(); }
  bool operator==(const FileExpectation&) const = default;
};

class DownloadTask {
 public:
  // `name`, when given, is the output file's name instead of the one taken from
  // the link; it is made a single safe name all the same.
  DownloadTask(std::int64_t task_id, std::string url, std::string save_dir, const std::string& name = {});
  // A fresh task with another number and the identity (link, folder, names) of
  // `like`, without deriving the names again.
  DownloadTask(std::int64_t task_id, const DownloadTask& like);
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  const std::int64_t task_id;
  const std::string url;        // already rewritten
  const std::string save_dir;   // as entered
  const std::string filename;   // derived from url (or given), always a single safe name
  const std::string save_path;  // save_dir joined with filename, UTF-8
  // save_path in a normal form, so two spellings of one output file compare equal.
  const std::string _output_key;
  // Set before the task enters the manager's table, never changed afterwards.
  FileExpectation expected;
  // A blob of the hub's cache (hub_cache.h): where the finished file is linked,
  // UTF-8; the first is the path shown for the task. Empty for other tasks.
  // Guarded by the manager lock: a later revision sharing the blob adds its path.
  std::vector<std::string> snapshot_paths;

  // Written under the manager lock; atomic so that any thread may read it.
  std::atomic<TaskStatus> status{TaskStatus::waiting};
  // Written by the worker on every chunk (no lock), read anywhere.
  std::atomic<double> progress{0.0};
  std::atomic<std::int64_t> total_size{0};
  std::atomic<std::int64_t> downloaded_size{0};
  std::atomic<double> speed{0.0};
  // The task's own speed limit in bytes per second, within the shared one; 0:
  // none. Set by the user at any time, read by its transfers on every piece.
  std::atomic<std::int64_t> speed_limit{0};
  // Guarded by the manager lock.
  // Why the task failed; `error_msg` is its text as stored (cut), made by the
  // worker before it takes the lock.
  TaskError error;
  std::string error_msg;
  // What a downloading task waits for (a retry, a busy server); none otherwise.
  TaskNote note;
  // The latest retries, busy-server waits and failures, oldest first, at most
  // HISTORY_LENGTH; not stored.
  std::deque<TaskEvent> history;
  static constexpr std::size_t HISTORY_LENGTH = 20;
  // Each connection's piece while the file comes over several; empty otherwise.
  std::vector<ConnectionView> connections;
  // Lower-case hex SHA-256 the file was verified against, when the server
  // published one; empty otherwise.
  std::string verified_sha256;

  // Woken on every pause, resume and cancel: the waits of the task's
  // transfers, its turns at the speed limit and its paused connections.
  mutable WakeList _wakers;
  CancelFlag _cancel_flag{_wakers};
  std::atomic<bool> _pause_flag{false};
  ManualResetEvent _pause_event{true, &_wakers};
  // Written under the manager lock: whether a worker thread for this task is still
  // running. Threads are detached; this flag stands in for the thread handle.
  std::atomic<bool> _thread{false};

  // Set by "download again": the user agreed to replace a file that already has
  // the output name. Without it such a file is never overwritten.
  std::atomic<bool> _replace_existing{false};
  // Loaded from a task file written before partial files had a name of their
  // own: the bytes so far sit under the output name itself.
  std::atomic<bool> _legacy_partial{false};
  // Loaded from the task file beside an earlier task that writes the same file
  // (or one of its partial files): while such a task is in the table this one
  // never starts, and its files, which are that task's, are never touched.
  // Guarded by the manager lock.
  bool _name_clash = false;

  std::filesystem::path output_path() const;
  std::filesystem::path part_path() const;   // the bytes while unfinished
  std::filesystem::path state_path() const;  // what is known of them

  // The output file name for a link: the last piece of its decoded path, made
  // safe so that it always names one file inside the task's folder.
  static std::string _extract_filename_raw(const std::string& link, PathStyle style = PathStyle::native);
};

// `name` made a single safe name for a file or folder: control characters and
// (for Windows) characters it forbids become "_", Windows' device names get a
// leading "_", "." and ".." and empty names a fallback, and long names are cut
// at a character boundary.
std::string safe_file_name(std::string name, PathStyle style = PathStyle::native);

// The name the server gives the file: the last piece of the link's decoded
// path as it stands, before it is made safe (empty when the path ends in "/"
// or there is none). A task whose file name differs was saved under another.
std::string listed_file_name(const std::string& link);

// The normal form of a save path that tells whether two tasks write one file
// (on Windows letter case folded, as its file names ignore it).
std::string output_key(const std::string& save_path);

// Helpers shared with the interface and the task file.
std::string join_save_path(const std::string& save_dir, const std::string& filename);

}  // namespace quorvel
