// The task file: the list of tasks kept across restarts.

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/download_manager.h"
#include "engine/format.h"
#include "engine/part_file.h"
#include "platform/platform.h"
#include "platform/state_file.h"

namespace quorvel {

using json = nlohmann::ordered_json;

namespace {

struct SavedTask {
  // Identity fields (number, link, folder, path) never change: read without the lock.
  std::shared_ptr<const DownloadTask> task;
  TaskStatus status;
  double progress;
  std::int64_t total_size;
  std::int64_t downloaded_size;
  std::string error_msg;
  TaskError error;
  std::vector<std::string> snapshot_paths;  // guarded by the lock in the task
};

// The "error" member of a failed task; none when it is absent, damaged or of
// a kind this version does not know.
TaskError read_error(const json& task) {
  const auto it = task.find("error");
  if (it == task.end() || !it->is_object()) return {};
  const json& e = *it;
  TaskError error;
  const auto kind = e.find("kind");
  if (kind == e.end() || !kind->is_string() || !parse_error_kind(kind->get<std::string>(), error.kind)) return {};
  if (error.kind == ErrorKind::none) return {};
  const auto number = [&e](const char* key, auto& out) {
    const auto v = e.find(key);
    if (v == e.end() || !v->is_number()) return;
    using T = std::remove_reference_t<decltype(out)>;
    const double d = v->get<double>();
    // Within what T holds (and exactly, for the integers); a damaged value is left out.
    if (!std::isfinite(d) || std::abs(d) > std::min(9.0e15, static_cast<double>(std::numeric_limits<T>::max()))) return;
    out = static_cast<T>(d);
  };
  number("code", error.code);
  number("size", error.size);
  number("total", error.total);
  number("seconds", error.seconds);
  if (const auto d = e.find("detail"); d != e.end() && d->is_string()) {
    error.detail = utf8_prefix(make_valid_utf8(d->get<std::string>()), 1000);
  }
  return error;
}

// Task numbers stay far below the end of the integer range, so giving out the
// next one can never overflow; larger ones only come from a damaged or edited file.
constexpr std::int64_t MAX_TASK_ID = std::int64_t{1} << 53;

bool get_int64(const json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

template <typename T, typename Get>
T member_or(const json& obj, const char* key, T fallback, Get get) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  T value{};
  return get(*it, value) ? value : fallback;
}

std::int64_t file_size_or(const std::filesystem::path& path, std::int64_t fallback) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fallback;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? fallback : static_cast<std::int64_t>(size);
}

bool is_lower_hex(const std::string& text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The members a repository's files carry; anything malformed is left out, so
// the file is checked as a plain link's would be.
FileExpectation read_expectation(const json& obj) {
  FileExpectation e;
  const auto text = [](const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  e.size = member_or<std::int64_t>(obj, "expected_size", -1, get_int64);
  if (e.size < 0) e.size = -1;
  e.sha256 = member_or<std::string>(obj, "expected_sha256", "", text);
  if (!is_lower_hex(e.sha256, 64)) e.sha256.clear();
  e.git_sha1 = member_or<std::string>(obj, "expected_git_sha1", "", text);
  if (!is_lower_hex(e.git_sha1, 40)) e.git_sha1.clear();
  return e;
}

// The same task under another number, as it was loaded.
std::shared_ptr<DownloadTask> renumbered(std::int64_t id, const DownloadTask& task) {
  auto copy = std::make_shared<DownloadTask>(id, task);
  copy->progress = task.progress.load();
  copy->total_size = task.total_size.load();
  copy->downloaded_size = task.downloaded_size.load();
  copy->error = task.error;
  copy->error_msg = task.error_msg;
  copy->_legacy_partial = task._legacy_partial.load();
  copy->speed_limit = task.speed_limit.load();
  return copy;
}

// The saved text is written row by row, exactly as dump(2) would write the
// document whole. Texts are valid UTF-8 already; replacing keeps a save from
// ever throwing.
std::string json_text(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// One member of a task's object, after the line break that precedes it.
void append_member(std::string& text, const char* key, const std::string& value) {
  text += "\n      \"";
  text += key;
  text += "\": ";
  text += value;
}

// A failure by kind, as its object is written at a task's depth.
std::string error_object(const TaskError& error) {
  json e = {{"kind", error_kind_name(error.kind)}};
  if (error.code != 0) e["code"] = error.code;
  if (error.size != 0) e["size"] = error.size;
  if (error.total != 0) e["total"] = error.total;
  if (error.seconds != 0) e["seconds"] = error.seconds;
  if (!error.detail.empty()) e["detail"] = error.detail;
  // Indented as dump(2) writes it at this depth.
  std::string object = e.dump(2, ' ', false, json::error_handler_t::replace);
  for (std::size_t at = object.find('\n'); at != std::string::npos; at = object.find('\n', at + 7)) {
    object.insert(at + 1, 6, ' ');
  }
  return object;
}

// The members a row adds for what a listing published and for a blob of the
// hub's cache; none for links added one by one.
void append_listing_members(std::string& text, const DownloadTask& t, const std::vector<std::string>& snapshot_paths) {
  if (t.expected.size >= 0) {
    text += ',';
    append_member(text, "expected_size", std::to_string(t.expected.size));
  }
  if (!t.expected.sha256.empty()) {
    text += ',';
    append_member(text, "expected_sha256", json_text(t.expected.sha256));
  }
  if (!t.expected.git_sha1.empty()) {
    text += ',';
    append_member(text, "expected_git_sha1", json_text(t.expected.git_sha1));
  }
  // The task's own speed limit, only when set. Older versions ignore it.
  if (const std::int64_t limit = t.speed_limit.load(); limit > 0) {
    text += ',';
    append_member(text, "speed_limit_bytes_per_second", std::to_string(limit));
  }
  // A blob of the hub's cache: where it is linked. Older versions ignore it.
  if (!snapshot_paths.empty()) {
    std::string list = "[";
    for (const auto& path : snapshot_paths) {
      if (list.size() > 1) list += ", ";
      list += json_text(path);
    }
    text += ',';
    append_member(text, "snapshot_paths", list + "]");
  }
}

// One task's object, without the separator before it.
void append_task(std::string& text, SavedTask& row) {
  const DownloadTask& t = *row.task;
  if (row.total_size > 0 && row.status != TaskStatus::completed) {
    row.downloaded_size = std::max(row.downloaded_size, file_size_or(t.part_path(), row.downloaded_size));
  }
  text += "\n    {";
  append_member(text, "task_id", std::to_string(t.task_id));
  text += ',';
  append_member(text, "url", json_text(t.url));
  text += ',';
  append_member(text, "save_dir", json_text(t.save_dir));
  text += ',';
  // Only a name that is not the link's own (two listed files told apart).
  if (t.filename != DownloadTask::_extract_filename_raw(t.url)) {
    append_member(text, "filename", json_text(t.filename));
    text += ',';
  }
  append_member(text, "status", json_text(status_word(row.status)));
  text += ',';
  append_member(text, "progress", json(std::min(row.progress, 100.0)).dump());
  text += ',';
  append_member(text, "total_size", std::to_string(row.total_size));
  text += ',';
  append_member(text, "downloaded_size", std::to_string(row.downloaded_size));
  text += ',';
  append_member(text, "error_msg", json_text(row.error_msg));
  // The failure by kind, beside its text (which older versions read): the
  // window words it again, whole, on the next start.
  if (row.error.kind != ErrorKind::none && row.error.kind != ErrorKind::other) {
    text += ',';
    append_member(text, "error", error_object(row.error));
  }
  append_listing_members(text, t, row.snapshot_paths);
  text += "\n    }";
}

// A load in progress: what the file's entries gave so far. Each entry of
// "tasks" becomes a task as soon as it is parsed, and is then dropped from the
// document: a long list never exists as a whole JSON tree.
struct ListLoad {
  struct Loaded {
    std::shared_ptr<DownloadTask> task;
    TaskStatus status;
    bool numbered;  // its own number is usable, unless the table already has it
  };
  std::vector<Loaded> loaded;
  std::vector<std::filesystem::path> proofs_found;
  std::vector<std::string> odd;  // entries that are no task, kept as they are
  std::unordered_set<std::int64_t> numbers_seen;
  std::int64_t highest = 0;
  std::int64_t stored_next = 1;
  // Where snapshot paths may point; none are kept without one.
  const SnapshotLayout* layout = nullptr;

  void keep_as_is(const json& entry) { odd.push_back(entry.dump(2, ' ', false, json::error_handler_t::replace)); }
  void take(const json& entry) {
    if (entry.is_object()) {
      load_one(entry);
    } else {
      keep_as_is(entry);
    }
  }
  void load_one(const json& obj);
};

// The status an entry asks for: its word, or waiting when it has none this
// version knows.
TaskStatus stored_status(const json& obj) {
  TaskStatus status = TaskStatus::waiting;
  if (const auto s = obj.find("status"); s != obj.end() && s->is_string()) {
    if (!parse_status_word(s->get_ref<const std::string&>(), status)) status = TaskStatus::waiting;
  }
  // Never written by this program; a task cannot be running at start-up. A
  // paused one stays paused until the user resumes it.
  if (status == TaskStatus::downloading) status = TaskStatus::waiting;
  return status;
}

// The task of an entry with a link and a folder: under its own name, if it has
// one, with what a listing published and where its blob is linked.
std::shared_ptr<DownloadTask> entry_task(const json& obj, std::int64_t id, const std::string& url,
                                         const std::string& dir, const SnapshotLayout* layout) {
  std::string name;
  if (const auto n = obj.find("filename"); n != obj.end() && n->is_string()) name = n->get<std::string>();
  auto task = std::make_shared<DownloadTask>(id, url, dir, name);
  task->expected = read_expectation(obj);
  // Anything but a positive whole number is no limit.
  task->speed_limit =
      std::max<std::int64_t>(0, member_or<std::int64_t>(obj, "speed_limit_bytes_per_second", 0, get_int64));
  // Only paths the layout accepts (the snapshots beside the blob's folder):
  // a task file names no other place to link or replace.
  if (const auto s = obj.find("snapshot_paths"); s != obj.end() && s->is_array() && layout && !layout->empty()) {
    for (const auto& path : *s) {
      if (path.is_string() && layout->accepts(task->save_dir, path.get<std::string>())) {
        task->snapshot_paths.push_back(path.get<std::string>());
      }
    }
  }
  return task;
}

// The counts and the error text an entry stored, each within its bounds.
struct StoredCounts {
  double progress = 0.0;
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  std::string error;
};

StoredCounts stored_counts(const json& obj) {
  StoredCounts c;
  c.progress = member_or<double>(obj, "progress", 0.0, [](const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return std::isfinite(out);
  });
  c.progress = std::clamp(c.progress, 0.0, 100.0);
  c.total = std::max<std::int64_t>(0, member_or<std::int64_t>(obj, "total_size", 0, get_int64));
  c.downloaded = std::max<std::int64_t>(0, member_or<std::int64_t>(obj, "downloaded_size", 0, get_int64));
  c.error = member_or<std::string>(obj, "error_msg", "", [](const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  });
  return c;
}

// The stored counts set right by what is on disk. Only this program's own
// verification completes a task: a file of the right size proves nothing (it
// may have failed its check, or be another version), so nothing here turns an
// unfinished task into a completed one.
void settle_counts_on_disk(DownloadTask& task, TaskStatus status, bool proven, const PartState& state,
                           const platform::FileInfo& final_info, StoredCounts& c) {
  const auto part = task.part_path();
  if (status == TaskStatus::completed) {
    if (proven) {
      c.progress = 100.0;
      c.total = state.complete_size;
      c.downloaded = state.complete_size;
    }
  } else if (platform::file_info(part).kind != platform::FileKind::missing) {
    if (state.ranged && state.url == task.url) {
      // Fetched in pieces: only the ranges the record names are good, however
      // far the partial file reaches (and whatever an earlier save counted).
      c.downloaded = range_bytes(state.ranges);
      if (c.total > 0) {
        c.progress = std::min(100.0, 100.0 * static_cast<double>(c.downloaded) / static_cast<double>(c.total));
      }
    } else {
      c.downloaded = std::max(c.downloaded, file_size_or(part, c.downloaded));
    }
  } else if (final_info.kind == platform::FileKind::regular && c.downloaded > 0 && !state.complete) {
    // Written before partial files had a name of their own.
    task._legacy_partial = true;
    c.downloaded = std::max(c.downloaded, final_info.size);
  }
}

void ListLoad::load_one(const json& obj) {
  const auto url_it = obj.find("url");
  const auto dir_it = obj.find("save_dir");
  if (url_it == obj.end() || !url_it->is_string() || dir_it == obj.end() || !dir_it->is_string()) {
    keep_as_is(obj);
    return;
  }
  // A number that is missing, not a whole number in range, or repeated in
  // the file gets a new one below; the task is kept either way.
  std::int64_t id = 0;
  const auto id_it = obj.find("task_id");
  const bool usable_id = id_it != obj.end() && get_int64(*id_it, id) && id >= 1 && id <= MAX_TASK_ID;
  TaskStatus status = stored_status(obj);
  auto task = entry_task(obj, usable_id ? id : 0, url_it->get<std::string>(), dir_it->get<std::string>(), layout);

  const auto final_info = platform::file_info(task->output_path());
  const bool exists = final_info.kind == platform::FileKind::regular;
  // A run that finished, verified and moved the file but ended before the
  // task file said so left its record behind as proof.
  PartState state;
  const bool proven = read_part_state(task->state_path(), state) && state.url == task->url && state.complete &&
                      exists && final_info.size == state.complete_size;
  if (proven) status = TaskStatus::completed;
  // A blob that was moved into its snapshot (no links there) lives on in it.
  const bool kept = exists || (!task->snapshot_paths.empty() &&
                               platform::file_info(platform::path_from_utf8(task->snapshot_paths.front())).kind ==
                                   platform::FileKind::regular);
  if (status == TaskStatus::completed && !kept) return;

  StoredCounts counts = stored_counts(obj);
  settle_counts_on_disk(*task, status, proven, state, final_info, counts);
  if (proven) proofs_found.push_back(task->state_path());
  task->progress = counts.progress;
  task->total_size = counts.total;
  task->downloaded_size = counts.downloaded;
  // The failure by kind when the file has it; a file of an older version
  // keeps the text only, which comes back as a reason without a kind.
  if (status == TaskStatus::failed) {
    task->error = read_error(obj);
    if (task->error.empty() && !counts.error.empty()) task->error = {.kind = ErrorKind::other, .detail = counts.error};
  }
  task->error_msg = std::move(counts.error);
  // Only a task that is kept holds its number (a completed one whose file is
  // gone holds none).
  const bool numbered = usable_id && numbers_seen.insert(id).second;
  if (numbered) highest = std::max(highest, id);
  loaded.push_back({std::move(task), status, numbered});
}

// The task file's text. False when there is nothing to load: no file (a first
// start), an empty one, or one that cannot be read, which `report` names and
// `saver` then never writes over. A file too large to read gives no text and
// its damage in `report`.
bool read_task_text(TaskSaver& saver, platform::FileLoadReport& report, std::string& content) {
  const std::filesystem::path& file = saver.file();
  const platform::FileInfo info = platform::file_info(file);
  if (info.kind == platform::FileKind::missing) return false;  // a first start
  if (info.size > DownloadManager::MAX_TASK_FILE_SIZE) {
    report.damage = platform::FileDamage::too_large;
    return true;
  }
  if (!platform::read_file(file, content)) {
    // There, but not for us to read (its rights): not ours to replace either.
    if (info.kind == platform::FileKind::regular) {
      report.damage = platform::FileDamage::unreadable;
      report.keep_error = "cannot read " + platform::path_to_utf8(file);
      saver.hold("the task list " + platform::path_to_utf8(file) + " cannot be read; it is not written over");
    }
    return false;
  }
  return platform::has_content(content);  // an empty file holds no list
}

// The whole text parsed, each entry of the top-level "tasks" handed to `list`
// as soon as it is read. `report` names the damage of a text that is no task
// file.
void parse_task_text(const std::string& content, ListLoad& list, platform::FileLoadReport& report) {
  bool in_list = false;   // inside the top-level "tasks" array
  bool list_key = false;  // the last top-level key was "tasks"
  const json::parser_callback_t on_parsed = [&](int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (depth == 1) {
      if (event == E::key) list_key = parsed == "tasks";
      if (event == E::array_start) in_list = list_key;
      if (event == E::array_end || event == E::object_start) in_list = false;
      return true;
    }
    if (depth == 2 && in_list && (event == E::object_end || event == E::array_end || event == E::value)) {
      list.take(parsed);
      return false;
    }
    return true;
  };
  // Bounded before the parser sees it: deep nesting overflows its stack.
  bool parsed = false;
  json doc;
  // Nor would the parser see a NUL byte: it takes one for the end of the text.
  if (content.find('\0') == std::string::npos &&
      platform::json_within(content, DownloadManager::MAX_TASK_FILE_DEPTH, static_cast<std::size_t>(-1))) {
    try {
      doc = json::parse(content, on_parsed);
      parsed = true;
    } catch (const std::exception&) {
    }
  }
  if (!parsed) {
    report.damage = platform::damage_of(content, DownloadManager::MAX_TASK_FILE_DEPTH);
  } else if (const auto tasks = doc.is_object() ? doc.find("tasks") : doc.end();
             !doc.is_object() || (tasks != doc.end() && !tasks->is_array())) {
    report.damage = platform::FileDamage::wrong_shape;
  } else {
    list.stored_next = member_or<std::int64_t>(doc, "next_id", 1, get_int64);
  }
}

// What a damaged file holds, read again piece by piece into a fresh `list`:
// each entry that parses on its own is taken, the rest is counted as skipped
// (and lives on in the copy kept of the file).
void salvage_task_text(std::string_view text, ListLoad& list, platform::FileLoadReport& report) {
  const SnapshotLayout* layout = list.layout;
  list = ListLoad{};
  list.layout = layout;
  if (report.damage == platform::FileDamage::too_large) report.skipped = 1;
  std::vector<std::string_view> lists;
  if (text.empty()) {
    // Too large to read: nothing of it is taken.
  } else if (text[text.find_first_not_of(" \t\r\n")] == '[') {
    lists.push_back(text);  // a bare list of tasks
  } else {
    for (const auto& member : platform::json_items(text)) {
      if (member.key == "tasks") lists.push_back(member.value);
      if (member.key == "next_id" && member.value.size() < 32 && member.value.find('\0') == std::string_view::npos) {
        try {
          if (std::int64_t n = 0; get_int64(json::parse(member.value), n)) list.stored_next = n;
        } catch (const std::exception&) {
        }
      }
    }
  }
  for (const std::string_view one : lists) {
    if (!one.starts_with('[') && !one.starts_with('{')) {
      if (!one.empty()) ++report.skipped;
      continue;
    }
    // A list, or an object whose members' values are the tasks.
    for (const auto& item : platform::json_items(one)) {
      bool whole = false;
      if (item.value.find('\0') == std::string_view::npos &&
          platform::json_within(item.value, DownloadManager::MAX_TASK_FILE_DEPTH - 2, static_cast<std::size_t>(-1))) {
        try {
          const json entry = json::parse(item.value);
          whole = true;
          list.take(entry);
        } catch (const std::exception&) {
        }
      }
      if (!whole) ++report.skipped;
    }
  }
}

}  // namespace

bool DownloadManager::lock_tasks_file(std::string& holder) { return _saver.lock_file(holder); }

std::string DownloadManager::save_error() const { return _saver.error(); }

bool DownloadManager::save_tasks(bool final) { return _saver.save(final); }

std::string DownloadManager::_task_file_text(std::vector<std::filesystem::path>& proofs) const {
  // Copy under the manager lock; look at files and format after releasing it, so
  // workers and the interface are held up as briefly as possible.
  std::vector<SavedTask> rows;
  std::vector<std::string> kept;
  std::int64_t next_id = 1;
  {
    std::lock_guard lock(_lock);
    next_id = _next_id;
    proofs = _completion_proofs;
    kept = _kept_entries;
    rows.reserve(tasks.size());
    for (const auto& t : tasks) {
      TaskStatus status = t->status;
      if (status == TaskStatus::cancelled) continue;
      // A paused task stays paused (older versions read it as waiting); one
      // that was downloading waits for its turn again.
      if (status == TaskStatus::downloading) status = TaskStatus::waiting;
      const bool failed = status == TaskStatus::failed;
      rows.push_back({t, status, t->progress, t->total_size, t->downloaded_size,
                      failed ? t->error_msg : std::string(), failed ? t->error : TaskError{}, t->snapshot_paths});
    }
  }

  // One string sized beforehand: a long list never exists as a JSON tree, and
  // its text is never copied while it grows.
  std::size_t estimate = 64;
  for (const auto& row : rows) {
    estimate += 240 + row.task->url.size() + row.task->save_dir.size() + row.error_msg.size() +
                (row.task->expected.empty() ? 0 : 180);
  }
  std::string text;
  text.reserve(estimate);
  text += "{\n  \"next_id\": " + std::to_string(next_id) + ",\n  \"tasks\": [";
  bool first = true;
  for (auto& row : rows) {
    if (!first) text += ',';
    first = false;
    append_task(text, row);
  }
  // Entries of the file that are no task, as they were read (indented as
  // dump(2) writes them at this depth).
  for (std::string& entry : kept) {
    for (std::size_t at = entry.find('\n'); at != std::string::npos; at = entry.find('\n', at + 5)) {
      entry.insert(at + 1, 4, ' ');
    }
    text += first ? "\n    " : ",\n    ";
    first = false;
    text += entry;
  }
  text += first ? "]\n}\n" : "\n  ]\n}\n";
  return text;
}

void DownloadManager::_proofs_saved(const std::vector<std::filesystem::path>& proofs) {
  // The file now says these tasks are completed; the records that proved their
  // files ours in the meantime are no longer needed.
  for (const auto& proof : proofs) platform::remove_file(proof);
  std::lock_guard lock(_lock);
  std::erase_if(_completion_proofs, [&](const std::filesystem::path& p) {
    return std::find(proofs.begin(), proofs.end(), p) != proofs.end();
  });
}

int DownloadManager::load_tasks() {
  platform::FileLoadReport report;
  return load_tasks(report);
}

int DownloadManager::load_tasks(platform::FileLoadReport& report) {
  report = {};
  std::string content;
  if (!read_task_text(_saver, report, content)) return 0;
  ListLoad list;
  list.layout = &_layout;
  if (!report.damaged()) parse_task_text(content, list, report);
  if (report.damaged()) {
    // Kept beside it before any save can write over it; a file that cannot be
    // kept is never written by this process.
    const std::filesystem::path& file = _saver.file();
    if (!platform::keep_damaged_copy(file, report.kept_as, report.keep_error)) {
      _saver.hold("the task list " + platform::path_to_utf8(file) +
                  " is damaged and no copy of it could be kept (" + report.keep_error + "); it is not written over");
    }
    salvage_task_text(content, list, report);
  }
  std::string().swap(content);
  report.kept_as_is = list.odd.size();

  const std::int64_t stored_next = std::min(list.stored_next, MAX_TASK_ID + 1);
  int count = 0;
  std::vector<std::shared_ptr<DownloadTask>> clashing;
  {
    std::lock_guard lock(_lock);
    _completion_proofs.insert(_completion_proofs.end(), list.proofs_found.begin(), list.proofs_found.end());
    // Numbers for the tasks without one of their own, above every number in
    // use, in the file's order; past the last number (only an edited file
    // gets there), the smallest ones no task holds.
    std::int64_t next = std::max({_next_id, stored_next, list.highest + 1});
    std::int64_t free_below = 1;
    for (auto& [task, status, numbered] : list.loaded) {
      if (numbered) {
        // A task already in the table is newer than its record and may have
        // a worker: the record never replaces it.
        if (tasks.contains(task->task_id)) continue;
      } else if (next <= MAX_TASK_ID) {
        task = renumbered(next++, *task);
      } else {
        while (tasks.contains(free_below) || list.numbers_seen.contains(free_below)) ++free_below;
        list.numbers_seen.insert(free_below);
        task = renumbered(free_below, *task);
      }
      // Two tasks must never write one file: the first in the list keeps it,
      // and a later one that would write it (or one of its partial files)
      // waits, failed, until that task is gone.
      if (const auto holder = tasks.find_shared_name(task->_output_key)) {
        status = TaskStatus::failed;
        task->_name_clash = true;
        task->error = {.kind = ErrorKind::same_output, .size = holder->task_id, .detail = task->save_path};
        clashing.push_back(task);
      }
      if (status == TaskStatus::paused) {
        // As pause_task leaves a task that had no worker yet.
        task->_pause_flag = true;
        task->_pause_event.clear();
      }
      _set_status_locked(*task, status);
      tasks.put(task);
      ++count;
    }
    _next_id = std::max(_next_id, next);
    _kept_entries.insert(_kept_entries.end(), std::make_move_iterator(list.odd.begin()),
                         std::make_move_iterator(list.odd.end()));
  }
  // Worded without the lock, as every failure is.
  for (const auto& task : clashing) {
    std::string text = utf8_prefix(printable_text(format_error(task->error)), ERROR_TEXT_LENGTH);
    std::lock_guard lock(_lock);
    task->error_msg = std::move(text);
  }
  return count;
}

}  // namespace quorvel
