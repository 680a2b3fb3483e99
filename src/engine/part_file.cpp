#include "engine/part_file.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace quorvel {

using json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t MOST_RECORD_BYTES = 16 << 20;

std::filesystem::path with_suffix(const std::filesystem::path& output, const char* suffix) {
  std::filesystem::path p = output;
  p += platform::path_from_utf8(suffix);
  return p;
}

template <typename T>
void take(const json& doc, const char* key, T& out) {
  const auto it = doc.find(key);
  if (it == doc.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else {
    if (it->is_number_integer()) out = it->get<T>();
  }
}

// Ranges exactly as written: ascending, apart, not empty, within the file's
// total (when known). Anything else is not a record of ours.
bool read_ranges(const json& list, std::int64_t total, ByteRanges& out) {
  if (!list.is_array()) return false;
  out.reserve(list.size());
  std::int64_t at = 0;
  for (const auto& r : list) {
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer()) return false;
    const auto from = r[0].get<std::int64_t>();
    const auto to = r[1].get<std::int64_t>();
    if (from < at || to <= from || (total > 0 && to > total) || (!out.empty() && from == at)) return false;
    out.emplace_back(from, to);
    at = to;
  }
  return true;
}

}  // namespace

std::int64_t add_range(ByteRanges& ranges, std::int64_t from, std::int64_t to) {
  if (to <= from) return 0;
  // The first range that ends at or after `from` is the first that touches it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), from,
                             [](const auto& r, std::int64_t at) { return r.second < at; });
  if (it == ranges.end() || it->first > to) {
    ranges.insert(it, {from, to});
    return to - from;
  }
  // Bytes arrive mostly at the end of a range: it grows in place, and only the
  // ranges the new bytes reach are merged into it.
  std::int64_t covered = 0;
  std::int64_t end = to;
  auto last = it;
  for (; last != ranges.end() && last->first <= to; ++last) {
    covered += std::max<std::int64_t>(0, std::min(to, last->second) - std::max(from, last->first));
    end = std::max(end, last->second);
  }
  it->first = std::min(it->first, from);
  it->second = end;
  ranges.erase(std::next(it), last);
  return (to - from) - covered;
}

std::int64_t range_bytes(const ByteRanges& ranges) {
  std::int64_t n = 0;
  for (const auto& [from, to] : ranges) n += to - from;
  return n;
}

std::int64_t range_prefix(const ByteRanges& ranges) {
  return !ranges.empty() && ranges.front().first == 0 ? ranges.front().second : 0;
}

std::filesystem::path part_path_for(const std::filesystem::path& output) { return with_suffix(output, ".part"); }
std::filesystem::path state_path_for(const std::filesystem::path& output) {
  return with_suffix(output, ".part.json");
}
std::filesystem::path restart_path_for(const std::filesystem::path& output) {
  return with_suffix(output, ".part.new");
}

bool read_part_state(const std::filesystem::path& path, PartState& state) {
  // A record is a few hundred bytes, a few kilobytes with its ranges; a much
  // larger file is not one of ours.
  const auto info = platform::file_info(path);
  if (info.kind != platform::FileKind::regular || info.size > MOST_RECORD_BYTES) return false;
  std::string text;
  if (!platform::read_file(path, text)) return false;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object() || !doc.contains("url")) return false;
    PartState s;
    take(doc, "url", s.url);
    take(doc, "total_size", s.total_size);
    take(doc, "etag", s.etag);
    take(doc, "last_modified", s.last_modified);
    take(doc, "expected_sha256", s.expected_sha256);
    take(doc, "expected_size", s.expected_size);
    take(doc, "complete", s.complete);
    take(doc, "complete_size", s.complete_size);
    if (s.total_size < 0) s.total_size = 0;
    if (const auto it = doc.find("ranges"); it != doc.end()) {
      // A record of pieces that cannot be read, or that claims more than the
      // file can hold, says nothing is good, never more than is: a wrong claim
      // would stitch unknown bytes (or the holes of a sparse file) into it.
      s.ranged = true;
      if (!read_ranges(*it, s.total_size, s.ranges)) s.ranges.clear();
    }
    state = std::move(s);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool write_part_state(const std::filesystem::path& path, const PartState& s, bool flushed) {
  json doc = json::object();
  doc["url"] = s.url;
  doc["total_size"] = s.total_size;
  doc["etag"] = s.etag;
  doc["last_modified"] = s.last_modified;
  doc["expected_sha256"] = s.expected_sha256;
  doc["expected_size"] = s.expected_size;
  if (s.ranged) {
    json ranges = json::array();
    for (const auto& [from, to] : s.ranges) ranges.push_back(json::array({from, to}));
    doc["ranges"] = std::move(ranges);
  }
  doc["complete"] = s.complete;
  doc["complete_size"] = s.complete_size;
  const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (flushed) return platform::replace_file_atomically(path, text);
  std::string ignored;
  return platform::replace_file_unflushed(path, text, ignored);
}

Finisher::~Finisher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Finisher::add(Item item) {
  bool wake = true;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
    if (!thread_.joinable()) thread_ = std::thread([this] { _run(); });
    wake = !gathering_;
  }
  // A batch being gathered waits out its time, unless nothing more is to come.
  if (!wake && more_coming && !more_coming()) {
    std::lock_guard lock(mutex_);
    last_came_ = true;
    wake = true;
  }
  if (wake) cv_.notify_all();
}

void Finisher::_run() {
  std::vector<Item> renamed;  // under their final names, waiting for a flush of their folders
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty() || !renamed.empty(); });
    if (queue_.empty() && renamed.empty()) return;
    _gather(lock);
    std::vector<Item> batch;
    batch.swap(queue_);
    lock.unlock();
    _finish(batch, renamed);
    lock.lock();
  }
}

void Finisher::_gather(std::unique_lock<std::mutex>& lock) {
  if (!more_coming) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(GATHER_SECONDS);
  gathering_ = true;
  last_came_ = false;
  // Asked without the lock: the manager takes its own. From here on add()
  // says when nothing more is to come.
  lock.unlock();
  const bool more = more_coming();
  lock.lock();
  if (more) cv_.wait_until(lock, until, [&] { return stop_ || last_came_; });
  gathering_ = false;
}

void Finisher::_fail(Item& item, const std::string& error) {
  // Not complete after all: a later run goes on from the partial file (unless
  // the task was removed meanwhile, its files with it).
  if (keep_records_ && platform::file_info(item.part).kind != platform::FileKind::missing) {
    item.state.complete = false;
    write_part_state(item.record, item.state);
  }
  item.done(error);
}

void Finisher::_finish(std::vector<Item>& batch, std::vector<Item>& renamed) {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
  const auto add_folder = [&folders](const std::filesystem::path& file) {
    auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  for (auto it = batch.begin(); it != batch.end();) {
    // The record says complete before the rename, so that a run after a crash
    // in between knows the final name for ours.
    if (keep_records_ && !write_part_state(it->record, it->state, false)) {
      it->state.complete = false;
      it->done("无法写入下载记录: " + platform::path_to_utf8(it->record));
      it = batch.erase(it);
      continue;
    }
    if (!it->flushed) files.push_back(it->part);
    if (keep_records_) files.push_back(it->record);
    add_folder(it->part);
    ++it;
  }
  for (const auto& item : renamed) add_folder(item.final_path);

  std::string error;
  if (!platform::flush_files(files, folders, error)) {
    // One of them failed: find which, file by file.
    for (auto it = batch.begin(); it != batch.end();) {
      std::string why;
      if ((it->flushed || platform::flush_files({it->part}, {}, why)) &&
          (!keep_records_ || platform::flush_files({it->record}, {}, why))) {
        ++it;
        continue;
      }
      _fail(*it, why);
      it = batch.erase(it);
    }
    for (auto it = renamed.begin(); it != renamed.end();) {
      std::string why;
      if (platform::flush_files({}, {it->final_path.parent_path()}, why)) {
        ++it;
        continue;
      }
      it->done(why);
      it = renamed.erase(it);
    }
  }
  for (auto& item : renamed) item.done({});
  renamed.clear();

  if (before_renames && !batch.empty()) before_renames();
  for (auto& item : batch) {
    if (!platform::rename_file(item.part, item.final_path, item.replace, error)) {
      _fail(item, error);
      continue;
    }
    renamed.push_back(std::move(item));
  }
}

}  // namespace quorvel
