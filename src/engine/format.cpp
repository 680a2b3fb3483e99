// Sizes, speeds and times as the window and the terminal show them.
#include "engine/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace quorvel {

// The unit is chosen from the exact byte count and the division is done in floating point, so 1536
// gives "1.5 KB". Negative counts take the first branch and print as plain bytes.
std::string format_size(std::int64_t bytes) {
  char buf[32];
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else if (b < 1024.0 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", b / 1024);
  } else if (b < 1024.0 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", b / (1024.0 * 1024));
  } else {
    // The last unit has no upper bound, and it gets a second decimal because a tenth of a gigabyte
    // is a coarse step: 1342177280 bytes read "1.25 GB", and 2 TB reads "2048.00 GB".
    std::snprintf(buf, sizeof buf, "%.2f GB", b / (1024.0 * 1024 * 1024));
  }
  return buf;
}

std::string format_speed(double speed) {
  char buf[64];
  // Infinity and NaN read as "0.0 B/s". Without this a NaN would fail both comparisons below and
  // be printed in the MB/s branch.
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

std::string format_limit(std::int64_t bytes_per_second) {
  // A negative limit counts as 0. KB/s is the smallest unit here, so 512 bytes per second read
  // "0.5 KB/s".
  double value = static_cast<double>(std::max<std::int64_t>(bytes_per_second, 0)) / 1024;
  const char* unit = "KB/s";
  if (value >= 1024) {
    value /= 1024;
    unit = "MB/s";
  }
  char buf[48];
  // Within 0.05 of a whole number the decimal is dropped: 2097152 becomes 2048 KB/s, then exactly
  // 2, and prints "2 MB/s", while 1572864 becomes 1.5 and keeps its digit.
  const bool whole = std::fabs(value - std::round(value)) < 0.05;
  std::snprintf(buf, sizeof buf, whole ? "%.0f %s" : "%.1f %s", value, unit);
  return buf;
}

// The order of the tests is the priority: a pause hides any speed limit, and a limit hides the
// time at which downloads stop. The closing time is therefore shown only when downloads run
// without a limit rule.
std::string format_schedule(const ScheduleRule& rule) {
  if (rule.download_window && !rule.downloads_allowed) return "计划：暂停下载至 " + format_clock(rule.resume_at);
  if (rule.limited) {
    const std::string window = "（" + format_clock(rule.window_start) + "-" + format_clock(rule.window_end) + "）";
    // Inside a limit window, a limit of zero or less means full speed, so the window is still
    // shown, but as unlimited.
    if (rule.limit_kb <= 0) return "计划：不限速" + window;
    return "计划：限速 " + format_limit(rule.limit_kb * 1024) + window;
  }
  if (rule.download_window) return "计划：下载至 " + format_clock(rule.stop_at);
  return {};
}

// Fractions are cut off, not rounded: 59.9 gives "59秒" and 0.4 gives "0秒". From one hour on the
// seconds are dropped: 3780 gives 3780 / 3600 = 1 and 180 / 60 = 3, "1时3分".
std::string format_eta(double seconds) {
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

// With 3145728 bytes in total, 1048576 of them done and a speed of 16384, 2097152 bytes remain,
// which is 128 seconds or "2分8秒". The negated comparison also turns away a NaN speed.
std::string format_remaining(double speed, std::int64_t total_size, std::int64_t downloaded_size) {
  if (!(speed > 0) || total_size <= 0) return {};
  const std::int64_t remaining = total_size - downloaded_size;
  // Also covers more bytes on disk than the stated total, where the difference is negative.
  if (remaining <= 0) return {};
  return format_eta(static_cast<double>(remaining) / speed);
}

namespace {

// "12", "0.5": seconds as a person reads them.
std::string seconds_text(double seconds) {
  char buf[32];
  // %g drops trailing zeros and keeps six significant digits, so 30.0 prints as "30" and 0.5 stays
  // "0.5".
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

std::string bytes_text(std::int64_t bytes) {
  // KB only when it divides exactly, so that no digits are lost: 2048 gives "2 KB", 1500 stays
  // "1500 字节".
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " 字节";
}

// The tests exclude one another by code, so at most one explanation is added. A code without one,
// such as 418, leaves just "HTTP 418". `size` matters for 400 alone.
std::string http_reason(int code, std::int64_t size) {
  std::string text = "HTTP " + std::to_string(code);
  if (code == 401 || code == 403) text += ": 此文件可能需要访问权限";
  if (code == 404) text += ": 服务器上没有这个文件 (链接可能有误，或文件已被删除)";
  if (code == 410) text += ": 文件已被服务器删除";
  if (code == 416) text += ": 服务器拒绝了请求的数据范围";
  if (code == 429) text += ": 请求过多，服务器限流";
  if (code == 500) text += ": 服务器内部出错";
  if (code == 502 || code == 504) text += ": 服务器或镜像的网关出错，通常过一会儿就好";
  if (code == 503) text += ": 服务器暂时不可用";
  if (code >= 505 && code <= 599) text += ": 服务器出错";
  // The hub's storage bridge refuses very large files outright, ranges too.
  if (code == 400 && size > (std::int64_t{50} << 30)) {
    // Decimal gigabytes here, rounded down, although the test above is in binary units: 50 << 30
    // is 53687091200 bytes, so the smallest number shown is 53.
    text += ": 存储服务拒绝了这个 " + std::to_string(size / 1000000000) +
            " GB 的文件。大于约 400 GB 的文件目前无法通过 HTTP 下载";
  }
  return text;
}

// Opens with a full stop so that it can follow a finished reason directly. The plain size_mismatch
// reason goes without it.
constexpr const char* CHECK_FAILED_HINT = "。已下载的数据不可信，再次开始此任务将重新下载整个文件";

}  // namespace

// The number fields of TaskError change meaning with the kind: `size` is a byte count for
// too_slow, http_status and local_larger but a task number for same_output, and `code` is an HTTP
// status or, for not_a_file, a choice of wording. Code that fills in an error must match the case
// that reads it here.
std::string error_reason(const TaskError& e) {
  switch (e.kind) {
    case ErrorKind::none: return {};
    // The detail itself is the reason for this kind, which is why format_error does not append it
    // again.
    case ErrorKind::other: return e.detail.empty() ? std::string("未知错误") : e.detail;
    case ErrorKind::name_not_resolved: return "无法解析服务器的地址";
    case ErrorKind::proxy_not_resolved: return "无法解析代理服务器的地址";
    case ErrorKind::connection_refused: return "无法连接到服务器";
    case ErrorKind::connect_timeout: return "连接超时";
    case ErrorKind::tls: return "安全连接 (TLS) 失败";
    case ErrorKind::certificate: return "服务器的证书未通过校验";
    case ErrorKind::certificate_problem: return "证书有问题";
    case ErrorKind::connection_reset: return "连接被中断";
    case ErrorKind::got_nothing: return "服务器没有返回任何数据就关闭了连接";
    case ErrorKind::body_cut: return "数据未传完连接就断开了";
    case ErrorKind::head_cut: return "响应头未传完连接就断开了";
    case ErrorKind::too_many_redirects: return "重定向次数过多";
    case ErrorKind::unsupported_protocol: return "不支持的协议";
    case ErrorKind::bad_link: return "链接格式无效";
    case ErrorKind::proxy: return "代理服务器出错";
    case ErrorKind::proxy_unreachable: return "无法连接到代理服务器";
    case ErrorKind::proxy_auth: return "代理服务器拒绝了身份验证: 代理的用户名或密码不正确，或没有填写";
    case ErrorKind::read_timeout: return "读取超时: " + seconds_text(e.seconds) + " 秒内没有收到数据";
    case ErrorKind::head_timeout: return "等待服务器响应超时: " + seconds_text(e.seconds) + " 秒内未收到完整的响应头";
    case ErrorKind::too_slow: return "速度过低: " + seconds_text(e.seconds) + " 秒内不足 " + bytes_text(e.size);
    case ErrorKind::https_downgrade: return "拒绝从 HTTPS 重定向到 HTTP";
    case ErrorKind::head_too_large: return "服务器响应头过大";
    case ErrorKind::http_status: return http_reason(e.code, e.size);
    case ErrorKind::bad_answer: return "服务器的应答无法使用";
    case ErrorKind::empty_range: return "服务器返回了空的数据范围";
    case ErrorKind::size_mismatch: return "校验失败: 文件大小不符";
    case ErrorKind::file_changed: return "服务器上的文件在下载过程中不断变化";
    case ErrorKind::local_larger:
      return "本地已下载的部分 (" + std::to_string(e.size) + " 字节) 大于服务器上的文件 (" + std::to_string(e.total) +
             " 字节)，请使用“重新下载”";
    case ErrorKind::incomplete: return "下载未完成";
    case ErrorKind::interrupted: return "传输被中止";
    case ErrorKind::check_size: return std::string("校验失败: 文件大小不符") + CHECK_FAILED_HINT;
    case ErrorKind::check_sha256: return std::string("校验失败: SHA-256 不符") + CHECK_FAILED_HINT;
    case ErrorKind::check_sha1: return std::string("校验失败: SHA-1 不符") + CHECK_FAILED_HINT;
    case ErrorKind::disk_full: return "磁盘空间不足";
    case ErrorKind::permission_denied: return "没有权限";
    case ErrorKind::read_only: return "磁盘或文件夹是只读的";
    case ErrorKind::file_error: return "文件读写出错";
    case ErrorKind::not_a_file: return e.code == 1 ? "目标位置不是普通文件" : "不是普通文件";
    case ErrorKind::part_missing: return "找不到已下载的部分";
    case ErrorKind::foreign_file: return "目标位置已有同名文件";
    case ErrorKind::same_output: return "与列表中的任务 #" + std::to_string(e.size) + " 写入同一文件";
    case ErrorKind::cannot_start: return "无法启动下载";
    case ErrorKind::link_failed: return "无法在模型缓存中放置文件";
    case ErrorKind::unknown: return "未知错误";
  }
  // Reached for a value that no case names. The switch has no default, so compilers can warn when
  // an enumerator is left out.
  return "未知错误";
}

std::string format_error(const TaskError& e) {
  const std::string reason = error_reason(e);
  // Without the second test, an error of kind other would show its detail twice, once as the
  // reason and once in brackets.
  if (e.detail.empty() || e.kind == ErrorKind::other) return reason;
  switch (e.kind) {
    // The detail is the whole sentence: the engine's own description, or the
    // system's text, which leads with the same reason.
    case ErrorKind::bad_answer:
    case ErrorKind::file_changed:
    case ErrorKind::foreign_file:
    case ErrorKind::link_failed:
    case ErrorKind::disk_full:
    case ErrorKind::permission_denied:
    case ErrorKind::read_only:
    case ErrorKind::file_error:
      return e.detail;
    // The detail is the digest the file has.
    case ErrorKind::check_sha256:
    case ErrorKind::check_sha1:
      return reason + " (实际值 " + e.detail + ")";
    case ErrorKind::https_downgrade:
    case ErrorKind::not_a_file:
    case ErrorKind::part_missing:
    case ErrorKind::same_output:
      return reason + ": " + e.detail;
    // Kinds not listed above get the detail in brackets after the reason, so a new kind needs a
    // case only if its detail reads differently.
    default:
      return reason + " (" + e.detail + ")";
  }
}

std::string format_note(const TaskNote& note) {
  switch (note.kind) {
    case TaskNote::Kind::none: return {};
    case TaskNote::Kind::retrying: return "重试中 (" + std::to_string(note.n) + "/" + std::to_string(note.of) + ")...";
    case TaskNote::Kind::busy_wait:
      // Rounded up, unlike format_eta: 0.2 seconds left reads as 1, so the wait is not shown as
      // shorter than it is.
      return "服务器繁忙，等待 " + std::to_string(static_cast<long long>(std::ceil(note.seconds))) + " 秒...";
  }
  return {};
}

std::string format_event(const TaskEvent& event) {
  switch (event.kind) {
    case TaskEvent::Kind::retry:
      return "第 " + std::to_string(event.n) + "/" + std::to_string(event.of) + " 次尝试失败，稍后重试: " +
             format_error(event.error);
    case TaskEvent::Kind::busy_wait: {
      std::string text = "服务器繁忙";
      // A code of 0 means there is no HTTP status to show, and the brackets are left out with it.
      if (event.error.code > 0) text += " (HTTP " + std::to_string(event.error.code) + ")";
      return text + "，等待 " + std::to_string(static_cast<long long>(std::ceil(event.seconds))) + " 秒";
    }
    case TaskEvent::Kind::failed:
      return "失败: " + format_error(event.error);
    case TaskEvent::Kind::without_links: {
      std::string text = "无法建立符号链接";
      if (!event.error.detail.empty()) text += " (" + event.error.detail + ")";
      return text + "，文件本身 (硬链接或副本) 放入了快照文件夹";
    }
  }
  return {};
}

}  // namespace quorvel
