// 计划: which rule holds at a time of day, how the settings file keeps the
// windows, and the engine following the wall clock from tick to tick.

#include "engine/format.h"
#include "engine_fixture.h"
#include "settings/schedule.h"

namespace quorvel::test {
namespace {

using ScheduledEngine = EngineFixture;

constexpr int at(int hour, int minute = 0) { return hour * 60 + minute; }

struct RuleCase {
  const char* what;
  Schedule schedule;
  int minute;
  bool allowed;
  bool limited;
  std::int64_t limit_kb;  // when limited
  int resume_at;          // when not allowed
};

const LimitWindow DAY{at(9), at(18), 2048};
const LimitWindow NIGHT{at(22), at(6), 512};  // across midnight
const DownloadWindow NIGHTS{true, at(23), at(7)};

class Rule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rule, AtTimeOfDay) {
  const RuleCase& c = GetParam();
  const ScheduleRule rule = active_rule(c.schedule, c.minute);
  EXPECT_EQ(rule.downloads_allowed, c.allowed);
  EXPECT_EQ(rule.limited, c.limited);
  if (c.limited) {
    EXPECT_EQ(rule.limit_kb, c.limit_kb);
  }
  if (!c.allowed) {
    EXPECT_EQ(rule.resume_at, c.resume_at);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedule, Rule,
    ::testing::Values(
        RuleCase{"empty", {}, at(12), true, false, 0, 0},
        RuleCase{"day window, inside", {{DAY}, {}}, at(12), true, true, 2048, 0},
        RuleCase{"day window, at its start", {{DAY}, {}}, at(9), true, true, 2048, 0},
        RuleCase{"day window, at its end", {{DAY}, {}}, at(18), true, false, 0, 0},
        RuleCase{"day window, a minute before", {{DAY}, {}}, at(8, 59), true, false, 0, 0},
        RuleCase{"night window, before midnight", {{NIGHT}, {}}, at(23, 30), true, true, 512, 0},
        RuleCase{"night window, after midnight", {{NIGHT}, {}}, at(0), true, true, 512, 0},
        RuleCase{"night window, at its end", {{NIGHT}, {}}, at(6), true, false, 0, 0},
        RuleCase{"night window, midday", {{NIGHT}, {}}, at(12), true, false, 0, 0},
        RuleCase{"overlap: the first listed wins", {{{at(8), at(20), 100}, DAY}, {}}, at(12), true, true, 100, 0},
        RuleCase{"overlap: the second where only it holds", {{{at(8), at(10), 100}, DAY}, {}}, at(11), true, true,
                 2048, 0},
        RuleCase{"a window of no length never holds", {{{at(9), at(9), 100}}, {}}, at(9), true, false, 0, 0},
        RuleCase{"a window outside the day never holds", {{{-5, at(30), 100}}, {}}, at(1), true, false, 0, 0},
        RuleCase{"a negative limit is no window", {{{at(0), at(23, 59), -1}}, {}}, at(12), true, false, 0, 0},
        RuleCase{"a window saying unlimited", {{{at(0), at(7), 0}}, {}}, at(3), true, true, 0, 0},
        RuleCase{"download window, inside before midnight", {{}, NIGHTS}, at(23), true, false, 0, 0},
        RuleCase{"download window, inside after midnight", {{}, NIGHTS}, at(6, 59), true, false, 0, 0},
        RuleCase{"download window, at its stop", {{}, NIGHTS}, at(7), false, false, 0, at(23)},
        RuleCase{"download window, midday", {{}, NIGHTS}, at(12), false, false, 0, at(23)},
        RuleCase{"download window switched off", {{}, {false, at(23), at(7)}}, at(12), true, false, 0, 0},
        RuleCase{"download window of no length", {{}, {true, at(7), at(7)}}, at(12), true, false, 0, 0},
        RuleCase{"both: held, and the limit shown", {{DAY}, NIGHTS}, at(12), false, true, 2048, at(23)},
        RuleCase{"a time past the day wraps", {{DAY}, {}}, at(24 + 12), true, true, 2048, 0},
        RuleCase{"a negative time wraps", {{NIGHT}, {}}, -30, true, true, 512, 0}),
    [](const auto& info) {
      std::string name;
      for (const char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(Schedule, ClockTexts) {
  int m = -1;
  for (const auto& [text, minute] : std::vector<std::pair<const char*, int>>{
           {"00:00", 0}, {"9:05", at(9, 5)}, {" 23:59 ", at(23, 59)}, {"18:00", at(18)}}) {
    EXPECT_TRUE(parse_clock(text, m)) << text;
    EXPECT_EQ(m, minute) << text;
  }
  for (const char* bad : {"24:00", "12:60", "12", "1200", "12:5", "-1:00", "ab:cd", "", "123:00", "12:00:00"}) {
    EXPECT_FALSE(parse_clock(bad, m)) << bad;
  }
  EXPECT_EQ(format_clock(at(9, 5)), "09:05");
  EXPECT_EQ(format_clock(at(23, 59)), "23:59");
}

TEST(Schedule, StatusTexts) {
  ScheduleRule none;
  EXPECT_EQ(format_schedule(none), "");
  ScheduleRule limited;
  limited.limited = true;
  limited.limit_kb = 2048;
  limited.window_start = at(9);
  limited.window_end = at(18);
  EXPECT_EQ(format_schedule(limited), "计划：限速 2 MB/s（09:00-18:00）");
  limited.limit_kb = 1536;
  EXPECT_EQ(format_schedule(limited), "计划：限速 1.5 MB/s（09:00-18:00）");
  limited.limit_kb = 500;
  EXPECT_EQ(format_schedule(limited), "计划：限速 500 KB/s（09:00-18:00）");
  limited.limit_kb = 0;
  EXPECT_EQ(format_schedule(limited), "计划：不限速（09:00-18:00）");
  ScheduleRule held;
  held.download_window = true;
  held.downloads_allowed = false;
  held.resume_at = at(23);
  held.limited = true;  // held says more than the limit
  EXPECT_EQ(format_schedule(held), "计划：暂停下载至 23:00");
  ScheduleRule open;
  open.download_window = true;
  open.stop_at = at(7);
  EXPECT_EQ(format_schedule(open), "计划：下载至 07:00");
}

// Saved only when set, read back whole; entries that cannot be read are left
// out one by one, and a file without them has none.
TEST(Schedule, SettingsFileKeepsTheWindows) {
  TempDir dir;
  AppSettings s(dir / "settings.json");
  ASSERT_TRUE(s.save());
  const std::string plain = read_all(dir / "settings.json");
  EXPECT_EQ(plain.find("speed_schedule"), std::string::npos);
  EXPECT_EQ(plain.find("download_window"), std::string::npos);

  s.schedule = {{DAY, NIGHT}, NIGHTS};
  ASSERT_TRUE(s.save());
  EXPECT_NE(read_all(dir / "settings.json").find("\"start\": \"22:00\""), std::string::npos);
  AppSettings back(dir / "settings.json");
  back.load();
  EXPECT_EQ(back.schedule, s.schedule);

  write_all(dir / "settings.json", R"({"speed_schedule": [
      {"start": "09:00", "end": "18:00", "limit": 2048},
      {"start": "25:00", "end": "18:00", "limit": 1},
      {"start": "09:00", "end": "09:00", "limit": 1},
      {"start": "09:00", "end": "10:00", "limit": -4},
      {"start": "09:00", "end": "10:00", "limit": "fast"},
      {"start": "09:00", "limit": 1},
      "09:00-18:00",
      {"start": "22:00", "end": "06:00", "limit": 512}],
    "download_window": {"enabled": "yes", "start": "23:00", "stop": "07:00"}})");
  AppSettings tolerant(dir / "settings.json");
  tolerant.schedule = s.schedule;
  tolerant.load();
  EXPECT_EQ(tolerant.schedule.limits, (std::vector<LimitWindow>{DAY, NIGHT}));
  EXPECT_EQ(tolerant.schedule.downloads, DownloadWindow{});

  write_all(dir / "settings.json", R"({"speed_schedule": {"start": "09:00"}, "download_window": []})");
  AppSettings wrong(dir / "settings.json");
  wrong.load();
  EXPECT_EQ(wrong.schedule, Schedule{});
}

// The engine follows the wall clock at each tick, whichever way it moves: the
// shared limit is the window's while one holds, and outside the download window
// running tasks go back to waiting (not paused) and nothing starts, not even by
// hand, until the window opens again.
TEST_F(ScheduledEngine, FollowsTheWallClockAcrossMidnightAndClockChanges) {
  settings.speed_limit = 300;
  settings.schedule = {{DAY}, NIGHTS};
  const std::string body = pattern(100000, 7);
  transport->script(url("a"), {ScriptedTransport::ok(body, true)});

  wall_minute = at(8);  // outside the download window
  EXPECT_FALSE(manager->apply_schedule().downloads_allowed);
  EXPECT_EQ(manager->shared_speed_limit(), 300);
  const auto id = manager->add_task(url("a"), save_dir());
  EXPECT_EQ(status(id), TaskStatus::waiting);
  EXPECT_FALSE(manager->start_or_queue_task(id));
  manager->start_all();
  EXPECT_EQ(status(id), TaskStatus::waiting);
  EXPECT_TRUE(transport->requests().empty());

  wall_minute = at(23, 30);  // the window opens: the waiting task starts
  EXPECT_TRUE(manager->apply_schedule().downloads_allowed);
  ASSERT_TRUE(reaches(id, TaskStatus::downloading));
  ASSERT_TRUE(eventually([&] { return transport->active() == 1; }));

  wall_minute = at(10);  // the system's time set forward: held, and the day's limit
  const ScheduleRule day = manager->apply_schedule();
  EXPECT_FALSE(day.downloads_allowed);
  EXPECT_EQ(manager->shared_speed_limit(), 2048);
  EXPECT_EQ(manager->schedule_rule(), day);
  EXPECT_EQ(status(id), TaskStatus::waiting);
  transport->release(url("a"));  // the server answers, the held worker writes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status(id), TaskStatus::waiting);
  EXPECT_LT(EngineAccess::task(*manager, id)->downloaded_size.load(), 100000);

  wall_minute = at(2);  // set back, past midnight: the task goes on
  EXPECT_TRUE(manager->apply_schedule().downloads_allowed);
  EXPECT_EQ(manager->shared_speed_limit(), 300);
  ASSERT_TRUE(reaches(id, TaskStatus::completed));
  EXPECT_EQ(read_all(EngineAccess::task(*manager, id)->output_path()), body);
}

// A tick that changes the rule tells the observers but leaves the task file
// alone: one before the list is loaded must not write an empty list over it.
TEST_F(ScheduledEngine, ATickBeforeLoadingWritesNoListOverTheFile) {
  settings.schedule = {{DAY}, NIGHTS};
  const std::string stored = "{\"next_id\": 2, \"tasks\": [{\"task_id\": 1, \"url\": \"" + url("a") +
                             "\", \"save_dir\": \"x\", \"status\": \"等待中\"}]}";
  write_all(dir / "own.json", stored);
  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = dir / "own.json";
  options.save_interval = 0.02;
  options.minute_of_day = [] { return at(12); };
  DownloadManager own(settings, options);
  std::atomic<int> told{0};
  own.add_observer([&] { ++told; });
  EXPECT_FALSE(own.apply_schedule().downloads_allowed);
  EXPECT_EQ(told, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_all(dir / "own.json"), stored);
  EXPECT_EQ(own.load_tasks(), 1);
}

}  // namespace
}  // namespace quorvel::test
