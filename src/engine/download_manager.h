#pragma once
// The table of download tasks, scheduling under the concurrency limit, the
// per-task operations, the download workers and the task file.
//
// The manager owns the table (TaskTable, under _lock) and scheduling, and is a
// façade over parts that each own their lock:
//   TaskSaver (task_saver.h)    the task file, the lock on it, the saver thread;
//   WorkerPool (worker_pool.h)  the worker threads and their back-off sleeps;
//   HostAccess (host_access.h)  the access token, paced starts, connections per host.
// Lock order: TaskSaver's save lock before _lock (a save copies the table), never
// the other way. The locks of WorkerPool, HostAccess and the observers are
// leaves: nothing else is taken while one is held.
//
// Threads: every operation may be called from the interface thread; workers call
// notify_observers() and start_next_pending_task() from their own threads.
// Observers and on_task_finished run on whichever thread notifies and must only
// post work elsewhere or do thread-safe work. The manager lock is never held while
// observers run or while a worker thread is being started.
//
// Destroying the manager cancels every running worker and waits for them to end;
// a program that wants to quit at once saves the task file and exits instead.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/download/wait_timers.h"
#include "engine/download_task.h"
#include "engine/rate_limit.h"
#include "engine/snapshot_layout.h"
// The manager's parts, internal to the engine, are its members.
#define QUORVEL_MANAGER_PARTS
#include "engine/host_access.h"
#include "engine/speed_limiter.h"
#include "engine/task_saver.h"
#include "engine/task_table.h"
#include "engine/worker_pool.h"
#undef QUORVEL_MANAGER_PARTS
#include "net/http_transport.h"
#include "platform/platform.h"
#include "platform/state_file.h"
#include "settings/app_settings.h"

namespace quorvel {

namespace test {
struct EngineAccess;
}  // namespace test
class Finisher;
struct PartState;

// A copy of what a front end shows of one task, taken under the manager lock.
struct TaskSnapshot {
  std::int64_t task_id = 0;
  std::string url;
  std::string save_dir;
  std::string filename;
  std::string save_path;
  TaskStatus status = TaskStatus::waiting;
  double progress = 0.0;
  std::int64_t total_size = 0;
  std::int64_t downloaded_size = 0;
  double speed = 0.0;
  // Seconds until the task ends at its speed; 0 when unknown.
  double remaining_seconds = 0.0;
  // speed and remaining_seconds as format.h writes them, for downloading tasks.
  std::string speed_text;
  std::string eta_text;
  // The failure's text as stored (cut short); front ends word `error` instead.
  std::string error_msg;
  TaskError error;
  TaskNote note;
  std::string verified_sha256;
  // What the listing published of the file (the task's `expected`), for the
  // window's details.
  FileExpectation expected;
  // The task's own speed limit in bytes per second; 0: none.
  std::int64_t speed_limit = 0;
};

// What the details of one task show beyond its snapshot, asked for one task
// at a time.
struct TaskDetails {
  std::vector<TaskEvent> history;           // oldest first
  std::vector<ConnectionView> connections;  // in file order; empty over one connection
  std::int64_t total_size = 0;
};

// Why add_task_checked() did not add a link.
enum class AddRefusal {
  none,          // added
  duplicate,     // the same link (after rewriting) in the same folder is already a task
  same_output,   // another task already writes the file this link would write
  invalid_link,  // the link holds control characters
};

// A task's number and status, the cheapest look at a long list.
struct TaskStatusEntry {
  std::int64_t task_id = 0;
  TaskStatus status = TaskStatus::waiting;
};

// All running downloads together, as a status line shows them.
struct Totals {
  int downloading = 0;
  double speed = 0.0;    // bytes per second, never above the speed limit
  // Until every running task of known size ends; 0 when unknown.
  double remaining_seconds = 0.0;
  std::string eta_text;  // remaining_seconds as format_eta() writes it
  // Bytes done and to do of the unfinished tasks (downloading, paused,
  // waiting) of known size: the overall progress.
  std::int64_t open_done = 0;
  std::int64_t open_total = 0;
};

struct AddOutcome {
  std::int64_t task_id = 0;  // the new task's number; 0 when refused
  AddRefusal refusal = AddRefusal::none;
  std::int64_t other_task_id = 0;  // the task in the way, for duplicate and same_output
};

class DownloadManager {
 public:
  using Callback = std::function<void()>;

  static constexpr int MAX_RETRIES = 3;
  static constexpr std::size_t CHUNK_SIZE = 8192;
  static constexpr double UPDATE_INTERVAL = 1.0;
  // Seconds over which a task's shown speed is measured.
  static constexpr double SPEED_WINDOW = 3.0;
  static constexpr std::size_t ERROR_TEXT_LENGTH = 80;
  // Beyond these a task file is taken as damaged: a list of a million tasks
  // is some 400 MB, five levels deep.
  static constexpr std::int64_t MAX_TASK_FILE_SIZE = std::int64_t{2} << 30;
  static constexpr int MAX_TASK_FILE_DEPTH = 64;

  struct Timeouts {
    double connect = 30.0;  // seconds
    double read = 60.0;     // seconds without data
  };

  // Seams for tests and other front ends. Anything left empty gets the default.
  struct Options {
    std::shared_ptr<net::HttpTransport> transport;  // libcurl
    std::filesystem::path tasks_file;               // TASKS_FILE
    Timeouts timeouts;
    // Monotonic seconds, used for speed measurement and the rate window.
    std::function<double()> clock;
    // The back-off wait between attempts. Returns early when `cancel` is set.
    std::function<void(double seconds, const std::atomic<bool>& cancel)> backoff_sleep;
    // The speed limit's waits (holding every download). Tests pair it with `clock`.
    std::function<void(double seconds)> throttle_sleep;
    // Whether a task file keeps the list. Without one nothing can later tell that
    // a finished file is ours, so its record goes as soon as it is finished.
    bool remember_tasks = true;
    // Seconds between the manager's own saves of a changed list, on a thread of
    // its own; 0: the front end saves.
    double save_interval = 0.0;
    // Most bytes one request asks for: a larger rest is asked as closed ranges
    // one after another (the hub's CDN serves at most 50 GB in one answer).
    std::int64_t request_span = std::int64_t{4} << 30;
    // Makes the links of the snapshot layout (platform::make_symlink).
    // Tests make it fail to see the files moved instead.
    SymlinkMaker make_symlink;
    // The wall clock's local time of day in minutes since midnight, read on
    // each apply_schedule() (platform::local_minute_of_day). Tests move it.
    std::function<int()> minute_of_day;
  };

  DownloadManager();
  explicit DownloadManager(AppSettings& settings);
  DownloadManager(AppSettings& settings, Options options);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  static std::filesystem::path TASKS_FILE();

  // --- table and scheduling ---
  // Tasks that hold a slot: downloading ones, less those whose whole file only
  // waits to take its name.
  int get_downloading_count() const;
  void add_observer(Callback callback);

  // The new task's number; 0 for any refusal (add_task_checked() tells which).
  std::int64_t add_task(const std::string& url, const std::string& save_dir);
  // Links with a raw control character (bytes below 0x20, or 0x7F) are refused:
  // the transfer would stop reading the link at such a byte while the file name
  // is taken from all of it. Percent-encoded ones ("%00") are sent as written and
  // become "_" in the file name.
  AddOutcome add_task_checked(const std::string& url, const std::string& save_dir);
  // As add_task_checked(), saved under `filename` (made one safe name, as a
  // link's is; empty: the link's name): the name a list of links asks for.
  AddOutcome add_named_task(const std::string& url, const std::string& save_dir, const std::string& filename);
  // A file from a repository listing: `url` is taken as it is (it is already the
  // endpoint's, pinned to a commit, so no rule rewrites it) and `expected` is
  // checked before the task completes. Refused as add_task_checked() refuses.
  // `filename` (optional) replaces the name taken from the link, e.g. to tell
  // apart two listed files whose names became one when made safe.
  AddOutcome add_listed_task(const std::string& url, const std::string& save_dir, const FileExpectation& expected,
                             const std::string& filename = {});
  // A file of a repository in the hub's cache layout (hub_cache.h): a task
  // downloads `url` into `blobs_dir` under the name `blob` and, once it has
  // completed verified, links it at `snapshot_path`. A blob that a task of the
  // list already fetches (another revision, or another path with the same
  // bytes) gives that task the path instead: `shared` is set, the outcome
  // names it with AddRefusal::duplicate, and a completed one is linked at once
  // (`error` says why when that fails). The same path again is a duplicate.
  AddOutcome add_cache_task(const std::string& url, const std::string& blobs_dir, const std::string& blob,
                            const FileExpectation& expected, const std::string& snapshot_path, bool& shared,
                            std::string& error);
  // The hub's access token for links on `origin` ("https://host[:port]", see
  // origin_of), kept in memory only: never saved, logged or shown. Every
  // request of a download whose link is on that origin sends it as
  // "Authorization: Bearer"; a redirect to another host does not carry it.
  // An empty token sends none. Any thread.
  void set_access_token(const std::string& origin, const std::string& token);
  void start_task(std::int64_t task_id);
  void pause_task(std::int64_t task_id);
  void resume_task(std::int64_t task_id);
  void cancel_task(std::int64_t task_id);
  void remove_task(std::int64_t task_id);

  // Bulk actions: each decides for all tasks under one hold of the lock, then
  // notifies once. No waiting task starts in between.
  // Pauses every downloading and every waiting task; nothing transfers or starts
  // by itself afterwards.
  void pause_all();
  // In table order: resumes paused tasks and starts waiting and cancelled ones
  // while slots are free; the rest become (or stay) waiting.
  void start_all();
  // pause_all() and start_all() for the given tasks only (a front end's tasks
  // in view), in table order; others are left alone, except that waiting ones
  // start in the slots the pauses free.
  void pause_tasks(const std::vector<std::int64_t>& task_ids);
  void start_tasks(const std::vector<std::int64_t>& task_ids);
  // remove_task() for each number, then fills the slots that were freed.
  void remove_tasks(const std::vector<std::int64_t>& task_ids);
  // Waiting tasks start, smallest number first, while slots are free. Call it
  // after settings.max_concurrent_tasks changed (storing it alone starts
  // nothing; a lower limit stops nothing, running tasks end as usual), and to
  // go on with a loaded list at once.
  void start_waiting_tasks();

  // For the user's "start" actions on a waiting, cancelled or failed task: starts
  // it when a slot is free, else leaves it waiting (clearing a cancel), in one
  // step so that no other start comes between the check and the start. A worker
  // that is still alive holds until the task is started again. Returns whether
  // the task was started.
  bool start_or_queue_task(std::int64_t task_id);
  // For "download again" on a failed task: deletes its file, resets its sizes and
  // error, then start_or_queue_task(). Does nothing for other statuses.
  void redownload_task(std::int64_t task_id);

  // The task's own speed limit in bytes per second (0 or less: none). Its bytes
  // pass it and the shared limit both; a task held by its own limit leaves the
  // shared allowance to the others. Acts from the task's next piece on and is
  // kept in the task file.
  void set_task_speed_limit(std::int64_t task_id, std::int64_t bytes_per_second);
  // The own limit every task added from now on gets before it can start (0:
  // none), as set_task_speed_limit() gives it. For a front end's option.
  void set_added_task_speed_limit(std::int64_t bytes_per_second);

  // 计划 (settings.schedule) at the wall clock's present time of day: the
  // shared limit of the limit window that holds it, and outside the download
  // window no transfer and no start (running tasks go back to waiting and
  // start again, smallest number first, when the window opens; a task started
  // by hand meanwhile waits too). Call it from the thread that owns the
  // settings about once a second: the clock is read afresh on each call, so a
  // change of the system's time is followed at the next one. Returns the rule
  // now in force; until the first call nothing is scheduled.
  ScheduleRule apply_schedule();
  // The rule the last apply_schedule() put in force. Any thread.
  ScheduleRule schedule_rule() const;
  // The shared limit in force, KB/s (0 or less: none): the limit window's, else
  // settings.speed_limit. Any thread.
  std::int64_t shared_speed_limit() const;

  std::vector<std::int64_t> task_ids() const;
  std::vector<TaskSnapshot> snapshot() const;
  std::optional<TaskSnapshot> snapshot(std::int64_t task_id) const;
  // Brings `rows`, an earlier snapshot(), up to date in place when it still holds
  // the list's tasks in the list's order: rewrites the rows that changed, appends
  // their indices to `changed` and returns true. Otherwise (tasks added or
  // removed since) leaves `rows` alone and returns false. A list of 100,000
  // tasks costs comparisons then, not copies.
  bool refresh_rows(std::vector<TaskSnapshot>& rows, std::vector<std::size_t>& changed) const;
  std::vector<TaskStatusEntry> statuses() const;
  // Grows whenever the list changes in a way a front end shows without asking
  // the tasks one by one: a task added or removed, a status set, any report to
  // the observers. Unchanged, and with no task downloading, every row is as it
  // was (downloading tasks change their counts without a report). Lock-free.
  std::uint64_t change_count() const;
  std::optional<TaskDetails> details(std::int64_t task_id) const;
  std::size_t task_count() const;
  Totals totals() const;
  // Whether there are tasks and every one has ended (completed, cancelled or
  // failed): nothing is left to transfer.
  bool all_tasks_ended() const;

  // --- task file ---
  // Takes the lock that makes this process the task file's only user, until the
  // manager is destroyed or the process ends (however it ends). False when
  // another process holds it: `holder` then names it ("quorvel-cli (pid 1234,
  // host box)"), and this manager never writes the task file. True also when no
  // lock can be made beside the file (its folder is missing or read-only): the
  // file cannot be written then either, and each save reports that.
  bool lock_tasks_file(std::string& holder);

  // Writes the table to the task file; returns whether it wrote it. After a
  // save with `final` set, later saves do nothing (and return false), so the
  // closing save is the file's last write.
  bool save_tasks(bool final = false);
  // Why the last save that failed failed; empty after a good save.
  std::string save_error() const;
  // Adds the tasks of the task file to the table; returns how many. A missing
  // or empty file is a first start. A file that cannot be read whole (see
  // AppSettings::load) is kept beside it as a copy before anything can write
  // over it (when none can be made, this process never writes the file), and
  // each of its entries that can still be read is taken; `report` says which
  // damage, where the copy is and how many entries were skipped. Entries with
  // no usable number (none, a text, one repeated in the file) get a new one;
  // entries that are no task stay in the file as they are. A task that would
  // write the file of a task before it (its output or one of its partial
  // files) is loaded as failed, naming that task, and never starts while it
  // is in the table.
  int load_tasks(platform::FileLoadReport& report);
  int load_tasks();
  const std::filesystem::path& tasks_file() const { return _saver.file(); }

  AppSettings& settings;
  // Called by a worker whenever it ends a task. Set it before starting tasks.
  Callback on_task_finished;
  // Called once for each save that could not write the task file, with the
  // reason, on the saving thread, with no lock held. Set it before saving.
  std::function<void(const std::string&)> on_save_failed;

 private:
  friend struct test::EngineAccess;

  TaskTable tasks;  // guarded by _lock
  std::int64_t _next_id = 1;  // guarded by _lock
  mutable std::mutex _lock;

  std::shared_ptr<DownloadTask> get_task(std::int64_t task_id) const;
  bool can_start_new_task_unlocked() const;  // caller holds _lock
  // Starts the waiting task with the smallest number when a slot is free.
  // Workers call it when they end; user actions go through start_or_queue_task.
  void start_next_pending_task();
  // Runs the observers on the calling thread; never with _lock held.
  void notify_observers();
  // The same without marking the list as changed: what the observers are told
  // of is not part of the task file.
  void _run_observers();

  // --- worker ---
  struct Attempt;
  struct Integrity;
  struct Session;
  struct Ranges;
  struct RangeConnection;
  enum class RangesEnd { complete, cancelled, failed, http_status, one_connection, changed };
  // Fetches the rest of the file as ranges over several connections at once.
  RangesEnd _run_ranges(DownloadTask& task, Session& session, Integrity& integrity, int connections,
                        TaskError& error, int& http_status);
  // Makes the partial file its good beginning again, for one connection.
  bool _drop_ranges(Session& session, std::string& error);

  DownloadManager(std::unique_ptr<AppSettings> own, Options options);

  void _download_worker(std::shared_ptr<DownloadTask> task);
  // A worker run as a loop of steps (download_worker.cpp): each ask of the
  // server comes to what the run does next.
  enum class Next { ask, busy, retry, cancelled, complete, existing_file, failed, http_status, done };
  struct WorkerRun;
  void _run_worker(const std::shared_ptr<DownloadTask>& task);
  net::HttpRequest _file_request(const DownloadTask& task, std::int64_t from, std::int64_t end,
                                 const PartState* version) const;
  Next _prepare_run(WorkerRun& run);
  Next _ask_in_pieces(WorkerRun& run);
  Next _ask_once(WorkerRun& run);
  Next _decide(WorkerRun& run, Next next);
  void _end_run(WorkerRun& run, Next how);
  // Under _lock: marks the task downloading. Returns true when a new worker
  // thread must be started for it (none is alive).
  bool _claim_locked(DownloadTask& task);
  // With `after_this`, from a worker about to return: the task runs on its thread next.
  void _launch(const std::shared_ptr<DownloadTask>& task, bool after_this = false);
  void _start_next(bool after_this);
  bool _open_session(DownloadTask& task, Session& session, bool& done, TaskError& failure);
  void _complete(const std::shared_ptr<DownloadTask>& task, Session& session, Integrity& integrity);
  void _adopt_existing(DownloadTask& task, Session& session, Integrity& integrity);
  // `why` carries what was found: the digest (detail) or the size (size, and
  // the expected one in total).
  void _fail_check(DownloadTask& task, Session& session, TaskError why);
  void _mark_completed(DownloadTask& task, const std::string& verified);
  void _keep_completion_proof(const std::filesystem::path& state_file);
  // Deletes the task's partial files (not a finished file).
  static void _remove_partial_files(const DownloadTask& task);
  // Under _lock: the task that holds the file a task loaded beside it would
  // write (DownloadTask::_name_clash); 0 when there is none (any more).
  std::int64_t _name_holder_locked(DownloadTask& task);
  // Under _lock: every status change of a task goes through here, so that the
  // table's counts of downloading and waiting tasks stay true.
  void _set_status_locked(DownloadTask& task, TaskStatus status);
  // Under _lock: claims waiting tasks, smallest number first, while slots are
  // free. Returns those that need a worker thread.
  std::vector<std::shared_ptr<DownloadTask>> _claim_waiting_locked(std::size_t most);
  // Under _lock: pauses a downloading or waiting task.
  bool _pause_locked(DownloadTask& task);
  // start_all() over the tasks that `chosen` (when given) holds.
  void _start_bulk(const std::set<std::int64_t>* chosen);
  bool _remove_locked(std::int64_t task_id, bool& was_downloading);
  // For the saver, under its save lock: the task file's text, copied under
  // _lock and written after it is let go, with the records of finished files
  // that the file makes unneeded; and dropping those once it is written.
  std::string _task_file_text(std::vector<std::filesystem::path>& proofs) const;
  void _proofs_saved(const std::vector<std::filesystem::path>& proofs);
  bool _end_cancelled(DownloadTask& task);
  // Ends the task with `error`, worded before the lock is taken.
  void _end(DownloadTask& task, TaskStatus status, TaskError error);
  // A file operation's failure on this thread (local_failure).
  void _end(DownloadTask& task, TaskStatus status, const std::string& local_error);
  void _end(DownloadTask& task, TaskStatus status, ErrorKind kind, std::string detail);
  // The task waits before its next attempt, or for a busy server: the note
  // its snapshots show until data flows again, and a line of its history.
  void _retry_note(DownloadTask& task, int attempt, const TaskError& why);
  void _busy_wait_note(DownloadTask& task, int http_status, double seconds);
  // A line of the task's history: its file went into the hub's cache without
  // links, for `why`.
  void _without_links_note(DownloadTask& task, const std::string& why);
  void _clear_note(DownloadTask& task);
  void _finished();
  double _now() const;
  // Whether the task's bytes pass a limit (the shared one or its own), and
  // the lower of the two in KB/s (0: none), which its shown speed never passes.
  bool _limited(const DownloadTask& task) const;
  std::int64_t _speed_cap(const DownloadTask& task) const;
  // `expected` set: a listed file, its link taken as it is.
  std::shared_ptr<DownloadTask> _add_task(const std::string& url, const std::string& save_dir, AddOutcome& outcome,
                                          const FileExpectation* expected = nullptr,
                                          const std::string& filename = {},
                                          const std::vector<std::string>& snapshot_paths = {});
  // Links a completed blob at every snapshot path of the task (the layout's place),
  // until no path was added meanwhile; completes the task under the same hold
  // of the lock that sees no new path. False with `error` when linking failed.
  bool _place_and_complete(DownloadTask& task, const std::string& verified, std::string& error);
  void _set_completed_locked(DownloadTask& task, const std::string& verified);
  // A listed file whose final name (or `file`, then moved to the final name)
  // already holds exactly the published bytes is taken as done, without asking
  // the server for anything.
  bool _adopt_listed(DownloadTask& task, const std::filesystem::path& file = {});
  // A task of the hub's cache layout, before its first request: false with
  // `error` when its blobs folder leads out of the cache, or a snapshot path
  // holds a file of other bytes; `done` when a snapshot path held the file
  // itself (left there by a run that could make no links) and completed it.
  bool _prepare_cache_task(DownloadTask& task, bool& done, TaskError& error);

  std::unique_ptr<AppSettings> _own_settings;
  std::shared_ptr<net::HttpTransport> _transport;
  Timeouts _timeouts;
  std::function<double()> _clock;
  std::function<void(double, const std::atomic<bool>&)> _backoff_sleep;
  bool _remember_tasks = true;
  std::int64_t _request_span;
  SymlinkMaker _make_symlink;
  const SnapshotLayout _layout;  // registered_snapshot_layout() when made
  // Records of finished files that go once the task file has them as completed.
  std::vector<std::filesystem::path> _completion_proofs;  // guarded by _lock
  // Entries of the task file that are no task (not an object, no link or
  // folder), as JSON text: written back as they were read.
  std::vector<std::string> _kept_entries;  // guarded by _lock

  // The token, the pacing of starts and the connections each host serves.
  HostAccess _hosts;

  // 计划: the limit window's limit (-1: none holds) and whether the download
  // window keeps every task from running; the rule itself for front ends.
  std::function<int()> _minute_of_day;
  std::atomic<std::int64_t> _window_limit_kb{-1};
  std::atomic<std::int64_t> _added_task_limit{0};
  std::atomic<bool> _downloads_held{false};  // written under _lock
  mutable std::mutex _rule_lock;             // a leaf
  ScheduleRule _rule;                        // guarded by _rule_lock
  // Under _lock: downloading tasks go back to waiting, their workers held.
  void _hold_running_locked();

  std::mutex _observer_lock;
  std::atomic<std::uint64_t> _notified{0};
  std::vector<Callback> _observers;

  // The one speed limit of every download (its own lock).
  SpeedLimiter _limiter;

  // The task file, its lock and the periodic saver (Options::save_interval).
  // Its save lock is taken before _lock, never while _lock is held.
  TaskSaver _saver;

  // The worker threads and their back-off sleeps; closed when the manager is
  // destroyed. Its lock is a leaf.
  // The waits of downloads in pieces, as timers on one thread; it outlives the
  // workers (declared before them), so no download's timer is left when it ends.
  download::WaitTimers _timers;
  // Without the tests' sleep (Options::backoff_sleep) waits are real timers.
  bool _real_waits = false;
  WorkerPool _workers;

  // Finishing (download_worker.cpp): a whole, verified file goes to the
  // finisher's next batch and its task's slot to the next task at once; the
  // task stays downloading until the file has its final name on disk.
  std::unique_ptr<Finisher> _finisher;
  std::vector<std::shared_ptr<DownloadTask>> _finishing;  // guarded by _lock
  // Under _lock: downloading tasks that only wait for the finisher.
  int _finishing_count_locked() const;
  void _finish_in_batch(const std::shared_ptr<DownloadTask>& task, Session& session, const std::string& verified);
};

}  // namespace quorvel
