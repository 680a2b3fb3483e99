#pragma once
// 计划: times of day at which the shared speed limit changes, and the hours in
// which downloads may run at all (夜间下载). What applies at a time of day is
// a pure function of the schedule and that time (active_rule); the engine asks
// it again on each tick, so a change of the system's time is followed then.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr int MINUTES_PER_DAY = 24 * 60;

// From `start` up to `end` (minutes since midnight, local time), the shared
// limit is `limit_kb` KB/s (0: none). A window whose end is earlier than its
// start runs across midnight (22:00-06:00); one whose start and end are the
// same, or that holds a time outside the day, never applies.
struct LimitWindow {
  int start = 0;
  int end = 0;
  std::int64_t limit_kb = 0;
  bool operator==(const LimitWindow&) const = default;
};

// With `enabled`, downloads run only from `start` up to `stop` (may run across
// midnight); outside it running tasks wait and none starts. The same start and
// stop, or a time outside the day, restricts nothing.
struct DownloadWindow {
  bool enabled = false;
  int start = 0;
  int stop = 0;
  bool operator==(const DownloadWindow&) const = default;
};

struct Schedule {
  std::vector<LimitWindow> limits;  // the first that holds the time applies
  DownloadWindow downloads;
  bool operator==(const Schedule&) const = default;
};

// What the schedule says at one time of day.
struct ScheduleRule {
  // False outside the download window: nothing transfers or starts.
  bool downloads_allowed = true;
  // Set while a limit window holds the time: the shared limit is `limit_kb`
  // (0: none) instead of the settings' own, from `window_start` to `window_end`.
  bool limited = false;
  std::int64_t limit_kb = 0;
  int window_start = 0;
  int window_end = 0;
  // A download window restricts the day: `resume_at` is when downloads may run
  // again (while not allowed), `stop_at` when they stop (while allowed).
  bool download_window = false;
  int resume_at = 0;
  int stop_at = 0;
  bool operator==(const ScheduleRule&) const = default;
};

// Whether `minute` lies in [start, end), across midnight when end < start.
bool in_time_window(int start, int end, int minute);
bool valid_time_window(int start, int end);
// `minute_of_day` outside 0..1439 is taken modulo a day.
ScheduleRule active_rule(const Schedule& schedule, int minute_of_day);

// "09:00"; and back, from "9:00", "09:00" or " 09:00 ". False for anything else.
std::string format_clock(int minute_of_day);
bool parse_clock(std::string_view text, int& minute_of_day);

}  // namespace quorvel
