// The task file: the list of tasks kept across restarts.

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/download_manager.h"
#include "engine/part_file.h"
#include "platform/platform.h"

namespace quorvel {

using json = nlohmann::ordered_json;

namespace {

struct SavedTask {
  std::int64_t task_id;
  std::string url;
  std::string save_dir;
  std::string save_path;
  TaskStatus status;
  double progress;
  std::int64_t total_size;
  std::int64_t downloaded_size;
  std::string error_msg;
};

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

}  // namespace

void DownloadManager::save_tasks(bool final) {
  // One save at a time, and none after the final one. Never taken under _lock.
  std::lock_guard save_guard(_save_lock);
  if (_saves_closed) return;
  if (final) _saves_closed = true;

  // Copy under the manager lock; look at files and format after releasing it, so
  // workers and the interface are held up as briefly as possible.
  std::vector<SavedTask> rows;
  std::vector<std::filesystem::path> proofs;
  std::int64_t next_id = 1;
  {
    std::lock_guard lock(_lock);
    next_id = _next_id;
    proofs = _completion_proofs;
    rows.reserve(tasks.size());
    for (const auto& t : tasks) {
      TaskStatus status = t->status;
      if (status == TaskStatus::cancelled) continue;
      if (status == TaskStatus::downloading || status == TaskStatus::paused) status = TaskStatus::waiting;
      rows.push_back({t->task_id, t->url, t->save_dir, t->save_path, status, t->progress, t->total_size, t->downloaded_size,
                      status == TaskStatus::failed ? t->error_msg : std::string()});
    }
  }

  json list = json::array();
  for (auto& row : rows) {
    if (row.total_size > 0 && row.status != TaskStatus::completed) {
      row.downloaded_size = std::max(row.downloaded_size, file_size_or(part_path_for(platform::path_from_utf8(row.save_path)), row.downloaded_size));
    }
    json obj = json::object();
    obj["task_id"] = row.task_id;
    obj["url"] = row.url;
    obj["save_dir"] = row.save_dir;
    obj["status"] = status_word(row.status);
    obj["progress"] = std::min(row.progress, 100.0);
    obj["total_size"] = row.total_size;
    obj["downloaded_size"] = row.downloaded_size;
    obj["error_msg"] = row.error_msg;
    list.push_back(std::move(obj));
  }
  json doc = json::object();
  doc["next_id"] = next_id;
  doc["tasks"] = std::move(list);
  // Texts are valid UTF-8 already; replacing keeps a save from ever throwing.
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (!platform::replace_file_atomically(_tasks_file, text)) return;
  // The file now says these tasks are completed; the records that proved their
  // files ours in the meantime are no longer needed.
  for (const auto& proof : proofs) platform::remove_file(proof);
  std::lock_guard lock(_lock);
  std::erase_if(_completion_proofs, [&](const std::filesystem::path& p) {
    return std::find(proofs.begin(), proofs.end(), p) != proofs.end();
  });
}

int DownloadManager::load_tasks() {
  std::string content;
  if (!platform::read_file(_tasks_file, content)) return 0;
  json doc;
  try {
    doc = json::parse(content);
  } catch (const std::exception&) {
    return 0;
  }
  if (!doc.is_object()) return 0;

  const std::int64_t stored_next =
      std::min(member_or<std::int64_t>(doc, "next_id", 1, get_int64), MAX_TASK_ID + 1);
  std::int64_t highest = 0;
  int count = 0;

  const auto list = doc.find("tasks");
  if (list != doc.end() && list->is_array()) {
    for (const auto& obj : *list) {
      if (!obj.is_object()) continue;
      std::int64_t id = 0;
      const auto id_it = obj.find("task_id");
      const auto url_it = obj.find("url");
      const auto dir_it = obj.find("save_dir");
      if (id_it == obj.end() || !get_int64(*id_it, id) || id < 1 || id > MAX_TASK_ID) continue;
      if (url_it == obj.end() || !url_it->is_string()) continue;
      if (dir_it == obj.end() || !dir_it->is_string()) continue;

      TaskStatus status = TaskStatus::waiting;
      if (const auto s = obj.find("status"); s != obj.end() && s->is_string()) {
        if (!parse_status_word(s->get_ref<const std::string&>(), status)) status = TaskStatus::waiting;
      }
      // Never written by this program; a task cannot be running at start-up.
      if (status == TaskStatus::downloading || status == TaskStatus::paused) status = TaskStatus::waiting;

      auto task = std::make_shared<DownloadTask>(id, url_it->get<std::string>(), dir_it->get<std::string>());
      const auto output = task->output_path();
      const auto final_info = platform::file_info(output);
      const bool exists = final_info.kind == platform::FileKind::regular;
      // A run that finished, verified and moved the file but ended before the
      // task file said so left its record behind as proof.
      PartState state;
      const bool proven = read_part_state(task->state_path(), state) && state.url == task->url && state.complete &&
                          exists && final_info.size == state.complete_size;
      if (proven) status = TaskStatus::completed;
      if (status == TaskStatus::completed && !exists) continue;

      double progress = member_or<double>(obj, "progress", 0.0, [](const json& v, double& out) {
        if (!v.is_number()) return false;
        out = v.get<double>();
        return std::isfinite(out);
      });
      progress = std::clamp(progress, 0.0, 100.0);
      std::int64_t total = std::max<std::int64_t>(0, member_or<std::int64_t>(obj, "total_size", 0, get_int64));
      std::int64_t downloaded =
          std::max<std::int64_t>(0, member_or<std::int64_t>(obj, "downloaded_size", 0, get_int64));
      std::string error = member_or<std::string>(obj, "error_msg", "", [](const json& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
      });

      // Only this program's own verification completes a task: a file of the
      // right size proves nothing (it may have failed its check, or be another
      // version), so nothing here turns an unfinished task into a completed one.
      const auto part = task->part_path();
      if (status == TaskStatus::completed) {
        if (proven) {
          progress = 100.0;
          total = state.complete_size;
          downloaded = state.complete_size;
        }
      } else if (platform::file_info(part).kind != platform::FileKind::missing) {
        downloaded = std::max(downloaded, file_size_or(part, downloaded));
      } else if (exists && downloaded > 0 && !state.complete) {
        // Written before partial files had a name of their own.
        task->_legacy_partial = true;
        downloaded = std::max(downloaded, final_info.size);
      }
      task->status = status;
      task->progress = progress;
      task->total_size = total;
      task->downloaded_size = downloaded;
      task->error_msg = std::move(error);
      {
        std::lock_guard lock(_lock);
        if (proven) _completion_proofs.push_back(task->state_path());
        tasks.put(std::move(task));
      }
      highest = std::max(highest, id);
      ++count;
    }
  }

  std::lock_guard lock(_lock);
  _next_id = std::max(_next_id, stored_next);
  // A number below a loaded task would be given out twice.
  if (highest < std::numeric_limits<std::int64_t>::max()) _next_id = std::max(_next_id, highest + 1);
  return count;
}

}  // namespace quorvel
