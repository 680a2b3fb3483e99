// The table of tasks, scheduling under the concurrency limit and the per-task
// operations. The worker lives in download_worker.cpp, the task file in task_file.cpp.

#include "engine/download_manager.h"

#include "base/text.h"
#include "engine/format.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "engine/part_file.h"
#include "platform/platform.h"

namespace quorvel {

namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path DownloadManager::TASKS_FILE() { return platform::data_dir() / "tasks.json"; }

DownloadManager::DownloadManager() : DownloadManager(std::make_unique<AppSettings>(), Options{}) {}

DownloadManager::DownloadManager(AppSettings& s) : DownloadManager(s, Options{}) {}

DownloadManager::DownloadManager(std::unique_ptr<AppSettings> own, Options options)
    : DownloadManager(*own, std::move(options)) {
  _own_settings = std::move(own);
}

DownloadManager::DownloadManager(AppSettings& s, Options options)
    : settings(s),
      _transport(options.transport),
      _timeouts(options.timeouts),
      _clock(options.clock),
      _backoff_sleep(options.backoff_sleep),
      _remember_tasks(options.remember_tasks),
      _request_span(std::max<std::int64_t>(options.request_span, 1)),
      _make_symlink(options.make_symlink ? std::move(options.make_symlink) : platform::make_symlink),
      _layout(registered_snapshot_layout()),
      _hosts(s),
      _minute_of_day(options.minute_of_day ? std::move(options.minute_of_day)
                                           : std::function<int()>(platform::local_minute_of_day)),
      _limiter([this] { return shared_speed_limit(); },
               options.clock ? options.clock : std::function<double()>(steady_seconds), options.throttle_sleep),
      _saver(options.tasks_file.empty() ? TASKS_FILE() : options.tasks_file,
             {.text = [this](std::vector<std::filesystem::path>& proofs) { return _task_file_text(proofs); },
              .written = [this](const std::vector<std::filesystem::path>& proofs) { _proofs_saved(proofs); },
              .failed =
                  [this](const std::string& why) {
                    if (on_save_failed) on_save_failed(why);
                  }}),
      _finisher(std::make_unique<Finisher>(options.remember_tasks)) {
  if (!_transport) _transport = net::make_default_transport();
  if (!_clock) _clock = steady_seconds;
  if (!_backoff_sleep) {
    _backoff_sleep = [this](double seconds, const std::atomic<bool>& cancel) { _workers.sleep(seconds, cancel); };
    _real_waits = true;
  }
  if (_remember_tasks) _saver.start(options.save_interval);
  // Files finishing while others still download wait a moment for company.
  _finisher->more_coming = [this] {
    if (_workers.closing()) return false;
    std::lock_guard lock(_lock);
    return tasks.downloading_count() > _finishing_count_locked() || !tasks.waiting_ids().empty();
  };
}

DownloadManager::~DownloadManager() {
  _saver.stop();
  // Closed first, so that no ending worker starts another task; the sleepers
  // are woken only once every task is cancelled, so that a worker woken from a
  // back-off wait finds its cancel and asks the server nothing more.
  _workers.close();
  {
    std::lock_guard lock(_lock);
    for (const auto& task : tasks) {
      task->_cancel_flag = true;
      task->_pause_event.set();
    }
  }
  // Workers of tasks already removed from the table hold their own cancel flag;
  // they were cancelled when removed.
  _workers.wake_sleepers();
  _workers.join();
  // Files already whole still take their names.
  _finisher.reset();
}

double DownloadManager::_now() const { return _clock(); }

bool DownloadManager::_limited(const DownloadTask& task) const {
  return shared_speed_limit() > 0 || task.speed_limit.load() > 0;
}

std::int64_t DownloadManager::_speed_cap(const DownloadTask& task) const {
  const std::int64_t shared = shared_speed_limit();
  // Rounded up: a cap below the limit would show less than what passes.
  const std::int64_t own = (task.speed_limit.load() + 1023) / 1024;
  if (shared <= 0) return own;
  return own > 0 ? std::min(shared, own) : shared;
}

int DownloadManager::get_downloading_count() const {
  std::lock_guard lock(_lock);
  return tasks.downloading_count() - _finishing_count_locked();
}

bool DownloadManager::can_start_new_task_unlocked() const {
  if (_downloads_held) return false;
  const std::int64_t limit = settings.max_concurrent_tasks.load();
  if (limit <= 0) return true;
  return tasks.downloading_count() - _finishing_count_locked() < limit;
}

void DownloadManager::_set_status_locked(DownloadTask& task, TaskStatus status) { tasks.set_status(task, status); }

void DownloadManager::set_access_token(const std::string& origin, const std::string& token) {
  _hosts.set_token(origin, token);
}

std::uint64_t DownloadManager::change_count() const {
  return tasks.changes() + _notified.load(std::memory_order_relaxed);
}

void DownloadManager::add_observer(Callback callback) {
  std::lock_guard lock(_observer_lock);
  _observers.push_back(std::move(callback));
}

void DownloadManager::notify_observers() {
  // While the manager is being destroyed, what observers point at may be gone.
  if (_workers.closing()) return;
  _saver.mark_unsaved();
  _run_observers();
}

void DownloadManager::_run_observers() {
  if (_workers.closing()) return;
  _notified.fetch_add(1, std::memory_order_relaxed);
  std::vector<Callback> observers;
  {
    std::lock_guard lock(_observer_lock);
    observers = _observers;
  }
  for (const auto& observer : observers) {
    if (observer) observer();
  }
}

bool DownloadManager::_claim_locked(DownloadTask& task) {
  task._cancel_flag = false;
  task._pause_flag = false;
  _set_status_locked(task, TaskStatus::downloading);
  // A worker still alive for this task (held after a resume without a free slot,
  // or cancelled and not yet at its next check) is woken and goes on; no second
  // worker is started next to it.
  task._pause_event.set();
  if (task._thread) return false;
  task._thread = true;
  return true;
}

void DownloadManager::_launch(const std::shared_ptr<DownloadTask>& task, bool after_this) {
  std::string error;
  auto work = [this, task] { _download_worker(task); };
  if (after_this ? _workers.launch_after_this(std::move(work), error) : _workers.launch(std::move(work), error)) return;
  {
    std::lock_guard lock(_lock);
    task->_thread = false;
  }
  _end(*task, TaskStatus::failed, ErrorKind::cannot_start, error);
}

void DownloadManager::start_task(std::int64_t task_id) {
  std::shared_ptr<DownloadTask> task;
  bool launch = false;
  {
    std::lock_guard lock(_lock);
    task = tasks.find(task_id);
    if (!task) return;
    launch = _claim_locked(*task);
  }
  if (launch) _launch(task);
}

void DownloadManager::start_next_pending_task() { _start_next(false); }

void DownloadManager::_start_next(bool after_this) {
  if (_workers.closing()) return;
  std::shared_ptr<DownloadTask> chosen;
  bool launch = false;
  {
    std::lock_guard lock(_lock);
    if (!can_start_new_task_unlocked() || tasks.waiting_ids().empty()) return;
    chosen = tasks.find(*tasks.waiting_ids().begin());
    launch = _claim_locked(*chosen);
  }
  if (launch) _launch(chosen, after_this);
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::_claim_waiting_locked(std::size_t most) {
  std::vector<std::shared_ptr<DownloadTask>> launches;
  for (std::size_t n = 0; n < most && can_start_new_task_unlocked() && !tasks.waiting_ids().empty(); ++n) {
    auto task = tasks.find(*tasks.waiting_ids().begin());
    if (_claim_locked(*task)) launches.push_back(std::move(task));
  }
  return launches;
}

std::int64_t DownloadManager::add_task(const std::string& url, const std::string& save_dir) {
  AddOutcome outcome;
  _add_task(url, save_dir, outcome);
  return outcome.task_id;
}

AddOutcome DownloadManager::add_task_checked(const std::string& url, const std::string& save_dir) {
  AddOutcome outcome;
  _add_task(url, save_dir, outcome);
  return outcome;
}

AddOutcome DownloadManager::add_named_task(const std::string& url, const std::string& save_dir,
                                           const std::string& filename) {
  AddOutcome outcome;
  _add_task(url, save_dir, outcome, nullptr, filename);
  return outcome;
}

std::shared_ptr<DownloadTask> DownloadManager::_add_task(const std::string& url, const std::string& save_dir,
                                                         AddOutcome& outcome, const FileExpectation* expected,
                                                         const std::string& filename,
                                                         const std::vector<std::string>& snapshot_paths) {
  const std::string link = expected ? url : settings.apply_replacements(url);
  if (has_control_character(url) || has_control_character(link)) {
    outcome.refusal = AddRefusal::invalid_link;
    return nullptr;
  }
  std::shared_ptr<DownloadTask> task;
  {
    // Made before taking the lock: the file name and output key cost path work.
    auto candidate = std::make_shared<DownloadTask>(0, link, save_dir, filename);
    if (expected) candidate->expected = *expected;
    candidate->snapshot_paths = snapshot_paths;
    std::lock_guard lock(_lock);
    // Refuse the same link in the same folder, and any task that would write a
    // file another task in the table writes: its output, or one of the partial
    // files beside it (x.bin and x.bin.part must not share a folder).
    if (const auto other = tasks.find_link(link, save_dir)) {
      outcome.refusal = AddRefusal::duplicate;
      outcome.other_task_id = other->task_id;
      return nullptr;
    }
    if (const auto other = tasks.find_shared_name(candidate->_output_key)) {
      outcome.refusal = AddRefusal::same_output;
      outcome.other_task_id = other->task_id;
      return nullptr;
    }
    task = std::make_shared<DownloadTask>(_next_id, *candidate);
    task->speed_limit = _added_task_limit.load();
    tasks.put(task);
    ++_next_id;
  }
  notify_observers();
  bool launch = false;
  {
    std::lock_guard lock(_lock);
    if (task->status == TaskStatus::waiting && tasks.contains(task->task_id) && can_start_new_task_unlocked()) {
      launch = _claim_locked(*task);
    }
  }
  if (launch) _launch(task);
  outcome.task_id = task->task_id;
  return task;
}

bool DownloadManager::_pause_locked(DownloadTask& task) {
  const TaskStatus s = task.status;
  if (s != TaskStatus::downloading && s != TaskStatus::waiting) return false;
  task._pause_flag = true;
  task._pause_event.clear();
  _set_status_locked(task, TaskStatus::paused);
  return true;
}

void DownloadManager::pause_task(std::int64_t task_id) {
  {
    std::lock_guard lock(_lock);
    if (auto task = tasks.find(task_id); task && task->status == TaskStatus::downloading) _pause_locked(*task);
  }
  notify_observers();
  start_next_pending_task();
}

void DownloadManager::resume_task(std::int64_t task_id) {
  std::shared_ptr<DownloadTask> task;
  bool launch = false;
  {
    std::lock_guard lock(_lock);
    task = tasks.find(task_id);
    if (task && task->status == TaskStatus::paused) {
      task->_pause_flag = false;
      if (can_start_new_task_unlocked()) {
        // A task paused while it was waiting has no worker yet.
        launch = _claim_locked(*task);
      } else {
        // Holds its worker (the event stays clear) until it is started again.
        _set_status_locked(*task, TaskStatus::waiting);
      }
    }
  }
  if (launch) _launch(task);
  notify_observers();
}

void DownloadManager::cancel_task(std::int64_t task_id) {
  bool was_downloading = false;
  {
    std::lock_guard lock(_lock);
    if (auto task = tasks.find(task_id)) {
      const TaskStatus s = task->status;
      if (s == TaskStatus::waiting || s == TaskStatus::downloading || s == TaskStatus::paused) {
        was_downloading = s == TaskStatus::downloading;
        task->_cancel_flag = true;
        task->_pause_event.set();
        _set_status_locked(*task, TaskStatus::cancelled);
      }
    }
  }
  _workers.wake_sleepers();
  notify_observers();
  if (was_downloading) start_next_pending_task();
}

bool DownloadManager::_remove_locked(std::int64_t task_id, bool& was_downloading) {
  auto task = tasks.find(task_id);
  if (!task) return false;
  if (task->status == TaskStatus::downloading) {
    task->_cancel_flag = true;
    task->_pause_event.set();
    was_downloading = true;
  } else if (task->_thread) {
    task->_cancel_flag = true;
    task->_pause_event.set();
  }
  // A task that yields its file to another leaves that task's files alone.
  if (task->status != TaskStatus::completed && _name_holder_locked(*task) == 0) {
    _remove_partial_files(*task);  // failures are ignored
  }
  tasks.erase(task_id);
  return true;
}

void DownloadManager::remove_task(std::int64_t task_id) {
  bool was_downloading = false;
  {
    std::lock_guard lock(_lock);
    _remove_locked(task_id, was_downloading);
  }
  _workers.wake_sleepers();
  notify_observers();
  if (was_downloading) start_next_pending_task();
}

void DownloadManager::remove_tasks(const std::vector<std::int64_t>& task_ids) {
  bool was_downloading = false;
  std::vector<std::shared_ptr<DownloadTask>> launches;
  {
    std::lock_guard lock(_lock);
    for (const auto id : task_ids) _remove_locked(id, was_downloading);
    // One decision for the slots the removal freed, after every removal.
    if (was_downloading && !_workers.closing()) launches = _claim_waiting_locked(task_ids.size());
  }
  _workers.wake_sleepers();
  for (const auto& task : launches) _launch(task);
  notify_observers();
}

void DownloadManager::start_waiting_tasks() {
  if (_workers.closing()) return;
  std::vector<std::shared_ptr<DownloadTask>> launches;
  bool claimed = false;
  {
    std::lock_guard lock(_lock);
    const std::size_t waiting = tasks.waiting_ids().size();
    launches = _claim_waiting_locked(waiting);
    claimed = tasks.waiting_ids().size() != waiting;
  }
  for (const auto& task : launches) _launch(task);
  if (claimed) notify_observers();
}

void DownloadManager::pause_all() {
  {
    std::lock_guard lock(_lock);
    for (const auto& task : tasks) _pause_locked(*task);
  }
  notify_observers();
}

void DownloadManager::pause_tasks(const std::vector<std::int64_t>& task_ids) {
  const std::set<std::int64_t> chosen(task_ids.begin(), task_ids.end());
  std::vector<std::shared_ptr<DownloadTask>> launches;
  {
    std::lock_guard lock(_lock);
    for (const auto& task : tasks) {
      if (chosen.count(task->task_id) != 0) _pause_locked(*task);
    }
    // Slots freed by the pauses go to waiting tasks that were not chosen.
    if (!_workers.closing()) launches = _claim_waiting_locked(tasks.waiting_ids().size());
  }
  for (const auto& task : launches) _launch(task);
  notify_observers();
}

void DownloadManager::start_all() { _start_bulk(nullptr); }

void DownloadManager::start_tasks(const std::vector<std::int64_t>& task_ids) {
  const std::set<std::int64_t> chosen(task_ids.begin(), task_ids.end());
  _start_bulk(&chosen);
}

void DownloadManager::_start_bulk(const std::set<std::int64_t>* chosen) {
  std::vector<std::shared_ptr<DownloadTask>> launches;
  {
    std::lock_guard lock(_lock);
    for (const auto& task : tasks) {
      if (chosen && chosen->count(task->task_id) == 0) continue;
      const TaskStatus s = task->status;
      if (s != TaskStatus::paused && s != TaskStatus::waiting && s != TaskStatus::cancelled) continue;
      if (can_start_new_task_unlocked()) {
        if (_claim_locked(*task)) launches.push_back(task);
      } else if (s == TaskStatus::paused) {
        // As resume_task without a free slot: its worker holds until started.
        task->_pause_flag = false;
        _set_status_locked(*task, TaskStatus::waiting);
      } else if (s == TaskStatus::cancelled) {
        _set_status_locked(*task, TaskStatus::waiting);
        task->_cancel_flag = false;
        if (task->_thread) task->_pause_event.clear();
      }
    }
  }
  for (const auto& task : launches) _launch(task);
  notify_observers();
}

bool DownloadManager::start_or_queue_task(std::int64_t task_id) {
  std::shared_ptr<DownloadTask> task;
  bool launch = false;
  bool started = false;
  bool changed = false;
  {
    std::lock_guard lock(_lock);
    task = tasks.find(task_id);
    if (!task) return false;
    const TaskStatus s = task->status;
    if (s != TaskStatus::waiting && s != TaskStatus::cancelled && s != TaskStatus::failed) return false;
    if (can_start_new_task_unlocked()) {
      launch = _claim_locked(*task);
      started = true;
    } else {
      changed = s != TaskStatus::waiting;
      _set_status_locked(*task, TaskStatus::waiting);
      task->_cancel_flag = false;
      // A worker that was cancelled and has not ended yet must not go on: it
      // holds at its next chunk until the task is started again.
      if (task->_thread) task->_pause_event.clear();
    }
  }
  if (launch) _launch(task);
  if (changed) notify_observers();
  return started;
}

void DownloadManager::redownload_task(std::int64_t task_id) {
  {
    std::lock_guard lock(_lock);
    auto task = tasks.find(task_id);
    if (!task || task->status != TaskStatus::failed) return;
    // A task that yields its file to another deletes nothing (the files are
    // that task's); starting it fails again, naming that task.
    if (_name_holder_locked(*task) == 0) {
      // The user's consent to start over, and to replace a file that already
      // has the output name.
      _remove_partial_files(*task);
      task->_replace_existing = true;
      task->downloaded_size = 0;
      task->progress = 0.0;
      task->total_size = 0;
      task->error_msg.clear();
      task->error = {};
      task->history.clear();
    }
  }
  if (!start_or_queue_task(task_id)) notify_observers();
}

void DownloadManager::set_task_speed_limit(std::int64_t task_id, std::int64_t bytes_per_second) {
  std::shared_ptr<DownloadTask> task;
  {
    std::lock_guard lock(_lock);
    task = tasks.find(task_id);
    if (!task) return;
    const std::int64_t limit = std::max<std::int64_t>(bytes_per_second, 0);
    if (task->speed_limit.exchange(limit) == limit) return;
    // Its transfers waiting out the old limit go on at the new one.
    task->_wakers.wake_all();
  }
  _limiter.task_limit_changed(task_id);
  notify_observers();
}

void DownloadManager::set_added_task_speed_limit(std::int64_t bytes_per_second) {
  _added_task_limit = std::max<std::int64_t>(bytes_per_second, 0);
}

std::int64_t DownloadManager::shared_speed_limit() const {
  const std::int64_t window = _window_limit_kb.load();
  return window >= 0 ? window : settings.speed_limit.load();
}

ScheduleRule DownloadManager::schedule_rule() const {
  std::lock_guard lock(_rule_lock);
  return _rule;
}

void DownloadManager::_hold_running_locked() {
  for (const auto& task : tasks) {
    if (task->status != TaskStatus::downloading) continue;
    // A whole file waiting for its name is done transferring.
    if (std::find(_finishing.begin(), _finishing.end(), task) != _finishing.end()) continue;
    // As a resume without a free slot: the worker holds at its next piece (a
    // download in pieces closes its connections) until the task starts again.
    task->_pause_event.clear();
    _set_status_locked(*task, TaskStatus::waiting);
  }
}

ScheduleRule DownloadManager::apply_schedule() {
  const ScheduleRule rule = active_rule(settings.schedule, _minute_of_day());
  _window_limit_kb = rule.limited ? rule.limit_kb : -1;
  bool held = false;
  bool was_held = false;
  {
    std::lock_guard lock(_lock);
    held = !rule.downloads_allowed;
    was_held = _downloads_held.exchange(held);
    if (held && !was_held) _hold_running_locked();
  }
  bool changed = false;
  {
    std::lock_guard lock(_rule_lock);
    changed = !(_rule == rule);
    _rule = rule;
  }
  if (!held && was_held) start_waiting_tasks();
  // Front ends show the rule; the list itself has nothing new to save (a task
  // sent back to waiting is saved as waiting all the same), and a tick before
  // the list is loaded must not write an empty one over it.
  if (changed || held != was_held) _run_observers();
  return rule;
}

std::int64_t DownloadManager::_name_holder_locked(DownloadTask& task) {
  if (!task._name_clash) return 0;
  if (const auto holder = tasks.find_shared_name(task._output_key, &task)) return holder->task_id;
  task._name_clash = false;  // the holder is gone: the name is free
  return 0;
}

void DownloadManager::_remove_partial_files(const DownloadTask& task) {
  platform::remove_file(task.part_path());
  platform::remove_file(restart_path_for(task.output_path()));
  platform::remove_file(task.state_path());
  // Bytes kept under the output name by an older version are this task's too.
  if (task._legacy_partial) platform::remove_file(task.output_path());
}

std::shared_ptr<DownloadTask> DownloadManager::get_task(std::int64_t task_id) const {
  std::lock_guard lock(_lock);
  return tasks.find(task_id);
}

std::vector<std::int64_t> DownloadManager::task_ids() const {
  std::lock_guard lock(_lock);
  std::vector<std::int64_t> ids;
  ids.reserve(tasks.size());
  for (const auto& task : tasks) ids.push_back(task->task_id);
  return ids;
}

std::size_t DownloadManager::task_count() const {
  std::lock_guard lock(_lock);
  return tasks.size();
}

namespace {

// Under the manager lock, as every copy from a task: copies only; the texts
// are made after it is let go (fill_texts).
// What a row shows of a task that never changes once the task exists (its
// link and where it goes).
void fill_identity(const DownloadTask& t, TaskSnapshot& row) {
  row.task_id = t.task_id;
  row.url = t.url;
  // A blob of the hub's cache shows the path a user opens: its first snapshot.
  if (!t.snapshot_paths.empty()) {
    const auto shown = platform::path_from_utf8(t.snapshot_paths.front());
    row.save_dir = platform::path_to_utf8(shown.parent_path());
    row.filename = platform::path_to_utf8(shown.filename());
    row.save_path = t.snapshot_paths.front();
  } else {
    row.save_dir = t.save_dir;
    row.filename = t.filename;
    row.save_path = t.save_path;
  }
}

// Everything else: what a refresh compares. Assigned in place, so strings keep
// their storage and a row that did not change costs no allocation.
void fill_state(const DownloadTask& t, TaskSnapshot& row) {
  row.status = t.status.load();
  row.progress = t.progress.load();
  row.total_size = t.total_size.load();
  row.downloaded_size = t.downloaded_size.load();
  row.speed = t.speed.load();
  row.error_msg = t.error_msg;
  row.error = t.error;
  row.note = t.note;
  row.verified_sha256 = t.verified_sha256;
  row.expected = t.expected;
  row.speed_limit = t.speed_limit.load();
  row.remaining_seconds = 0.0;
  if (row.speed > 0 && row.total_size > row.downloaded_size) {
    row.remaining_seconds = static_cast<double>(row.total_size - row.downloaded_size) / row.speed;
  }
}

// Whether two rows agree on every field fill_state() writes.
bool same_state(const TaskSnapshot& a, const TaskSnapshot& b) {
  return a.status == b.status && a.progress == b.progress && a.total_size == b.total_size &&
         a.downloaded_size == b.downloaded_size && a.speed == b.speed && a.error_msg == b.error_msg &&
         a.error == b.error && a.note == b.note && a.verified_sha256 == b.verified_sha256 &&
         a.expected == b.expected && a.remaining_seconds == b.remaining_seconds && a.speed_limit == b.speed_limit;
}

TaskSnapshot snapshot_row(const DownloadTask& t) {
  TaskSnapshot row;
  fill_identity(t, row);
  fill_state(t, row);
  return row;
}

// Outside the lock: the texts kept for callers that show them as they are.
void fill_texts(TaskSnapshot& row) {
  if (row.status != TaskStatus::downloading) {
    row.speed_text.clear();
    row.eta_text.clear();
    return;
  }
  row.speed_text = format_speed(row.speed);
  row.eta_text = format_eta(row.remaining_seconds);
}

bool has_ended(TaskStatus s) {
  return s == TaskStatus::completed || s == TaskStatus::cancelled || s == TaskStatus::failed;
}

}  // namespace

std::vector<TaskSnapshot> DownloadManager::snapshot() const {
  std::vector<TaskSnapshot> rows;
  {
    std::lock_guard lock(_lock);
    rows.reserve(tasks.size());
    for (const auto& t : tasks) rows.push_back(snapshot_row(*t));
  }
  for (auto& row : rows) fill_texts(row);
  return rows;
}

std::optional<TaskSnapshot> DownloadManager::snapshot(std::int64_t task_id) const {
  std::optional<TaskSnapshot> row;
  {
    std::lock_guard lock(_lock);
    const auto task = tasks.find(task_id);
    if (!task) return std::nullopt;
    row = snapshot_row(*task);
  }
  fill_texts(*row);
  return row;
}

std::optional<TaskDetails> DownloadManager::details(std::int64_t task_id) const {
  std::lock_guard lock(_lock);
  const auto task = tasks.find(task_id);
  if (!task) return std::nullopt;
  TaskDetails d;
  d.history.assign(task->history.begin(), task->history.end());
  if (task->status == TaskStatus::downloading) d.connections = task->connections;
  d.total_size = task->total_size;
  return d;
}

bool DownloadManager::refresh_rows(std::vector<TaskSnapshot>& rows, std::vector<std::size_t>& changed) const {
  // Under the lock, which workers take too: only the comparing happens here.
  std::unique_lock lock(_lock);
  if (rows.size() != tasks.size()) return false;
  std::size_t i = 0;
  for (const auto& t : tasks) {
    if (rows[i++].task_id != t->task_id) return false;
  }
  const std::size_t first = changed.size();
  {
    // One scratch row, reused: after the first rows it allocates nothing. The
    // identity of a row cannot have changed when its task number did not.
    TaskSnapshot fresh;
    i = 0;
    for (const auto& t : tasks) {
      fill_state(*t, fresh);
      if (!same_state(fresh, rows[i])) {
        fill_state(*t, rows[i]);
        changed.push_back(i);
      }
      ++i;
    }
  }
  lock.unlock();
  for (std::size_t k = first; k < changed.size(); ++k) fill_texts(rows[changed[k]]);
  return true;
}

std::vector<TaskStatusEntry> DownloadManager::statuses() const {
  std::lock_guard lock(_lock);
  std::vector<TaskStatusEntry> entries;
  entries.reserve(tasks.size());
  for (const auto& t : tasks) entries.push_back({t->task_id, t->status.load()});
  return entries;
}

bool DownloadManager::all_tasks_ended() const {
  std::lock_guard lock(_lock);
  if (tasks.size() == 0) return false;
  for (const auto& t : tasks) {
    if (!has_ended(t->status)) return false;
  }
  return true;
}

}  // namespace quorvel
