// Sizes, speeds and times as the window and the terminal show them.
#include "engine/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel {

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
    std::snprintf(buf, sizeof buf, "%.2f GB", b / (1024.0 * 1024 * 1024));
  }
  return buf;
}

std::string format_speed(double speed) {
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

std::string format_remaining(double speed, std::int64_t total_size, std::int64_t downloaded_size) {
  if (!(speed > 0) || total_size <= 0) return {};
  const std::int64_t remaining = total_size - downloaded_size;
  if (remaining <= 0) return {};
  return format_eta(static_cast<double>(remaining) / speed);
}

}  // namespace quorvel
