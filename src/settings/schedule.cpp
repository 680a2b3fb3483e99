/*
 * Works out which download and speed rule applies at a given minute of the day, and converts such
 * minutes to and from clock text. active_rule tests the windows through in_time_window, which
 * refuses whatever valid_time_window rejects, so a malformed window never matches. No state is
 * kept and no clock is read: the caller supplies the time.
 */
#include "settings/schedule.h"

#include <cstdio>

namespace quorvel {

namespace {

bool in_day(int minute) { return minute >= 0 && minute < MINUTES_PER_DAY; }

}  // namespace

bool valid_time_window(int start, int end) { return in_day(start) && in_day(end) && start != end; }

bool in_time_window(int start, int end, int minute) {
  if (!valid_time_window(start, end)) return false;
  if (start < end) return minute >= start && minute < end;
  // For 22:00-06:00 (1320 to 360), 23:00 (1380) passes the first test, 05:00 (300) the second, and
  // 12:00 (720) neither.
  return minute >= start || minute < end;  // across midnight
}

ScheduleRule active_rule(const Schedule& schedule, int minute_of_day) {
  // The remainder of a negative number is negative in C++, hence the second step: -30 becomes
  // 1410, which is 23:30.
  const int now = ((minute_of_day % MINUTES_PER_DAY) + MINUTES_PER_DAY) % MINUTES_PER_DAY;
  ScheduleRule rule;
  const DownloadWindow& d = schedule.downloads;
  if (d.enabled && valid_time_window(d.start, d.stop)) {
    rule.download_window = true;
    rule.downloads_allowed = in_time_window(d.start, d.stop, now);
    rule.resume_at = d.start;
    rule.stop_at = d.stop;
  }
  for (const auto& w : schedule.limits) {
    if (w.limit_kb < 0 || !in_time_window(w.start, w.end, now)) continue;
    rule.limited = true;
    rule.limit_kb = w.limit_kb;
    rule.window_start = w.start;
    rule.window_end = w.end;
    break;
  }
  return rule;
}

std::string format_clock(int minute_of_day) {
  const int m = ((minute_of_day % MINUTES_PER_DAY) + MINUTES_PER_DAY) % MINUTES_PER_DAY;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", m / 60, m % 60);
  return text;
}

bool parse_clock(std::string_view text, int& minute_of_day) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto colon = text.find(':');
  // Exactly two characters must follow the colon, so "9:00" passes and "9:0" does not; two digits
  // a side also keep the sums below from overflowing.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return false;
  int parts[2] = {0, 0};
  const std::string_view pieces[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    for (const char c : pieces[i]) {
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  if (parts[0] > 23 || parts[1] > 59) return false;
  // Written only on success, so a failed parse leaves the caller's value alone.
  minute_of_day = parts[0] * 60 + parts[1];
  return true;
}

}  // namespace quorvel
