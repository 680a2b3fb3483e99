// The task file: format, round trip, hostile content and crash safety.

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "engine/part_file.h"
#include "engine_fixture.h"
#include "platform/platform.h"

namespace quorvel::test {
namespace {

using json = nlohmann::ordered_json;

struct TaskFile : EngineFixture {
  // Puts a task straight into the table, as if it had reached that state.
  std::shared_ptr<DownloadTask> put(std::int64_t id, const std::string& name, TaskStatus status,
                                    std::int64_t total = 0, std::int64_t downloaded = 0, std::string error = "") {
    auto task = std::make_shared<DownloadTask>(id, url(name), save_dir());
    task->status = status;
    task->total_size = total;
    task->downloaded_size = downloaded;
    task->progress = total > 0 ? 100.0 * static_cast<double>(downloaded) / static_cast<double>(total) : 0.0;
    task->error_msg = std::move(error);
    std::lock_guard lock(EngineAccess::lock(*manager));
    EngineAccess::tasks(*manager).put(task);
    EngineAccess::next_id(*manager) = std::max(EngineAccess::next_id(*manager), id + 1);
    return task;
  }
  void file(const std::string& name, std::size_t size) {
    fs::create_directories(save_dir());
    write_all(fs::path(save_dir()) / name, std::string(size, 'x'));
  }
  // A finished file and the record that proves it ours, claiming `claimed` bytes.
  void finished(const std::string& name, std::size_t size, std::int64_t claimed) {
    file(name, size);
    PartState state;
    state.url = "http://h/" + name;
    state.complete = true;
    state.complete_size = claimed;
    write_part_state(fs::path(save_dir()) / (name + ".part.json"), state);
  }
  json saved() { return json::parse(read_all(dir / "tasks.json")); }
  // The folder as written inside a JSON string (Windows' "\" comes out doubled).
  std::string json_dir() const {
    const std::string quoted = json(save_dir()).dump();
    return quoted.substr(1, quoted.size() - 2);
  }
};

TEST_F(TaskFile, RoundTripOfEveryStatus) {
  file("done.bin", 10);
  file("part.bin.part", 40);
  put(1, "wait.bin", TaskStatus::waiting);
  put(2, "part.bin", TaskStatus::downloading, 100, 30);  // the file on disk is ahead: 40
  put(3, "paused.bin", TaskStatus::paused, 100, 0, "重试中 (1/3)...");
  put(4, "done.bin", TaskStatus::completed, 10, 10);
  put(5, "cancel.bin", TaskStatus::cancelled);
  put(6, "fail.bin", TaskStatus::failed, 0, 0, "HTTP 404");
  manager->save_tasks();

  const json doc = saved();
  EXPECT_EQ(doc["next_id"], 7);
  std::vector<std::string> statuses;
  for (const auto& t : doc["tasks"]) statuses.push_back(t["status"]);
  // A paused task stays paused; one that was downloading waits again.
  EXPECT_EQ(statuses, (std::vector<std::string>{"等待中", "等待中", "已暂停", "已完成", "失败"}));
  EXPECT_EQ(doc["tasks"][1]["downloaded_size"], 40);
  EXPECT_EQ(doc["tasks"][2]["error_msg"], "");
  EXPECT_EQ(doc["tasks"][4]["error_msg"], "HTTP 404");

  make_manager();
  EXPECT_EQ(manager->load_tasks(), 5);
  EXPECT_EQ(manager->task_ids(), (std::vector<std::int64_t>{1, 2, 3, 4, 6}));
  EXPECT_EQ(status(2), TaskStatus::waiting);
  EXPECT_EQ(status(3), TaskStatus::paused);
  EXPECT_EQ(EngineAccess::task(*manager, 2)->downloaded_size, 40);
  EXPECT_EQ(status(4), TaskStatus::completed);
  EXPECT_EQ(EngineAccess::task(*manager, 6)->error_msg, "HTTP 404");
  // A text without a kind (as older versions wrote) is the reason as written.
  EXPECT_EQ(manager->snapshot(6)->error, (TaskError{.kind = ErrorKind::other, .detail = "HTTP 404"}));
  EXPECT_EQ(EngineAccess::next_id(*manager), 7);
  EXPECT_TRUE(transport->requests().empty()) << "loading starts nothing";
}

// A failure's kind and numbers are kept beside its text and come back whole;
// a kind this version does not know, or a damaged one, leaves the text.
TEST_F(TaskFile, FailureKindsRoundTripBesideTheirText) {
  const TaskError cases[] = {
      {.kind = ErrorKind::http_status, .code = 404},
      {.kind = ErrorKind::disk_full, .detail = "磁盘空间不足 (No space left on device): /d/a.part"},
      {.kind = ErrorKind::local_larger, .size = std::int64_t{1} << 40, .total = 5},
      {.kind = ErrorKind::too_slow, .size = 1024, .seconds = 0.5},
  };
  std::int64_t id = 0;
  for (const auto& e : cases) {
    ++id;
    put(id, "f" + std::to_string(id), TaskStatus::failed)->error = e;
  }
  put(++id, "future", TaskStatus::failed, 0, 0, "后来的错误");
  put(++id, "damaged", TaskStatus::failed, 0, 0, "损坏的记录");
  manager->save_tasks();
  json doc = saved();
  EXPECT_EQ(doc["tasks"][0]["error"], (json{{"kind", "http_status"}, {"code", 404}}));
  EXPECT_EQ(doc["tasks"][4].count("error"), 0u);  // a text alone is stored as before
  doc["tasks"][4]["error"] = {{"kind", "from_a_later_version"}, {"code", 7}};
  doc["tasks"][5]["error"] = {{"kind", "http_status"}, {"code", 1e300}, {"detail", 12}};
  std::ofstream(dir / "tasks.json") << doc.dump(2);

  make_manager();
  ASSERT_EQ(manager->load_tasks(), 6);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(manager->snapshot(static_cast<std::int64_t>(i) + 1)->error, cases[i]) << i;
  }
  EXPECT_EQ(manager->snapshot(5)->error, (TaskError{.kind = ErrorKind::other, .detail = "后来的错误"}));
  EXPECT_EQ(manager->snapshot(6)->error, (TaskError{.kind = ErrorKind::http_status}));
}

TEST_F(TaskFile, WritesTheDocumentedLayout) {
  put(1, "模型.bin", TaskStatus::failed, 0, 0, "连接失败");
  EngineAccess::task(*manager, 1)->progress = 150.0;
  manager->save_tasks();
  const std::string expected = "{\n  \"next_id\": 2,\n  \"tasks\": [\n    {\n      \"task_id\": 1,\n      \"url\": \"" +
                               url("模型.bin") + "\",\n      \"save_dir\": \"" + json_dir() +
                               "\",\n      \"status\": \"失败\",\n      \"progress\": 100.0,\n"
                               "      \"total_size\": 0,\n      \"downloaded_size\": 0,\n"
                               "      \"error_msg\": \"连接失败\"\n    }\n  ]\n}\n";
  EXPECT_EQ(read_all(dir / "tasks.json"), expected);
}

// Files of a repository keep what its listing published; rows without it are
// written exactly as before, so lists from earlier versions load and save unchanged.
TEST_F(TaskFile, ListedSizesAndHashesRoundTripAndOldRowsStayAsTheyWere) {
  put(1, "plain.bin", TaskStatus::waiting, 100, 0);
  ASSERT_TRUE(manager->save_tasks());
  const std::string old_text = read_all(dir / "tasks.json");
  EXPECT_EQ(old_text.find("expected"), std::string::npos);
  make_manager();
  ASSERT_EQ(manager->load_tasks(), 1);
  EXPECT_TRUE(EngineAccess::task(*manager, 1)->expected.empty());
  ASSERT_TRUE(manager->save_tasks());
  EXPECT_EQ(read_all(dir / "tasks.json"), old_text);

  const FileExpectation large{5000000000, std::string(64, 'a'), ""};
  const FileExpectation small{12, "", std::string(40, 'b')};
  put(2, "large.bin", TaskStatus::waiting)->expected = large;
  put(3, "small.txt", TaskStatus::failed, 0, 0, "x")->expected = small;
  ASSERT_TRUE(manager->save_tasks());
  EXPECT_EQ(saved()["tasks"][1]["expected_sha256"], large.sha256);
  EXPECT_EQ(saved()["tasks"][2]["expected_git_sha1"], small.git_sha1);
  make_manager();
  ASSERT_EQ(manager->load_tasks(), 3);
  EXPECT_EQ(EngineAccess::task(*manager, 2)->expected, large);
  EXPECT_EQ(EngineAccess::task(*manager, 3)->expected, small);

  // Malformed members are dropped: such a file is checked as a plain link's.
  write_all(dir / "tasks.json",
            "{\"tasks\": [{\"task_id\": 1, \"url\": \"" + url("a.bin") + "\", \"save_dir\": \"" + json_dir() +
                "\", \"expected_size\": -5, \"expected_sha256\": \"XYZ\", \"expected_git_sha1\": 7}]}");
  make_manager();
  ASSERT_EQ(manager->load_tasks(), 1);
  EXPECT_TRUE(EngineAccess::task(*manager, 1)->expected.empty());
}

// A task's own speed limit: written only when set, read back through the
// public operation and the snapshot; anything but a positive whole number
// loads as no limit.
TEST_F(TaskFile, OwnSpeedLimitRoundTripsAndGarbageMeansNone) {
  put(1, "plain.bin", TaskStatus::waiting, 100, 0);
  put(2, "slow.bin", TaskStatus::waiting, 100, 0);
  manager->set_task_speed_limit(2, 300 * 1024);
  EXPECT_EQ(manager->snapshot(2)->speed_limit, 300 * 1024);
  ASSERT_TRUE(manager->save_tasks());
  EXPECT_FALSE(saved()["tasks"][0].contains("speed_limit_bytes_per_second"));
  EXPECT_EQ(saved()["tasks"][1]["speed_limit_bytes_per_second"], 300 * 1024);
  make_manager();
  ASSERT_EQ(manager->load_tasks(), 2);
  EXPECT_EQ(manager->snapshot(1)->speed_limit, 0);
  EXPECT_EQ(manager->snapshot(2)->speed_limit, 300 * 1024);
  manager->set_task_speed_limit(2, 0);
  ASSERT_TRUE(manager->save_tasks());
  EXPECT_FALSE(saved()["tasks"][1].contains("speed_limit_bytes_per_second"));

  for (const char* value : {"-5", "\"fast\"", "1.5e99", "null", "[1]"}) {
    write_all(dir / "tasks.json", "{\"tasks\": [{\"task_id\": 1, \"url\": \"" + url("a.bin") + "\", \"save_dir\": \"" +
                                      json_dir() + "\", \"speed_limit_bytes_per_second\": " + value + "}]}");
    make_manager();
    ASSERT_EQ(manager->load_tasks(), 1) << value;
    EXPECT_EQ(manager->snapshot(1)->speed_limit, 0) << value;
  }
}

// The file is written row by row; it reads exactly as the whole document dumped
// with an indent of two, with no rows, one, or several.
TEST_F(TaskFile, RowByRowTextIsTheIndentedDocument) {
  const auto check = [&](const char* when) {
    ASSERT_TRUE(manager->save_tasks()) << when;
    const std::string text = read_all(dir / "tasks.json");
    EXPECT_EQ(text, json::parse(text).dump(2) + "\n") << when;
  };
  check("empty");
  put(1, "a \"quoted\" name\\.bin", TaskStatus::waiting, 1000, 3);
  check("one");
  put(2, "b.bin", TaskStatus::failed, 0, 0, "line\nbreak\ttab")->error = {
      .kind = ErrorKind::read_timeout, .seconds = 60, .detail = "a \"quoted\"\ndetail"};
  put(3, "c.bin", TaskStatus::completed, 7, 7);
  EngineAccess::task(*manager, 3)->progress = 100.0 / 3.0;
  check("three");
  EXPECT_EQ(saved()["tasks"].size(), 3u);
}

struct LoadCase {
  const char* name;
  std::function<void(TaskFile&)> prepare;  // files on disk
  std::string tasks;                        // the "tasks" array, with DIR for the folder
  std::string extra = "";                   // more members of the top object
  std::vector<std::int64_t> ids;
  std::vector<TaskStatus> statuses;
  std::int64_t next_id;
};

class Loading : public TaskFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Loading, LoadsWhatItCan) {
  const auto& c = GetParam();
  if (c.prepare) c.prepare(*this);
  std::string tasks = c.tasks;
  for (std::size_t at; (at = tasks.find("DIR")) != std::string::npos;) tasks.replace(at, 3, json_dir());
  write_all(dir / "tasks.json", "{" + c.extra + "\"tasks\": " + tasks + "}");
  manager->load_tasks();
  EXPECT_EQ(manager->task_ids(), c.ids);
  std::vector<TaskStatus> statuses;
  for (auto id : manager->task_ids()) statuses.push_back(status(id));
  EXPECT_EQ(statuses, c.statuses);
  EXPECT_EQ(EngineAccess::next_id(*manager), c.next_id);
}

const auto W = TaskStatus::waiting;
const auto C = TaskStatus::completed;
const auto F = TaskStatus::failed;

INSTANTIATE_TEST_SUITE_P(
    Cases, Loading,
    ::testing::Values(
        LoadCase{"Empty", {}, "[]", "\"next_id\": 4, ", {}, {}, 4},
        LoadCase{"NoNextIdStaysAboveLoadedNumbers", {}, R"([{"task_id": 5, "url": "http://h/a", "save_dir": "DIR"}])",
                 "", {5}, {W}, 6},
        LoadCase{"LowNextIdRaised", {}, R"([{"task_id": 9, "url": "http://h/a", "save_dir": "DIR"}])",
                 "\"next_id\": 2, ", {9}, {W}, 10},
        LoadCase{"CompletedWithoutFileDropped", {},
                 R"([{"task_id": 1, "url": "http://h/gone", "save_dir": "DIR", "status": "已完成"}])", "", {}, {}, 1},
        // A file of the right size proves nothing: it may have failed its check.
        LoadCase{"WholeSizedFilesStayUnfinished", [](TaskFile& t) { t.file("a", 10), t.file("b.part", 10); },
                 R"([{"task_id": 1, "url": "http://h/a", "save_dir": "DIR", "status": "失败", "total_size": 10},
                     {"task_id": 2, "url": "http://h/b", "save_dir": "DIR", "total_size": 10}])",
                 "", {1, 2}, {F, W}, 3},
        // A run that finished and moved the file, but ended before saving the list.
        LoadCase{"ProofOfAFinishedRunCompletes", [](TaskFile& t) { t.finished("a", 10, 10); },
                 R"([{"task_id": 1, "url": "http://h/a", "save_dir": "DIR", "total_size": 10}])", "", {1}, {C}, 2},
        LoadCase{"ProofOfAnotherSizeDoesNot", [](TaskFile& t) { t.finished("a", 10, 11); },
                 R"([{"task_id": 1, "url": "http://h/a", "save_dir": "DIR", "total_size": 10}])", "", {1}, {W}, 2},
        // Nothing runs at start-up; a paused task stays paused.
        LoadCase{"RunningStatusesLoadAsWaitingPausedStayPaused", {},
                 R"([{"task_id": 1, "url": "http://h/a", "save_dir": "DIR", "status": "下载中"},
                     {"task_id": 2, "url": "http://h/b", "save_dir": "DIR", "status": "已暂停"},
                     {"task_id": 3, "url": "http://h/c", "save_dir": "DIR", "status": "unknown"}])",
                 "", {1, 2, 3}, {W, TaskStatus::paused, W}, 4},
        // Entries without a usable number get new ones, above every number in
        // use, in the file's order; entries that are no task are kept in the
        // file as they are (see NameClashesAndRepeatedNumbers).
        LoadCase{"OddNumbersGetNewOnes", {},
                 R"([5, null, {"url": "http://h/a", "save_dir": "DIR"},
                     {"task_id": "1", "url": "http://h/b", "save_dir": "DIR"},
                     {"task_id": 0, "url": "http://h/c", "save_dir": "DIR"},
                     {"task_id": -3, "url": "http://h/d", "save_dir": "DIR"},
                     {"task_id": 1.5, "url": "http://h/e", "save_dir": "DIR"},
                     {"task_id": 18446744073709551615, "url": "http://h/f", "save_dir": "DIR"},
                     {"task_id": 2, "url": 7, "save_dir": "DIR"},
                     {"task_id": 3, "url": "http://h/g", "save_dir": []},
                     {"task_id": 4, "url": "http://h/h", "save_dir": "DIR", "status": 3, "progress": "x",
                      "total_size": -5, "downloaded_size": 1.5e300, "error_msg": {}}])",
                 "", {5, 6, 7, 8, 9, 10, 4}, {W, W, W, W, W, W, W}, 11},
        // A completed task whose file is gone is dropped, and holds no number.
        LoadCase{"DroppedEntryHoldsNoNumber", {},
                 R"([{"task_id": 1, "url": "http://h/gone", "save_dir": "DIR", "status": "已完成"},
                     {"task_id": 1, "url": "http://h/b", "save_dir": "DIR"}])",
                 "", {1}, {W}, 2},
        LoadCase{"RepeatedNumberGetsANewOne", {},
                 R"([{"task_id": 1, "url": "http://h/a", "save_dir": "DIR"},
                     {"task_id": 2, "url": "http://h/b", "save_dir": "DIR"},
                     {"task_id": 1, "url": "http://h/c", "save_dir": "DIR", "status": "失败"}])",
                 "", {1, 2, 3}, {W, W, F}, 4},
        LoadCase{"TasksNotAnArray", {}, "{}", "\"next_id\": 3, ", {}, {}, 3},
        // Only the top-level "tasks" holds tasks; one that is an object (a
        // damaged file, see DamagedFile) gives its members' values.
        LoadCase{"TaskLikeObjectsElsewhereIgnored", {},
                 R"({"a": {"task_id": 1, "url": "http://h/a", "save_dir": "DIR"}})",
                 R"("other": [{"task_id": 7, "url": "http://h/x", "save_dir": "d"}],
                    "nested": {"tasks": [{"task_id": 8, "url": "http://h/y", "save_dir": "d"}]}, )",
                 {1}, {W}, 2},
        // A file that breaks off keeps the entries that are whole.
        LoadCase{"CutShortKeepsTheWholeEntries", {},
                 R"([{"task_id": 1, "url": "http://h/a", "save_dir": "DIR"}, {"task_id": 2)", "", {1}, {W}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A task file or settings file that cannot be read whole is kept beside it,
// byte for byte, before anything writes over it; what can be read of it loads,
// and the next save writes that (the copy stays as it was).
struct DamageCase {
  const char* name;
  bool tasks;  // tasks.json, else settings.json
  // DIR stands for the folder, NUL for a NUL byte and DEEP for 200,000 levels of "[]".
  std::string content;
  platform::FileDamage damage;
  std::size_t skipped;
  std::vector<std::int64_t> ids = {};  // tasks.json: what loads
  std::string save_dir = "";           // settings.json: what loads
  std::string mirror = "";             //   and its first rule's "to"
};

class DamagedFile : public TaskFile, public ::testing::WithParamInterface<DamageCase> {
 protected:
  std::vector<fs::path> copies() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(e.path());
    }
    return found;
  }
};

TEST_P(DamagedFile, IsKeptAsideAndWhatCanBeReadLoads) {
  const auto& c = GetParam();
  std::string content = c.content;
  const auto put_in = [&content](const std::string& token, const std::string& text) {
    for (std::size_t at; (at = content.find(token)) != std::string::npos;) content.replace(at, token.size(), text);
  };
  put_in("DIR", json_dir());
  put_in("NUL", std::string(1, '\0'));
  put_in("DEEP", std::string(200000, '[') + std::string(200000, ']'));
  const fs::path file = dir / (c.tasks ? "tasks.json" : "settings.json");
  write_all(file, content);

  const auto load = [&](platform::FileLoadReport& report) {
    if (c.tasks) {
      make_manager();
      manager->load_tasks(report);
    } else {
      settings = AppSettings(file);
      report = settings.load();
    }
  };
  const auto check_loaded = [&] {
    if (c.tasks) {
      EXPECT_EQ(manager->task_ids(), c.ids);
    } else {
      EXPECT_EQ(settings.default_save_dir, c.save_dir);
      ASSERT_GE(settings.url_replacements.size(), 3u);
      EXPECT_EQ(settings.url_replacements[0].to, c.mirror);
    }
  };
  platform::FileLoadReport report;
  load(report);
  EXPECT_EQ(report.damage, c.damage);
  EXPECT_EQ(report.skipped, c.skipped);
  ASSERT_FALSE(report.kept_as.empty()) << report.keep_error;
  EXPECT_EQ(report.kept_as.parent_path(), file.parent_path());
  EXPECT_EQ(read_all(report.kept_as), content);
  check_loaded();

  // Started again before anything was saved: the same copy serves.
  platform::FileLoadReport again;
  load(again);
  EXPECT_EQ(again.kept_as, report.kept_as);
  EXPECT_EQ(copies(), std::vector<fs::path>{report.kept_as});

  // The save writes what was read; the damaged bytes live on in the copy.
  ASSERT_TRUE(c.tasks ? manager->save_tasks() : settings.save());
  EXPECT_EQ(read_all(report.kept_as), content);
  platform::FileLoadReport after;
  load(after);
  EXPECT_FALSE(after.damaged());
  check_loaded();
  EXPECT_EQ(copies().size(), 1u);
}

#define TASK(n, name) "{\"task_id\": " #n ", \"url\": \"http://h/" name "\", \"save_dir\": \"DIR\"}"
const char* const RULES = R"("url_replacements": [{"from": "https://huggingface.co/", "to": "https://mirror.example/"})";
const std::string MIRROR = "https://mirror.example/";
using D = platform::FileDamage;

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedFile,
    ::testing::Values(
        DamageCase{"TasksCutShort", true,
                   R"({"next_id": 7, "tasks": [)" TASK(1, "a") ", " TASK(2, "b") R"(, {"task_id": 3, "url": "http://h/c", "sa)",
                   D::cut_short, 1, {1, 2}},
        DamageCase{"TasksAnObject", true, R"({"next_id": 7, "tasks": {"1": )" TASK(1, "a") R"(, "2": )" TASK(2, "b") "}}",
                   D::wrong_shape, 0, {1, 2}},
        DamageCase{"TasksWithANulByte", true,
                   R"({"tasks": [)" TASK(1, "a") ", " TASK(2, "bNUL") ", " TASK(3, "c") "]}", D::nul_byte, 1, {1, 3}},
        // Zeros after a whole list, as a crash may leave a file that grew: the
        // parser would stop at the first and take the file as whole.
        DamageCase{"TasksFollowedByNulBytes", true,
                   R"({"tasks": [)" TASK(1, "a") ", " TASK(2, "b") "]}NULNULNUL", D::nul_byte, 0, {1, 2}},
        DamageCase{"TasksNotUtf8", true,
                   R"({"tasks": [)" TASK(1, "a") ", " TASK(2, "b\xff") ", " TASK(3, "c") "]}", D::invalid_utf8, 1,
                   {1, 3}},
        DamageCase{"TasksNestedTooDeep", true,
                   R"({"tasks": [)" TASK(1, "a") R"(, {"task_id": 2, "url": "http://h/b", "save_dir": "DIR", "x": DEEP}, )"
                       TASK(3, "c") "]}",
                   D::too_deep, 1, {1, 3}},
        DamageCase{"TasksBesideAMemberNestedTooDeep", true, R"({"tasks": [)" TASK(1, "a") ", " TASK(2, "b") R"(], "x": DEEP})",
                   D::too_deep, 0, {1, 2}},
        // The user's mirror rule survives a cut.
        DamageCase{"SettingsCutShort", false,
                   std::string(R"({"default_save_dir": "/d", )") + RULES + R"(, {"from": "a", "to)", D::cut_short, 1, {},
                   "/d", MIRROR},
        // Nothing of the rules whole: the default rules stay, rather than none.
        DamageCase{"SettingsCutInTheFirstRule", false,
                   R"({"default_save_dir": "/d", "url_replacements": [{"from": "https://huggingface.co/", "to": "ht)",
                   D::cut_short, 1, {}, "/d", AppSettings::DEFAULT_MIRROR},
        DamageCase{"SettingsNotAnObject", false, R"([{"default_save_dir": "/d"}])", D::wrong_shape, 1, {}, "",
                   AppSettings::DEFAULT_MIRROR},
        DamageCase{"SettingsWithANulByte", false,
                   std::string(R"({"default_save_dir": "/d", "speed_limit": 5NUL, )") + RULES + "]}", D::nul_byte, 1,
                   {}, "/d", MIRROR},
        DamageCase{"SettingsNotUtf8", false, std::string("{\"default_save_dir\": \"/d\xff\", ") + RULES + "]}",
                   D::invalid_utf8, 1, {}, "", MIRROR},
        DamageCase{"SettingsNestedTooDeep", false,
                   std::string(R"({"default_save_dir": "/d", "x": DEEP, )") + RULES + "]}", D::too_deep, 1, {}, "/d",
                   MIRROR}),
    [](const auto& info) { return std::string(info.param.name); });

#undef TASK

// Two tasks of a loaded list that would write one file (or one's partial
// file): the first keeps it, the later one loads failed, naming it, and never
// runs or touches that task's files while it is there. Numbers repeated or
// unusable get new ones; nothing is dropped, entries that are no task included.
TEST_F(TaskFile, NameClashesAndRepeatedNumbers) {
  file("a.bin.part", 5);
  write_all(dir / "tasks.json", R"({"next_id": 5, "tasks": [
      {"task_id": 1, "url": "http://h/a.bin", "save_dir": "DIR"},
      {"task_id": 2, "url": "http://other/a.bin", "save_dir": "DIR"},
      {"task_id": 3, "url": "http://h/b.bin", "save_dir": "DIR", "status": "失败"},
      {"task_id": 4, "url": "http://h/b.bin.part", "save_dir": "DIR", "status": "失败"},
      {"task_id": 1, "url": "http://h/c.bin", "save_dir": "DIR"},
      {"task_id": "7", "url": "http://h/d.bin", "save_dir": "DIR"},
      {"url": "http://h/e.bin", "save_dir": "DIR"},
      {"note": "no task"}]})");
  {
    std::string text = read_all(dir / "tasks.json");
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, json_dir());
    write_all(dir / "tasks.json", text);
  }
  platform::FileLoadReport report;
  EXPECT_EQ(manager->load_tasks(report), 7);
  EXPECT_FALSE(report.damaged());
  EXPECT_EQ(report.kept_as_is, 1u);
  const std::vector<std::int64_t> ids{1, 2, 3, 4, 5, 6, 7};
  const std::vector<TaskStatus> statuses{W, F, F, F, W, W, W};
  const auto check = [&](DownloadManager& m, const std::vector<TaskStatus>& want) {
    EXPECT_EQ(m.task_ids(), ids);
    std::vector<TaskStatus> got;
    for (const auto& row : m.snapshot()) got.push_back(row.status);
    EXPECT_EQ(got, want);
    const auto two = m.snapshot(2);
    const auto four = m.snapshot(4);
    ASSERT_TRUE(two && four);
    EXPECT_EQ(two->error.kind, ErrorKind::same_output);
    EXPECT_NE(two->error_msg.find("任务 #1 "), std::string::npos) << two->error_msg;
    EXPECT_NE(four->error_msg.find("任务 #3 "), std::string::npos) << four->error_msg;
    EXPECT_EQ(m.snapshot(5)->url, "http://h/c.bin");
    EXPECT_EQ(EngineAccess::next_id(m), 8);
  };
  check(*manager, statuses);

  // Started (the CLI starts failed tasks) or started over, a yielding task
  // fails again, naming the holder, without a request or a file touched.
  manager->pause_all();  // the waiting ones stay where they are
  manager->start_or_queue_task(2);
  manager->redownload_task(4);
  ASSERT_TRUE(eventually([&] { return EngineFixture::finished == 2; }));
  EXPECT_EQ(status(2), TaskStatus::failed);
  EXPECT_EQ(status(4), TaskStatus::failed);
  EXPECT_NE(manager->snapshot(2)->error_msg.find("任务 #1 "), std::string::npos);
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_EQ(read_all(fs::path(save_dir()) / "a.bin.part"), std::string(5, 'x'));

  // Saved and loaded again: the same list, the entry that is no task included.
  ASSERT_TRUE(manager->save_tasks());
  const std::string text = read_all(dir / "tasks.json");
  EXPECT_NE(text.find(R"("note": "no task")"), std::string::npos);
  EXPECT_EQ(text, json::parse(text).dump(2) + "\n");
  make_manager();
  platform::FileLoadReport again;
  EXPECT_EQ(manager->load_tasks(again), 7);
  EXPECT_EQ(again.kept_as_is, 1u);
  // The tasks paused above come back paused.
  constexpr auto P = TaskStatus::paused;
  check(*manager, {P, F, F, F, P, P, P});

  // Removing the yielding task leaves the holder's partial file; once the
  // holder is gone the name is free again.
  manager->remove_task(2);
  EXPECT_TRUE(fs::exists(fs::path(save_dir()) / "a.bin.part"));
  manager->remove_task(3);
  manager->pause_all();
  transport->script("http://h/b.bin.part", {ScriptedTransport::ok("four")});
  manager->start_or_queue_task(4);
  ASSERT_TRUE(reaches(4, TaskStatus::completed));
  EXPECT_EQ(read_all(fs::path(save_dir()) / "b.bin.part"), "four");
}

TEST_F(TaskFile, AFinishedRunsProofGoesOnceTheFileSaysCompleted) {
  finished("a", 10, 10);
  write_all(dir / "tasks.json", R"({"tasks": [{"task_id": 1, "url": "http://h/a", "save_dir": ")" + json_dir() +
                                    R"("}]})");
  manager->load_tasks();
  ASSERT_EQ(status(1), TaskStatus::completed);
  const auto proof = fs::path(save_dir()) / "a.part.json";
  EXPECT_TRUE(fs::exists(proof));
  manager->save_tasks();
  EXPECT_EQ(saved()["tasks"][0]["status"], "已完成");
  EXPECT_FALSE(fs::exists(proof));
  EXPECT_TRUE(fs::exists(fs::path(save_dir()) / "a"));
}

TEST_F(TaskFile, ValuesAreHeldInRangeAndSizesNeverLowered) {
  file("a", 50);
  write_all(dir / "tasks.json",
            R"({"tasks": [{"task_id": 1, "url": ")" + url("a") + R"(", "save_dir": ")" + json_dir() +
                R"(", "progress": 250.0, "total_size": -1, "downloaded_size": 20}]})");
  manager->load_tasks();
  auto t = EngineAccess::task(*manager, 1);
  EXPECT_DOUBLE_EQ(t->progress, 100.0);
  EXPECT_EQ(t->total_size, 0);
  EXPECT_EQ(t->downloaded_size, 50);
}

// A partial file fetched in pieces reaches further than its good bytes: after
// a restart the task counts what its record names good, not the file's length.
TEST_F(TaskFile, APartialFileCountsOnlyTheBytesItsRecordNamesGood) {
  struct Row {
    const char* name;
    bool ranged;
    bool same_link;
    std::int64_t downloaded;  // after loading
  };
  const Row rows[] = {
      {"pieces", true, true, 267},
      {"one connection", false, true, 379},  // good from its start up to its length
      {"another link's record", true, false, 379},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "f" + std::to_string(++n);
    file(name + ".part", 379);
    PartState state;
    state.url = row.same_link ? url(name) : url("other");
    state.total_size = 1000;
    state.ranged = row.ranged;
    if (row.ranged) state.ranges = {{0, 167}, {500, 600}};
    ASSERT_TRUE(write_part_state(fs::path(save_dir()) / (name + ".part.json"), state));
    write_all(dir / "tasks.json", R"({"tasks": [{"task_id": )" + std::to_string(n) + R"(, "url": ")" + url(name) +
                                      R"(", "save_dir": ")" + json_dir() + R"(", "status": "已暂停", "progress": 37.9, )" +
                                      R"("total_size": 1000, "downloaded_size": 379}]})");
    manager->load_tasks();
    const auto row_now = manager->snapshot(n);
    ASSERT_TRUE(row_now);
    EXPECT_EQ(row_now->downloaded_size, row.downloaded);
    EXPECT_NEAR(row_now->progress, row.downloaded / 10.0, 1e-9);
  }
}

// Loading again (the file may be an older save of this very list) adds only
// numbers the table lacks: a live task is never swapped for its record.
TEST_F(TaskFile, LoadingAgainNeverReplacesATaskInTheTable) {
  const auto live = put(1, "a", TaskStatus::paused, 100, 30);
  put(3, "c", TaskStatus::completed, 10, 10);
  write_all(dir / "tasks.json",
            R"({"next_id": 3, "tasks": [{"task_id": 1, "url": ")" + url("old") + R"(", "save_dir": ")" + json_dir() +
                R"("}, {"task_id": 2, "url": ")" + url("b") + R"(", "save_dir": ")" + json_dir() + R"("}]})");
  EXPECT_EQ(manager->load_tasks(), 1);
  EXPECT_EQ(manager->task_ids(), (std::vector<std::int64_t>{1, 3, 2}));
  EXPECT_EQ(EngineAccess::task(*manager, 1), live);
  EXPECT_EQ(status(1), TaskStatus::paused);
  EXPECT_EQ(EngineAccess::next_id(*manager), 4);
}

TEST_F(TaskFile, UnreadableFilesLoadNothing) {
  for (const std::string& content : {std::string("{\"tasks\": [\xff]}"), std::string("[]"), std::string(""),
                                    std::string(200000, '[') + std::string(200000, ']'),
                                    "{\"tasks\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    write_all(dir / "tasks.json", content);
    EXPECT_EQ(manager->load_tasks(), 0);
  }
  EXPECT_EQ(manager->task_count(), 0u);
  EXPECT_EQ(EngineAccess::next_id(*manager), 1);
}

TEST_F(TaskFile, NothingIsWrittenAfterTheFinalSave) {
  put(1, "a", TaskStatus::waiting);
  manager->save_tasks(true);
  const std::string final_content = read_all(dir / "tasks.json");
  put(2, "b", TaskStatus::waiting);
  manager->save_tasks();
  EXPECT_EQ(read_all(dir / "tasks.json"), final_content);
}

// With a save interval the manager keeps the file up to date by itself, on its
// own thread, while a transfer is held mid-way.
TEST_F(TaskFile, TheManagerSavesAChangedListByItself) {
  transport->script(url("a"), {ScriptedTransport::ok("aaaa")});
  transport->script(url("b"), {ScriptedTransport::ok(pattern(40000), true)});
  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = dir / "own.json";
  options.save_interval = 0.05;
  DownloadManager own(settings, options);
  own.add_task(url("a"), save_dir());
  own.add_task(url("b"), save_dir());
  const auto saved_statuses = [&] {
    std::vector<std::string> statuses;
    const auto text = read_all(dir / "own.json");
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.contains("tasks")) return statuses;
    for (const auto& t : doc["tasks"]) statuses.push_back(t.value("status", ""));
    return statuses;
  };
  // A running task is kept as waiting, to go on at the next start.
  ASSERT_TRUE(eventually([&] { return transport->active() == 1; }));
  EXPECT_TRUE(eventually([&] { return saved_statuses() == std::vector<std::string>{"已完成", "等待中"}; }))
      << read_all(dir / "own.json");
  // Cancelled tasks are not kept.
  own.cancel_task(2);
  EXPECT_TRUE(eventually([&] { return saved_statuses() == std::vector<std::string>{"已完成"}; }))
      << read_all(dir / "own.json");
}

TEST_F(TaskFile, ConcurrentSavesNeverInterleave) {
  for (int i = 1; i <= 200; ++i) put(i, "f" + std::to_string(i), TaskStatus::waiting);
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) manager->save_tasks();
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(saved()["tasks"].size(), 200u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}

#ifndef _WIN32  // fork() is POSIX-only
// A process killed while saving leaves a task file holding the old list or the
// new one, never a truncated one.
TEST_F(TaskFile, KilledWhileSavingLeavesAWholeFile) {
  for (int i = 1; i <= 2000; ++i) put(i, "f" + std::to_string(i), TaskStatus::waiting);
  manager->save_tasks();
  std::mt19937 rng(42);
  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Alternate between two lists, saving as fast as possible.
      for (int k = 0;; ++k) {
        if (k % 2) {
          put(2001, "extra", TaskStatus::waiting);
        } else {
          std::lock_guard lock(EngineAccess::lock(*manager));
          EngineAccess::tasks(*manager).erase(2001);
        }
        manager->save_tasks();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 40000)(rng)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    json doc;
    ASSERT_NO_THROW(doc = saved()) << "round " << round;
    const auto n = doc["tasks"].size();
    EXPECT_TRUE(n == 2000u || n == 2001u) << n;
  }
}
#endif

// --- one user per task file ---

TEST_F(TaskFile, ASecondManagerIsRefusedAndNamesTheHolder) {
  put(1, "a", TaskStatus::waiting);
  std::string holder = "untouched";
  ASSERT_TRUE(manager->lock_tasks_file(holder));
  EXPECT_EQ(holder, "");
  ASSERT_TRUE(manager->save_tasks());
  const std::string first_list = read_all(dir / "tasks.json");

  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = dir / "tasks.json";
  {
    DownloadManager second(settings, options);
    EXPECT_FALSE(second.lock_tasks_file(holder));
    EXPECT_EQ(holder, platform::process_description());
    EXPECT_NE(holder.find("(pid "), std::string::npos) << holder;
    // The refused one never writes the list, whatever it holds.
    second.add_task(url("b"), save_dir());
    EXPECT_FALSE(second.save_tasks());
    EXPECT_FALSE(second.save_tasks(true));
    EXPECT_EQ(read_all(dir / "tasks.json"), first_list);
  }
  // The first goes on saving; once it is gone, the list is free again.
  EXPECT_TRUE(manager->save_tasks());
  manager.reset();
  DownloadManager third(settings, options);
  EXPECT_TRUE(third.lock_tasks_file(holder));
  EXPECT_TRUE(third.save_tasks());
}

// --- a task file that cannot be written ---

struct SaveFailureCase {
  const char* name;
  const char* tasks_file;  // inside the test's folder
  const char* folder;      // made there first, if not empty
};

void PrintTo(const SaveFailureCase& c, std::ostream* os) { *os << c.name; }

class SaveFailure : public TaskFile, public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(SaveFailure, IsReportedOncePerSaveAndClearsAfterAGoodOne) {
  const SaveFailureCase& c = GetParam();
  if (*c.folder) fs::create_directories(dir / c.folder);
  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = dir / c.tasks_file;
  DownloadManager m(settings, options);
  std::vector<std::string> reports;
  m.on_save_failed = [&](const std::string& reason) {
    // No lock is held here: the manager can be asked anything.
    EXPECT_EQ(m.save_error(), reason);
    EXPECT_EQ(m.snapshot().size(), 1u);
    reports.push_back(reason);
  };
  m.add_task(url("a"), save_dir());
  // Where no lock can be made either, the list is not refused: its saves report.
  std::string holder;
  EXPECT_TRUE(m.lock_tasks_file(holder));

  EXPECT_FALSE(m.save_tasks());
  EXPECT_FALSE(m.save_tasks());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find(platform::path_to_utf8(dir / c.tasks_file)), std::string::npos) << reports[0];
  EXPECT_EQ(reports[0].find(".tmp-"), std::string::npos) << "names the task file, not its temporary";
  EXPECT_EQ(m.save_error(), reports[0]);

  // Mended: the next save writes and the error is gone.
  std::error_code ec;
  fs::remove_all(dir / c.tasks_file, ec);
  fs::create_directories((dir / c.tasks_file).parent_path());
  EXPECT_TRUE(m.save_tasks());
  EXPECT_EQ(m.save_error(), "");
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(json::parse(read_all(dir / c.tasks_file))["tasks"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFailure,
                         ::testing::Values(SaveFailureCase{"MissingFolder", "gone/tasks.json", ""},
                                           SaveFailureCase{"FolderInTheWay", "list/tasks.json", "list/tasks.json"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::test
