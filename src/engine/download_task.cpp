#include <chrono>
#include "engine/download_task.h"

#include <array>
#include <cctype>
#include <utility>

#include "engine/part_file.h"
#include "engine/percent.h"
#include "platform/platform.h"

namespace quorvel {
namespace {

// File systems allow 255 bytes; the rest leaves room for the partial file's
// suffixes (".part.json").
constexpr std::size_t MAX_NAME_BYTES = 245;
constexpr const char* FALLBACK_NAME = "model_file";

// Path component of a link: after "scheme://authority", up to "?" or "#".
std::string_view path_component(std::string_view link) {
  std::size_t start = 0;
  if (const auto sep = link.find("://"); sep != std::string_view::npos) {
    start = link.find_first_of("/?#", sep + 3);
    if (start == std::string_view::npos) return {};
  }
  const auto end = link.find_first_of("?#", start);
  return link.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool is_reserved_device_name(std::string_view name) {
  // The part before the first dot, with trailing spaces ignored, decides.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The consoles' input and output and the old clock device are devices too.
  static constexpr std::array<std::string_view, 7> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (auto r : plain) {
    if (base == r) return true;
  }
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

// Cuts `name` to MAX_NAME_BYTES at a character boundary, keeping a short extension.
std::string shorten(const std::string& name) {
  if (name.size() <= MAX_NAME_BYTES) return name;
  std::string ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 32) {
    ext = name.substr(dot);
  }
  std::string stem = name.substr(0, name.size() - ext.size());
  std::size_t keep = MAX_NAME_BYTES - ext.size();
  // Step back to the start of a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + ext;
}

std::string make_safe(std::string name, bool windows) {
  for (char& c : name) {
    if (is_control_byte(c)) c = '_';
    if (windows && std::string_view("<>:\"|?*\\/").find(c) != std::string_view::npos) c = '_';
  }
  if (windows) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  }
  if (name.empty() || name == "." || name == "..") return FALLBACK_NAME;
  if (windows && is_reserved_device_name(name)) name = "_" + name;
  name = shorten(name);
  // The cut may end on a dot or a space, which Windows would drop from the name.
  if (windows) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  }
  return name.empty() ? FALLBACK_NAME : name;
}

// A name given for the output file: its separators never make it a path.
std::string given_name(std::string name) {
  for (char& c : name) {
    if (c == '/' || (platform::windows_paths && c == '\\')) c = '_';
  }
  return make_safe(std::move(name), platform::windows_paths);
}

}  // namespace

// save_path in a normal form. Windows file names ignore letter case, so there
// two names that differ only in case are one file (ASCII letters folded; the
// rare non-ASCII case pairs are left as they are).
std::string output_key(const std::string& save_path) {
  std::string key = platform::path_to_utf8(platform::path_from_utf8(save_path).lexically_normal());
  if (platform::windows_paths) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

const char* status_word(TaskStatus status) {
  switch (status) {
    case TaskStatus::waiting: return STATUS_WAITING;
    case TaskStatus::downloading: return STATUS_DOWNLOADING;
    case TaskStatus::paused: return STATUS_PAUSED;
    case TaskStatus::completed: return STATUS_COMPLETED;
    case TaskStatus::cancelled: return STATUS_CANCELLED;
    case TaskStatus::failed: return STATUS_FAILED;
  }
  return STATUS_WAITING;
}

bool parse_status_word(std::string_view word, TaskStatus& status) {
  for (auto s : {TaskStatus::waiting, TaskStatus::downloading, TaskStatus::paused, TaskStatus::completed,
                 TaskStatus::cancelled, TaskStatus::failed}) {
    if (word == status_word(s)) {
      status = s;
      return true;
    }
  }
  return false;
}

void ManualResetEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
  if (wakers_) wakers_->wake_all();
}

void ManualResetEvent::clear() {
  {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  if (wakers_) wakers_->wake_all();
}

bool ManualResetEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void ManualResetEvent::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

bool ManualResetEvent::wait_for(double seconds) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

std::string safe_file_name(std::string name, PathStyle style) {
  return make_safe(std::move(name), style == PathStyle::windows || (style == PathStyle::native && platform::windows_paths));
}

std::string listed_file_name(const std::string& link) {
  const std::string_view path = path_component(link);
  const auto slash = path.rfind('/');
  return make_valid_utf8(percent_decode(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

std::string join_save_path(const std::string& save_dir, const std::string& filename) {
  if (save_dir.empty()) return filename;
  return platform::path_to_utf8(platform::path_from_utf8(save_dir) / platform::path_from_utf8(filename));
}

std::string DownloadTask::_extract_filename_raw(const std::string& link, PathStyle style) {
  const bool windows = style == PathStyle::windows || (style == PathStyle::native && platform::windows_paths);
  const std::string path = make_valid_utf8(percent_decode(path_component(link)));
  const auto last = path.find_last_of(windows ? "/\\" : "/");
  std::string name = last == std::string::npos ? path : path.substr(last + 1);
  if (name.empty() || name == "/") {
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  if (windows) {
    // A folder name taken from the path may still hold a backslash.
    if (const auto bs = name.find_last_of('\\'); bs != std::string::npos) name = name.substr(bs + 1);
  }
  return make_safe(std::move(name), windows);
}

DownloadTask::DownloadTask(std::int64_t id, std::string link, std::string dir, const std::string& name)
    : task_id(id),
      url(std::move(link)),
      save_dir(std::move(dir)),
      filename(name.empty() ? _extract_filename_raw(url) : given_name(name)),
      save_path(join_save_path(save_dir, filename)),
      _output_key(output_key(save_path)) {}

DownloadTask::DownloadTask(std::int64_t id, const DownloadTask& like)
    : task_id(id),
      url(like.url),
      save_dir(like.save_dir),
      filename(like.filename),
      save_path(like.save_path),
      _output_key(like._output_key),
      expected(like.expected),
      snapshot_paths(like.snapshot_paths) {}

std::filesystem::path DownloadTask::output_path() const { return platform::path_from_utf8(save_path); }
std::filesystem::path DownloadTask::part_path() const { return part_path_for(output_path()); }
std::filesystem::path DownloadTask::state_path() const { return state_path_for(output_path()); }

}  // namespace quorvel
