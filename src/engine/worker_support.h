#pragma once
// Internal to the engine, not for front ends; no header is installed.
// What the download worker's parts share: reading an answer's head and the
// task's files as one worker run sees them. Internal to the engine.

#ifndef QUORVEL_INTERNAL
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "engine/download_manager.h"
#include "engine/format.h"
#include "engine/hash_pipe.h"
#include "engine/part_file.h"
#include "engine/rate_limit.h"
#include "engine/sha256.h"
#include "net/http_transport.h"
#include "platform/platform.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace worker {


// A header value without HTTP's optional white space around it.
inline std::string_view trim(std::string_view text) { return quorvel::trim(text, HTTP_SPACE); }


// Parses a non-negative decimal integer that fills the whole text.
inline bool parse_size(std::string_view text, std::int64_t& out) {
  text = trim(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

inline std::string cut_error(const std::string& text) {
  return utf8_prefix(printable_text(text), DownloadManager::ERROR_TEXT_LENGTH);
}

// A header value without surrounding quotes and a weak-validator prefix.
inline std::string bare_value(std::string value) {
  if (value.starts_with("W/") || value.starts_with("w/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

inline bool is_sha256_hex(const std::string& value) {
  if (value.size() != 64) return false;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "bytes START-END/TOTAL", TOTAL may be "*" (unknown, total = -1).
struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t total = -1;
};

inline bool parse_content_range(std::string_view text, ContentRange& out) {
  text = trim(text);
  if (text.size() < 6 || !iequals(text.substr(0, 6), "bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  ContentRange r;
  if (!parse_size(text.substr(0, dash), r.start) || !parse_size(text.substr(dash + 1, slash - dash - 1), r.end)) {
    return false;
  }
  const auto total = trim(text.substr(slash + 1));
  if (total != "*" && !parse_size(total, r.total)) return false;
  if (r.end < r.start || (r.total >= 0 && r.end >= r.total)) return false;
  out = r;
  return true;
}

// "bytes */SIZE" of a 416 answer.
inline bool parse_unsatisfied_range(std::string_view text, std::int64_t& size) {
  text = trim(text);
  if (text.size() < 8 || !iequals(text.substr(0, 8), "bytes */")) return false;
  return parse_size(text.substr(8), size);
}

// What one answer says of the remote file, in the terms the partial file keeps.
// A validator with control characters could not be sent back in If-Range.
inline bool sendable(std::string_view value) {
  return !has_control_character(value);
}

inline bool is_weak_etag(std::string_view etag) { return etag.starts_with("W/") || etag.starts_with("w/"); }

inline PartState describe(const net::HttpHeaders& headers, std::int64_t total) {
  PartState s;
  // A weak ETag is kept too: it never goes into If-Range, but a different one
  // still shows another version.
  if (auto etag = headers.get("etag")) s.etag = std::string(trim(*etag));
  if (auto modified = headers.get("last-modified")) s.last_modified = std::string(trim(*modified));
  if (!sendable(s.etag)) s.etag.clear();
  if (!sendable(s.last_modified)) s.last_modified.clear();
  s.total_size = total;
  return s;
}

// What a range request sends in If-Range: a strong ETag, else Last-Modified.
inline std::string if_range_value(const PartState& s) {
  if (!s.etag.empty() && !is_weak_etag(s.etag)) return s.etag;
  return s.last_modified;
}

enum class Version { same, differs, unknown };

// Whether the answer `now` is for the same version of the file as `before`.
// Once the file has a validator, an answer is the same version only when it
// carries that validator unchanged: one without it (or with only another
// kind) is `unknown`, which is never taken for `same`.
inline Version compare_versions(const PartState& before, const PartState& now) {
  if (before.total_size > 0 && now.total_size > 0 && before.total_size != now.total_size) return Version::differs;
  if (!before.etag.empty() && !now.etag.empty()) return before.etag == now.etag ? Version::same : Version::differs;
  if (!before.last_modified.empty() && !now.last_modified.empty()) {
    return before.last_modified == now.last_modified ? Version::same : Version::differs;
  }
  if (before.has_validator()) return Version::unknown;
  if (before.total_size <= 0) return Version::same;  // nothing is known of it yet
  // The file came without validators: its size is all the server told, and
  // an answer must tell the same.
  return now.total_size > 0 ? Version::same : Version::unknown;
}

// A failure as the stored text and the details show it: printable, and not
// beyond a screenful (a server may quote anything).
inline std::string cut_detail(const std::string& text) { return utf8_prefix(printable_text(text), 1000); }

inline TaskError http_error(int code, std::int64_t size = 0) {
  return {.kind = ErrorKind::http_status, .code = code, .size = size};
}

inline TaskError described(ErrorKind kind, std::string detail) { return {.kind = kind, .detail = std::move(detail)}; }

// A failure of a file operation on this thread, which the engine has as the
// platform's text: named by what the system reported.
inline TaskError local_failure(std::string text) {
  ErrorKind kind = ErrorKind::file_error;
  switch (platform::take_file_fault()) {
    case platform::FileFault::disk_full: kind = ErrorKind::disk_full; break;
    case platform::FileFault::permission_denied: kind = ErrorKind::permission_denied; break;
    case platform::FileFault::read_only: kind = ErrorKind::read_only; break;
    case platform::FileFault::none:
    case platform::FileFault::other: break;
  }
  return described(kind, std::move(text));
}

inline TaskError local_failure(const std::error_code& ec, const std::string& path) {
  ErrorKind kind = ErrorKind::file_error;
  if (ec == std::errc::no_space_on_device) kind = ErrorKind::disk_full;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    kind = ErrorKind::permission_denied;
  }
  if (ec == std::errc::read_only_file_system) kind = ErrorKind::read_only;
  std::string reason;
  if (kind != ErrorKind::file_error) reason = format_error({.kind = kind}) + " (" + ec.message() + ")";
  return described(kind, (reason.empty() ? ec.message() : reason) + ": " + path);
}

// What the transport said of a failed transfer.
inline TaskError transfer_failure(const net::TransferResult& result) {
  if (result.failure.kind != ErrorKind::none) return result.failure;
  if (result.error.empty()) return {.kind = ErrorKind::unknown};
  return described(ErrorKind::other, result.error);
}

// Where a request from `from` ends (exclusive): nowhere (-1, an open range)
// when the rest is known to fit in `span` bytes, else `span` bytes on.
inline std::int64_t request_end(std::int64_t from, std::int64_t known_total, std::int64_t span) {
  return known_total > 0 && known_total - from <= span ? -1 : from + span;
}
inline std::string range_header(std::int64_t from, std::int64_t end) {
  return "bytes=" + std::to_string(from) + "-" + (end < 0 ? std::string() : std::to_string(end - 1));
}

// --- the rules every answer is held to, over one connection or several ---

// A busy server: waited out (its Retry-After, within rate_limit.h's bounds)
// and asked again, without using up a retry.
inline bool server_busy(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// An encoded body (gzip, br...) is not the file's bytes as published.
inline std::optional<TaskError> encoding_refused(const net::HttpHeaders& headers) {
  if (auto encoding = headers.get("content-encoding")) {
    const auto e = trim(*encoding);
    if (!e.empty() && !iequals(e, "identity")) {
      return described(ErrorKind::bad_answer,
                       "服务器返回了压缩编码的数据 (Content-Encoding: " + std::string(e) + ")，无法按原样保存");
    }
  }
  return std::nullopt;
}

// A 206 checked against the range asked, [from, asked_end) (asked_end -1: to
// the end): it names its bytes, starts where asked and carries exactly the
// bytes it names. `expect` is that count; `take` (-1: all) what to keep of a
// range that runs past the asked end, from a server that ignores it.
struct RangeAnswer {
  ContentRange range;
  std::int64_t expect = 0;
  std::int64_t take = -1;
};
inline std::optional<TaskError> check_range(const net::HttpHeaders& headers, std::int64_t from, std::int64_t asked_end,
                                            RangeAnswer& out) {
  const auto range = headers.get("content-range");
  if (!range || !parse_content_range(*range, out.range)) {
    return described(ErrorKind::bad_answer, "服务器的 206 响应没有有效的 Content-Range");
  }
  if (out.range.start != from) {
    const std::string asked = asked_end < 0 ? "自 " + std::to_string(from) + " 字节"
                                            : std::to_string(from) + "-" + std::to_string(asked_end - 1);
    return described(ErrorKind::bad_answer, "服务器返回的数据范围与请求不符 (请求 " + asked + ", 收到 " + *range + ")");
  }
  out.expect = out.range.end - out.range.start + 1;
  if (auto value = headers.get("content-length")) {
    std::int64_t length = -1;
    if (!parse_size(*value, length)) return described(ErrorKind::bad_answer, "无效的 Content-Length: " + *value);
    if (length != out.expect) return described(ErrorKind::bad_answer, "服务器响应的 Content-Length 与 Content-Range 不符");
  }
  out.take = asked_end > 0 && out.range.end >= asked_end ? asked_end - out.range.start : -1;
  return std::nullopt;
}

// A body longer than its head announced: none of it can be trusted.
inline TaskError more_than_declared() {
  return described(ErrorKind::bad_answer, "服务器发送的数据多于其声明的长度");
}

// An answer that does not say which version of the file it is cannot extend
// bytes of a known version.
inline TaskError version_unknown() {
  return described(ErrorKind::bad_answer, "服务器的应答缺少此文件的版本标识 (ETag 或 Last-Modified)，无法确认是同一版本");
}

// --- the decisions after an attempt, over one connection or several ---

// The retry decision of one connection: a failed attempt is tried again
// after 2, then 4 seconds; MAX_RETRIES failures in a row with no byte kept
// between them end the download. An attempt that kept bytes counts as the
// first failure of a new row, so a flaky link that makes progress never runs
// out of retries while a dead one fails within seconds.
class Retries {
 public:
  // After a failed attempt: the seconds to wait before the next one, or none
  // when the download fails.
  std::optional<double> after_failure(bool kept_bytes) {
    failures_ = kept_bytes ? 1 : failures_ + 1;
    if (failures_ >= DownloadManager::MAX_RETRIES) return std::nullopt;
    return std::pow(2.0, failures_);
  }
  // The failures in the current row, as the retry note shows them.
  int failures() const { return failures_; }
  void reset() { failures_ = 0; }

 private:
  int failures_ = 0;
};

// The speed a download shows: bytes per second over the last SPEED_WINDOW
// seconds, so the speed and the remaining time do not jump with every
// second's luck; never above the limit, which no download passes over a
// whole window.
class SpeedWindow {
 public:
  // Measures afresh from `bytes` at `now` (a start, the end of a pause).
  void restart(double now, std::int64_t bytes) {
    samples_.clear();
    samples_.emplace_back(now, bytes);
  }
  // `bytes` received by `now`; `limit_kib` the speed limit (0: none).
  double update(double now, std::int64_t bytes, std::int64_t limit_kib) {
    if (samples_.empty()) samples_.emplace_back(now, bytes);
    samples_.emplace_back(now, bytes);
    while (samples_.size() > 2 && now - samples_[1].first >= DownloadManager::SPEED_WINDOW) samples_.pop_front();
    const auto& [since, from] = samples_.front();
    double speed = now > since ? static_cast<double>(bytes - from) / (now - since) : 0.0;
    if (limit_kib > 0) speed = std::min(speed, static_cast<double>(limit_kib) * 1024.0);
    return speed;
  }

 private:
  std::deque<std::pair<double, std::int64_t>> samples_;  // (time, bytes)
};

// A busy server (429, 502, 503, 504) is waited out without using up a retry,
// within the bounds of rate_limit.h (server_wait() reads what it asks for).
// An answer for another version of the file than the kept bytes starts the file
// over, once in a run, over one connection or several; a second change within
// the run fails the task (changed_again()).
inline constexpr int MOST_RESTARTS = 1;
inline TaskError changed_again() {
  return described(ErrorKind::file_changed,
                   "服务器上的文件在本次下载中再次发生了变化，已停止，以免混入不同版本的数据。请稍后使用“重新下载”");
}
// Answers that bring nothing new (an empty range) in a row before the task fails.
inline constexpr int MOST_EMPTY_ANSWERS = 3;

// A download uses several connections only when at least this much is left,
// and each of them starts with a piece of at least half of it.
inline constexpr std::int64_t SEVERAL_CONNECTIONS_FROM = 8 << 20;

// A file of at most this size gets its record only when it is whole: flushing a
// record before its first byte would cost more than fetching it again. A later
// run fetches such a file afresh rather than trust a partial file left without
// a record.
inline constexpr std::int64_t RECORD_SMALL_FILES_AT_END = 256 << 10;

}  // namespace worker

using namespace worker;

// What the server says the file must be, and the running hash of the file as it
// grows. Lives for one worker run, across its attempts, so a resumed attempt
// that starts where the hash stands goes on without reading the file again.
struct DownloadManager::Integrity {
  std::optional<std::string> expected_sha256;
  std::optional<std::int64_t> expected_size;
  HashPipe pipe;
  std::int64_t hashed = -1;  // bytes of the file handed to `pipe`; -1: none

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
        if (is_sha256_hex(value)) expected_sha256 = lower(value);
      }
      if (auto size = headers->get("x-linked-size")) {
        std::int64_t n = 0;
        if (parse_size(bare_value(*size), n)) expected_size = n;
      }
    }
    if (listed) expect(*listed);
  }
  void remember(PartState& state) const {
    if (expected_sha256) state.expected_sha256 = *expected_sha256;
    if (expected_size) state.expected_size = *expected_size;
  }
  void recall(const PartState& state) {
    if (is_sha256_hex(state.expected_sha256)) expected_sha256 = lower(state.expected_sha256);
    if (state.expected_size >= 0) expected_size = state.expected_size;
  }
  // What a repository listing published, kept with the task. It stands over
  // what later answers say: a file must be what the listing promised.
  const FileExpectation* listed = nullptr;
  void expect(const FileExpectation& e) {
    listed = &e;
    if (is_sha256_hex(e.sha256)) expected_sha256 = lower(e.sha256);
    if (e.size >= 0) expected_size = e.size;
  }
  bool checks_hash() const { return expected_sha256.has_value() && Sha256::available(); }
  bool hashing() const { return checks_hash() && hashed >= 0; }
  void forget() {
    pipe.stop();
    hashed = -1;
  }

  // Makes the hash cover the first `offset` bytes of `path`, read back on the
  // pipe's thread, followed by what feed() brings.
  void prepare(const fs::path& path, std::int64_t offset) {
    if (!checks_hash()) return;
    if (hashed == offset && pipe.running()) return;
    pipe.begin(path, offset);
    hashed = offset;
  }
  void feed(const char* data, std::size_t size) {
    pipe.feed(data, size);
    hashed += static_cast<std::int64_t>(size);
  }

  // The SHA-256 of the first `size` bytes of `path`: from the pipe when it
  // covers exactly those, else read through here.
  bool digest(const fs::path& path, std::int64_t size, std::string& hex, std::string& error) {
    if (hashed == size && pipe.running()) {
      const std::int64_t covered = pipe.finish(hex);
      hashed = -1;
      if (covered == size) return true;
    }
    forget();
    HashPipe whole;
    whole.begin(path, size);
    if (whole.finish(hex) != size) {
      error = "无法读取已下载的部分: " + platform::path_to_utf8(path);
      return false;
    }
    return true;
  }
};

// One worker run's view of the task's files.
struct DownloadManager::Session {
  fs::path final_path;
  fs::path part;
  fs::path state_file;
  fs::path restart_file;
  PartState state;
  // The final name holds a file this task did not make.
  bool foreign_final = false;
  // The next attempt fetches a fresh copy beside the partial file.
  bool restart_next = false;
  // A range of this run gave no total ("*"): the file ends where the server
  // has nothing more to send.
  bool open_ended = false;
  // The server answered a range with the whole file: one connection for the
  // rest of this run.
  bool one_connection = false;
  // An answer showed the server does ranges and much is left: go on over
  // several connections.
  bool several = false;
  // The partial file was there without a record of ours when this run began:
  // none of its bytes count, and the first answer writes over it from byte 0.
  bool untrusted_part = false;
  // A small file's record waits until the file is whole or the attempt ends.
  bool record_deferred = false;

  // The rest of the file goes over several connections: a run of pieces on
  // record, or an answer that showed the server does ranges.
  bool in_pieces() const {
    const bool recorded_pieces = state.ranged && state.total_size > 0;
    return (recorded_pieces || several) && !one_connection && !foreign_final;
  }

  bool save_state(std::string& error) {
    if (write_part_state(state_file, state)) {
      record_deferred = false;
      return true;
    }
    error = "无法写入下载记录: " + platform::path_to_utf8(state_file);
    return false;
  }
};

}  // namespace quorvel
