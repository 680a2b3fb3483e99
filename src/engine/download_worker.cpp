// The download worker, the shared speed limit and the display formatters.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>
#include <system_error>
#include <thread>

#include "engine/download_manager.h"
#include "engine/sha256.h"
#include "platform/platform.h"

namespace quorvel {

namespace {

// Parses a non-negative decimal integer that fills the whole text.
bool parse_size(std::string_view text, std::int64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

std::string cut_error(const std::string& text) {
  return utf8_prefix(make_valid_utf8(text), DownloadManager::ERROR_TEXT_LENGTH);
}

// A header value without surrounding quotes and a weak-validator prefix.
std::string bare_value(std::string value) {
  if (value.starts_with("W/") || value.starts_with("w/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

bool is_sha256_hex(const std::string& value) {
  if (value.size() != 64) return false;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string to_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr const char* SIZE_MISMATCH = "校验失败: 文件大小不符";
constexpr const char* HASH_MISMATCH = "校验失败: SHA-256 不符";

}  // namespace

// What the server says the file must be, and the running hash of the file as it
// grows. Lives for one worker run, across its attempts, so a resumed attempt
// that starts where the hash stands goes on without reading the file again.
struct DownloadManager::Integrity {
  std::optional<std::string> expected_sha256;
  std::optional<std::int64_t> expected_size;
  Sha256 hash;
  std::int64_t hashed = -1;  // bytes of the file covered by `hash`; -1: none

  // Reads the hub's "X-Linked-Etag" / "X-Linked-Size" from every response of the
  // redirect chain. Anything but 64 hex digits is not a SHA-256 (small files carry
  // a git object id in "ETag", which is ignored).
  void read(const net::HttpResponseHead& head) {
    std::vector<const net::HttpHeaders*> chain;
    for (const auto& h : head.redirects) chain.push_back(&h);
    chain.push_back(&head.headers);
    for (const auto* headers : chain) {
      if (auto etag = headers->get("x-linked-etag")) {
        const std::string value = bare_value(*etag);
        if (is_sha256_hex(value)) expected_sha256 = to_lower(value);
      }
      if (auto size = headers->get("x-linked-size")) {
        std::int64_t n = 0;
        if (parse_size(bare_value(*size), n)) expected_size = n;
      }
    }
  }
  bool hashing() const { return expected_sha256.has_value() && Sha256::available() && hashed >= 0; }

  // Brings the hash to cover exactly the first `offset` bytes of `path`.
  bool prepare(const std::filesystem::path& path, std::int64_t offset, std::string& error) {
    if (!expected_sha256 || !Sha256::available()) return true;
    if (hashed == offset) return true;
    hash.reset();
    hashed = 0;
    if (offset == 0) return true;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (hashed < offset && in) {
      const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(offset - hashed, buf.size()));
      in.read(buf.data(), want);
      const auto got = in.gcount();
      if (got <= 0) break;
      hash.update(buf.data(), static_cast<std::size_t>(got));
      hashed += got;
    }
    if (hashed != offset) {
      hashed = -1;
      error = "无法读取已下载的部分: " + platform::path_to_utf8(path);
      return false;
    }
    return true;
  }
};

// One HTTP attempt of a worker: receives the head and the body, writes the file.
struct DownloadManager::Attempt : net::HttpReceiver {
  enum class Stop { none, cancelled, http_status, local_error, already_whole };

  DownloadManager& manager;
  DownloadTask& task;
  Integrity& integrity;
  std::int64_t requested_offset = 0;
  platform::OutputFile file;
  Stop stop = Stop::none;
  int http_status = 0;
  std::string error;
  bool held = false;  // the user's pause held this attempt at least once
  double last_update_time = 0.0;
  std::int64_t last_update_size = 0;

  Attempt(DownloadManager& m, DownloadTask& t, Integrity& i) : manager(m), task(t), integrity(i) {}

  bool fail_local(std::string text) {
    stop = Stop::local_error;
    error = std::move(text);
    return false;
  }

  bool on_head(const net::HttpResponseHead& head) override {
    using Mode = platform::OutputFile::Mode;
    Mode mode = Mode::truncate;
    integrity.read(head);
    if (head.status == 200) {
      std::int64_t total = 0;
      if (auto length = head.headers.get("content-length")) {
        if (!parse_size(*length, total)) return fail_local("无效的 Content-Length: " + *length);
      }
      task.total_size = total;
      task.downloaded_size = 0;
      task.progress = 0.0;
    } else if (head.status == 206) {
      const auto range = head.headers.get("content-range");
      if (range && !range->empty()) {
        const auto slash = range->rfind('/');
        std::int64_t total = 0;
        if (slash == std::string::npos || !parse_size(std::string_view(*range).substr(slash + 1), total)) {
          return fail_local("无效的 Content-Range: " + *range);
        }
        // "bytes START-END/TOTAL": appending anything but our offset would
        // stitch the wrong bytes into the file.
        std::string_view spec(*range);
        if (spec.starts_with("bytes ")) spec.remove_prefix(6);
        const auto dash = spec.find('-');
        std::int64_t start = -1;
        if (dash == std::string_view::npos || !parse_size(spec.substr(0, dash), start) || start != requested_offset) {
          return fail_local("服务器返回的数据范围与请求不符 (请求自 " + std::to_string(requested_offset) +
                            " 字节, 收到 " + *range + ")");
        }
        task.total_size = total;
      }
      mode = Mode::append;
    } else if (head.status == 416 && requested_offset > 0 && whole_at_offset(head)) {
      // The partial file already holds the whole file, as the server's own
      // "bytes */SIZE" says (a run ended before its last save). Reporting that
      // as a failure would invite "download again" to throw the file away.
      task.total_size = requested_offset;
      stop = Stop::already_whole;
      return false;
    } else {
      stop = Stop::http_status;
      http_status = head.status;
      return false;
    }
    std::string prepare_error;
    if (!integrity.prepare(task.output_path(), mode == Mode::append ? requested_offset : 0, prepare_error)) {
      return fail_local(prepare_error);
    }
    std::string open_error;
    if (!file.open(task.output_path(), mode, open_error)) return fail_local(open_error);
    last_update_time = manager._now();
    last_update_size = task.downloaded_size;
    return true;
  }

  bool whole_at_offset(const net::HttpResponseHead& head) const {
    const auto range = head.headers.get("content-range");
    if (!range) return false;
    std::string_view spec(*range);
    if (!spec.starts_with("bytes */")) return false;
    std::int64_t size = 0;
    return parse_size(spec.substr(8), size) && size == requested_offset;
  }

  // Waits while the task may not transfer. False when the task was cancelled.
  bool gate() {
    for (;;) {
      if (task._cancel_flag) {
        stop = Stop::cancelled;
        return false;
      }
      if (task._pause_event.is_set()) return true;
      held = true;
      task._pause_event.wait();
      // Do not count the held time as slow transfer.
      last_update_time = manager._now();
      last_update_size = task.downloaded_size;
    }
  }

  bool on_body(const char* data, std::size_t size) override {
    while (size > 0) {
      const std::size_t n = std::min(size, CHUNK_SIZE);
      if (!gate()) return false;
      std::string write_error;
      if (!file.write(data, n, write_error)) return fail_local(write_error);
      if (integrity.hashing()) {
        integrity.hash.update(data, n);
        integrity.hashed += static_cast<std::int64_t>(n);
      }
      const std::int64_t done = task.downloaded_size.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
      const std::int64_t total = task.total_size;
      if (total > 0) task.progress = std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0);
      manager._throttle(n);
      const double now = manager._now();
      if (now - last_update_time >= UPDATE_INTERVAL) {
        const double speed = static_cast<double>(done - last_update_size) / (now - last_update_time);
        task.speed = speed;
        {
          std::lock_guard lock(manager._lock);
          task.speed_text = _format_speed(speed);
          task.eta_text = _calc_eta(speed, total, done);
        }
        last_update_time = now;
        last_update_size = done;
        manager.notify_observers();
      }
      data += n;
      size -= n;
    }
    return true;
  }

  bool keep_going() override { return !task._cancel_flag; }
};

void DownloadManager::_download_worker(std::shared_ptr<DownloadTask> task) {
  try {
    _run_worker(task);
  } catch (const std::exception& e) {
    _end(*task, TaskStatus::failed, e.what());
  } catch (...) {
    _end(*task, TaskStatus::failed, "未知错误");
  }
  // Notify under the lock: once the count reaches zero the destructor may
  // destroy the condition variable.
  std::lock_guard lock(_workers_lock);
  --_live_workers;
  _workers_cv.notify_all();
}

void DownloadManager::_run_worker(const std::shared_ptr<DownloadTask>& task) {
  // start_task has already marked the task downloading.
  if (!_shutting_down) notify_observers();

  std::optional<std::string> last_error;
  bool folder_ok = true;
  if (!task->save_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(platform::path_from_utf8(task->save_dir), ec);
    if (ec) {
      last_error = ec.message() + ": " + task->save_dir;
      folder_ok = false;
    }
  }

  Integrity integrity;
  int attempt = 1;
  int uncounted = 0;  // attempts cut short by the user, which do not use up a retry
  while (folder_ok && attempt <= MAX_RETRIES) {
    if (task->_cancel_flag && _end_cancelled(*task)) return;

    Attempt a(*this, *task, integrity);
    std::error_code ec;
    const auto path = task->output_path();
    if (std::filesystem::exists(path, ec)) {
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec) task->downloaded_size = static_cast<std::int64_t>(size);
      a.requested_offset = task->downloaded_size;
    }
    net::HttpRequest request;
    request.url = task->url;
    request.connect_timeout = _timeouts.connect;
    request.read_timeout = _timeouts.read;
    if (a.requested_offset > 0) {
      request.range = "bytes=" + std::to_string(a.requested_offset) + "-";
    }

    const net::TransferResult result = _transport->get(request, a);
    std::string close_error;
    const bool closed = a.file.close(close_error);

    if (a.stop == Attempt::Stop::http_status) {
      _end(*task, TaskStatus::failed, "HTTP " + std::to_string(a.http_status));
      return;
    }
    if (a.stop == Attempt::Stop::local_error) {
      last_error = a.error;
      break;
    }
    if (a.stop == Attempt::Stop::cancelled ||
        (result.kind == net::TransferResult::Kind::aborted && a.stop != Attempt::Stop::already_whole)) {
      if (task->_cancel_flag && _end_cancelled(*task)) return;
      // Started again while the cancel was on its way: go on from the file.
      if (++uncounted < 1000) continue;
      last_error = "传输被中止";
      break;
    }
    if (a.stop == Attempt::Stop::already_whole) {
      std::string prepare_error;
      if (!integrity.prepare(path, a.requested_offset, prepare_error)) {
        last_error = prepare_error;
        break;
      }
    }
    if (result.kind == net::TransferResult::Kind::ok || a.stop == Attempt::Stop::already_whole) {
      if (!closed) {
        last_error = close_error;
        break;
      }
      // A file that is not what the server published never shows as completed;
      // it stays on disk for inspection.
      std::string verified;
      if (integrity.expected_size || integrity.expected_sha256) {
        std::error_code size_ec;
        const auto size = std::filesystem::file_size(path, size_ec);
        if (integrity.expected_size && (size_ec || static_cast<std::int64_t>(size) != *integrity.expected_size)) {
          _end(*task, TaskStatus::failed, SIZE_MISMATCH);
          return;
        }
        if (integrity.hashing() && !size_ec && integrity.hashed == static_cast<std::int64_t>(size)) {
          verified = integrity.hash.hex();
          if (verified != *integrity.expected_sha256) {
            _end(*task, TaskStatus::failed, HASH_MISMATCH);
            return;
          }
        }
      }
      {
        std::lock_guard lock(_lock);
        task->progress = 100.0;
        task->speed = 0.0;
        task->speed_text.clear();
        task->eta_text.clear();
        task->error_msg.clear();
        task->verified_sha256 = verified;
        task->_thread = false;
        _set_status_locked(*task, TaskStatus::completed);
      }
      _finished();
      return;
    }
    last_error = result.error.empty() ? std::string("未知错误") : result.error;
    if (result.kind != net::TransferResult::Kind::transient) break;
    // A connection the server dropped while the user held the task is not the
    // link's fault: reconnect at once and resume from the file.
    if (a.held && ++uncounted < 1000) continue;
    if (attempt < MAX_RETRIES && !task->_cancel_flag) {
      {
        std::lock_guard lock(_lock);
        task->error_msg = "重试中 (" + std::to_string(attempt) + "/" + std::to_string(MAX_RETRIES) + ")...";
      }
      notify_observers();
      _backoff_sleep(std::pow(2.0, attempt), task->_cancel_flag);
    }
    ++attempt;
  }
  if (task->_cancel_flag && _end_cancelled(*task)) return;
  _end(*task, TaskStatus::failed, last_error.value_or("未知错误"));
}

bool DownloadManager::_end_cancelled(DownloadTask& task) {
  {
    std::lock_guard lock(_lock);
    if (!task._cancel_flag) return false;  // started again meanwhile: go on
    task.speed = 0.0;
    task._thread = false;
    _set_status_locked(task, TaskStatus::cancelled);
  }
  if (!_shutting_down) {
    notify_observers();
    if (on_task_finished) on_task_finished();
  }
  return true;
}

void DownloadManager::_end(DownloadTask& task, TaskStatus status, const std::string& error) {
  {
    std::lock_guard lock(_lock);
    // The status goes last: a reader that sees the final status through the
    // atomic also sees the fields written before it.
    task.speed = 0.0;
    task.error_msg = cut_error(error.empty() ? std::string("未知错误") : error);
    task._thread = false;
    _set_status_locked(task, status);
  }
  _finished();
}

void DownloadManager::_finished() {
  if (_shutting_down) return;
  notify_observers();
  if (on_task_finished) on_task_finished();
  start_next_pending_task();
}

void DownloadManager::_throttle(std::size_t byte_count) {
  const std::int64_t limit = settings.speed_limit.load();
  if (limit <= 0) return;
  const double allowance = static_cast<double>(limit) * 1024.0;
  std::lock_guard lock(_throttle_lock);
  const double now = _now();
  const double elapsed = now - _global_window_start;
  if (elapsed >= RATE_WINDOW) {
    _global_window_start = now;
    _global_bytes = static_cast<std::int64_t>(byte_count);
    return;
  }
  _global_bytes += static_cast<std::int64_t>(byte_count);
  if (static_cast<double>(_global_bytes) >= allowance) {
    const double rest = RATE_WINDOW - elapsed;
    if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
    _global_window_start = _now();
    _global_bytes = 0;
  }
}

std::string DownloadManager::_format_speed(double speed) {
  char buf[64];
  if (!std::isfinite(speed)) speed = 0.0;
  if (speed < 1024) {
    std::snprintf(buf, sizeof buf, "%.1f B/s", speed);
  } else if (speed < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB/s", speed / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", speed / 1048576);
  }
  return buf;
}

std::string DownloadManager::_format_eta(double seconds) {
  if (!(seconds > 0)) return {};  // also NaN
  if (seconds < 60) return std::to_string(static_cast<long long>(seconds)) + "秒";
  if (seconds < 3600) {
    const auto s = static_cast<long long>(seconds);
    return std::to_string(s / 60) + "分" + std::to_string(s % 60) + "秒";
  }
  // Beyond any real download; keeps the conversion below defined.
  const double capped = std::min(seconds, 1e15);
  const auto s = static_cast<long long>(capped);
  return std::to_string(s / 3600) + "时" + std::to_string((s % 3600) / 60) + "分";
}

std::string DownloadManager::_calc_eta(double speed, std::int64_t total_size, std::int64_t downloaded_size) {
  if (!(speed > 0) || total_size <= 0) return {};
  const std::int64_t remaining = total_size - downloaded_size;
  if (remaining <= 0) return {};
  return _format_eta(static_cast<double>(remaining) / speed);
}

std::string DownloadManager::_calc_eta(const DownloadTask& task) {
  return _calc_eta(task.speed, task.total_size, task.downloaded_size);
}

std::string DownloadManager::_calc_total_eta() const {
  double speed_sum = 0.0;
  double remaining_sum = 0.0;
  {
    std::lock_guard lock(_lock);
    for (const auto& task : tasks) {
      const std::int64_t total = task->total_size;
      if (task->status != TaskStatus::downloading || total <= 0) continue;
      speed_sum += task->speed;
      const std::int64_t remaining = total - task->downloaded_size;
      if (remaining > 0) remaining_sum += static_cast<double>(remaining);
    }
  }
  if (speed_sum <= 0 || remaining_sum <= 0) return {};
  return _format_eta(remaining_sum / speed_sum);
}

}  // namespace quorvel
