// The worker's decisions, driven through a scripted transport: ranges, statuses,
// retries and back-off, errors, and the display formatters.

#include "engine_fixture.h"

namespace quorvel::test {
namespace {

using Worker = EngineFixture;
using Kind = net::TransferResult::Kind;

Reply transient(std::string error = "Connection reset by peer") {
  Reply r;
  r.end = Kind::transient;
  r.error = std::move(error);
  return r;
}

TEST_F(Worker, PartialFileIsResumedWithARangeAndAppended) {
  const std::string body = pattern(30000);
  fs::create_directories(save_dir());
  write_all(fs::path(save_dir()) / "model.bin", body.substr(0, 1000));
  Reply r;
  r.status = 206;
  r.headers = {{"content-range", "bytes 1000-29999/30000"}};
  r.body = body.substr(1000);
  transport->script(url("model.bin"), {r});
  auto task = manager->add_task(url("model.bin"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_EQ(transport->requests().at(0).range.value_or("none"), "bytes=1000-");
  EXPECT_EQ(read_all(task->output_path()), body);
  EXPECT_EQ(task->total_size, 30000);
  EXPECT_DOUBLE_EQ(task->progress, 100.0);
}

TEST_F(Worker, A200AnswerToARangeStartsTheFileOver) {
  fs::create_directories(save_dir());
  write_all(fs::path(save_dir()) / "model.bin", "stale partial content");
  transport->script(url("model.bin"), {ScriptedTransport::ok("fresh")});
  auto task = manager->add_task(url("model.bin"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_EQ(read_all(task->output_path()), "fresh");
}

TEST_F(Worker, AnEmptyPartialFileSendsNoRange) {
  fs::create_directories(save_dir());
  write_all(fs::path(save_dir()) / "model.bin", "");
  transport->script(url("model.bin"), {ScriptedTransport::ok("abc")});
  manager->add_task(url("model.bin"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_FALSE(transport->requests().at(0).range.has_value());
}

TEST_F(Worker, ARangeStartingElsewhereIsNeverAppended) {
  fs::create_directories(save_dir());
  const auto file = fs::path(save_dir()) / "model.bin";
  write_all(file, "0123456789");
  Reply r;
  r.status = 206;
  r.headers = {{"Content-Range", "bytes 0-19/20"}};
  r.body = "01234567890123456789";
  transport->script(url("model.bin"), {r});
  manager->add_task(url("model.bin"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  EXPECT_EQ(read_all(file), "0123456789");
  EXPECT_NE(manager->get_task(1)->error_msg.find("范围"), std::string::npos) << manager->get_task(1)->error_msg;
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST_F(Worker, UnknownSizeKeepsProgressAtZeroUntilTheEnd) {
  Reply r;
  r.body = pattern(40000);
  r.hold = true;
  r.hold_after = 20000;
  transport->script(url("a"), {r});
  auto task = manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(eventually([&] { return task->downloaded_size == 20000; }));
  EXPECT_EQ(task->total_size, 0);
  EXPECT_DOUBLE_EQ(task->progress, 0.0);
  transport->release(url("a"));
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_DOUBLE_EQ(task->progress, 100.0);
}

// Statuses and headers that end the task at once, without a retry.
struct ImmediateFailure {
  const char* name;
  Reply reply;
  const char* error;
};

class FailsAtOnce : public EngineFixture, public ::testing::WithParamInterface<ImmediateFailure> {};

TEST_P(FailsAtOnce, WithoutRetry) {
  transport->script(url("a"), {GetParam().reply});
  manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  EXPECT_EQ(manager->get_task(1)->error_msg.substr(0, std::string(GetParam().error).size()), GetParam().error);
  EXPECT_EQ(transport->requests().size(), 1u);
  EXPECT_TRUE(sleeps.empty());
  // The finished-callback follows the final status.
  EXPECT_TRUE(eventually([&] { return finished == 1; }));
}

Reply with_status(int status) {
  Reply r;
  r.status = status;
  return r;
}
Reply with_header(int status, const char* name, const char* value) {
  Reply r;
  r.status = status;
  r.headers = {{name, value}};
  r.body = "x";
  return r;
}
Reply ends(Kind kind, const char* error) {
  Reply r = ScriptedTransport::ok("x");
  r.end = kind;
  r.error = error;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailsAtOnce,
    ::testing::Values(ImmediateFailure{"404", with_status(404), "HTTP 404"},
                      ImmediateFailure{"416", with_status(416), "HTTP 416"},
                      ImmediateFailure{"503", with_status(503), "HTTP 503"},
                      ImmediateFailure{"302", with_status(302), "HTTP 302"},
                      ImmediateFailure{"RangeStar", with_header(206, "Content-Range", "bytes 0-0/*"), "无效的 Content-Range"},
                      ImmediateFailure{"BadLength", with_header(200, "Content-Length", "12abc"), "无效的 Content-Length"},
                      ImmediateFailure{"OtherError", ends(Kind::failed, "Unsupported protocol"), "Unsupported protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Worker, ThreeTransientFailuresFailAfterWaitsOf2And4Seconds) {
  transport->script(url("a"), {transient("Recv failure: Connection reset by peer")});
  std::vector<std::string> notes;
  manager->add_observer([&] {
    auto t = manager->get_task(1);
    if (!t) return;
    std::lock_guard lock(manager->_lock);
    if (notes.empty() || notes.back() != t->error_msg) notes.push_back(t->error_msg);
  });
  manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  EXPECT_EQ(transport->requests().size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(manager->get_task(1)->error_msg, "Recv failure: Connection reset by peer");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "重试中 (1/3)..."), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "重试中 (2/3)..."), notes.end());
}

TEST_F(Worker, SuccessOnTheSecondAttemptResumesFromThePartialFile) {
  const std::string body = pattern(50000);
  Reply cut = ScriptedTransport::ok(body);
  cut.body = body.substr(0, 20000);
  cut.end = Kind::transient;
  cut.error = "transfer closed with outstanding read data remaining";
  Reply rest;
  rest.status = 206;
  rest.headers = {{"Content-Range", "bytes 20000-49999/50000"}};
  rest.body = body.substr(20000);
  transport->script(url("a"), {cut, rest});
  auto task = manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_EQ(sleeps, std::vector<double>{2.0});
  EXPECT_EQ(transport->requests().at(1).range.value_or(""), "bytes=20000-");
  EXPECT_EQ(read_all(task->output_path()), body);
  EXPECT_EQ(task->error_msg, "");
}

TEST_F(Worker, ErrorTextIsCutTo80CharactersOfValidUtf8) {
  std::string error;
  for (int i = 0; i < 100; ++i) error += "错";
  error += "\xff\xfe";
  transport->script(url("a"), {ends(Kind::failed, error.c_str())});
  manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "错";
  EXPECT_EQ(manager->get_task(1)->error_msg, expected);
}

TEST_F(Worker, AFolderThatCannotBeCreatedFailsTheTask) {
  write_all(dir / "blocker", "a file where a folder should be");
  transport->script(url("a"), {ScriptedTransport::ok("x")});
  manager->add_task(url("a"), (dir / "blocker" / "sub").string());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  EXPECT_FALSE(manager->get_task(1)->error_msg.empty());
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(Worker, PauseAndResumeMidTransferGiveTheSameFile) {
  const std::string body = pattern(300000);
  Reply r = ScriptedTransport::ok(body, true);
  r.hold_after = 100000;
  transport->script(url("a"), {r});
  auto task = manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(eventually([&] { return task->downloaded_size >= 98304; }));
  manager->pause_task(1);
  transport->release(url("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto held_at = task->downloaded_size.load();
  EXPECT_LE(held_at, 100000 + 8192);
  EXPECT_EQ(status(1), TaskStatus::paused);
  manager->resume_task(1);
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_EQ(read_all(task->output_path()), body);
}

TEST(Formatters, SpeedAndTimeTexts) {
  struct SpeedCase {
    double speed;
    const char* text;
  };
  for (const auto& c : {SpeedCase{0, "0.0 B/s"}, SpeedCase{1023.9, "1023.9 B/s"}, SpeedCase{1536, "1.5 KB/s"},
                        SpeedCase{1048575, "1024.0 KB/s"}, SpeedCase{3 * 1048576.0, "3.0 MB/s"}}) {
    EXPECT_EQ(DownloadManager::_format_speed(c.speed), c.text) << c.speed;
  }
  struct EtaCase {
    double seconds;
    const char* text;
  };
  for (const auto& c : {EtaCase{0, ""}, EtaCase{-5, ""}, EtaCase{0.5, "0秒"}, EtaCase{59.9, "59秒"},
                        EtaCase{125, "2分5秒"}, EtaCase{3599.9, "59分59秒"}, EtaCase{63 * 60, "1时3分"},
                        EtaCase{1e300, "277777777777时46分"}}) {
    EXPECT_EQ(DownloadManager::_format_eta(c.seconds), c.text) << c.seconds;
  }
  EXPECT_EQ(DownloadManager::_calc_eta(0, 100, 0), "");
  EXPECT_EQ(DownloadManager::_calc_eta(10, 0, 0), "");
  EXPECT_EQ(DownloadManager::_calc_eta(10, 100, 100), "");
  EXPECT_EQ(DownloadManager::_calc_eta(10, 1000, 400), "1分0秒");
}

TEST_F(Worker, TotalEtaCountsOnlyTasksOfKnownSize) {
  settings.max_concurrent_tasks = 0;
  transport->script(url("a"), {ScriptedTransport::ok("a", true)});
  transport->script(url("b"), {ScriptedTransport::ok("b", true)});
  auto a = manager->add_task(url("a"), save_dir());
  auto b = manager->add_task(url("b"), save_dir());
  a->speed = 1048576.0;
  a->total_size = 0;
  b->speed = 2 * 1048576.0;
  b->total_size = 2 * 1048576 * 10;
  b->downloaded_size = 0;
  EXPECT_EQ(manager->_calc_total_eta(), "10秒");
}

}  // namespace
}  // namespace quorvel::test
