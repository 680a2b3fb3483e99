// The worker's decisions, driven through a scripted transport: ranges, statuses,
// retries and back-off, errors, and the display formatters.

#include <condition_variable>
#include <thread>

#include "engine/format.h"
#include "engine/part_file.h"
#include "engine/worker_pool.h"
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

Reply range(std::int64_t start, const std::string& bytes, const std::string& total,
            std::vector<std::pair<std::string, std::string>> extra = {}) {
  Reply r;
  r.status = 206;
  r.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                     std::to_string(start + static_cast<std::int64_t>(bytes.size()) - 1) + "/" + total}};
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  r.body = bytes;
  return r;
}
Reply whole(const std::string& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
  Reply r = ScriptedTransport::ok(body);
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  return r;
}
Reply status_with(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

const std::string V1 = pattern(30000, 1);
const std::string V2 = pattern(30000, 2);  // the same file after the server changed it
const std::string V3 = pattern(40000, 3);  // ... and with another size

// What the task's files hold before it starts: the first `part` bytes of V1 in
// the partial file, recorded as coming with these validators. Unrecorded, the
// partial file holds V2's bytes and nothing says so.
struct Before {
  std::size_t part = 0;
  std::string etag = {};
  std::string last_modified = {};
  bool recorded = true;
};

struct ServerCase {
  const char* name;
  Before before;
  std::vector<Reply> replies;
  TaskStatus status;
  std::string file;           // the finished file, when completed
  std::string error;          // part of the error text, when failed
  std::vector<std::string> ranges;  // the Range of each request, in order
  std::vector<double> sleeps = {};
};

class ServerAnswers : public EngineFixture, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerAnswers, KeepOnlyBytesOfOneVersion) {
  const auto& c = GetParam();
  const auto out = fs::path(save_dir());
  fs::create_directories(out);
  if (c.before.part > 0 && !c.before.recorded) write_all(out / "model.bin.part", V2.substr(0, c.before.part));
  if (c.before.recorded && (c.before.part > 0 || !c.before.etag.empty())) {
    if (c.before.part > 0) write_all(out / "model.bin.part", V1.substr(0, c.before.part));
    PartState state;
    state.url = url("model.bin");
    state.total_size = static_cast<std::int64_t>(V1.size());
    state.etag = c.before.etag;
    state.last_modified = c.before.last_modified;
    ASSERT_TRUE(write_part_state(out / "model.bin.part.json", state));
  }
  transport->script(url("model.bin"), c.replies);
  manager->add_task(url("model.bin"), save_dir());
  ASSERT_TRUE(eventually([&] { return status(1) == TaskStatus::completed || status(1) == TaskStatus::failed; }));
  const auto task = EngineAccess::task(*manager, 1);
  EXPECT_EQ(status(1), c.status) << task->error_msg;
  if (c.status == TaskStatus::completed) {
    EXPECT_EQ(read_all(out / "model.bin"), c.file);
    EXPECT_FALSE(fs::exists(out / "model.bin.part"));
    EXPECT_EQ(task->downloaded_size, static_cast<std::int64_t>(c.file.size()));
  } else {
    EXPECT_NE(task->error_msg.find(c.error), std::string::npos) << task->error_msg;
    // A failure never leaves a file under the final name, and never loses or
    // changes the bytes the partial file held.
    EXPECT_FALSE(fs::exists(out / "model.bin"));
    if (c.before.part > 0) {
      EXPECT_EQ(read_all(out / "model.bin.part"), V1.substr(0, c.before.part));
    }
  }
  EXPECT_FALSE(fs::exists(out / "model.bin.part.new"));
  std::vector<std::string> ranges;
  for (const auto& r : transport->requests()) ranges.push_back(r.range.value_or("none"));
  EXPECT_EQ(ranges, c.ranges);
  EXPECT_EQ(sleeps, c.sleeps);
}

const std::vector<std::pair<std::string, std::string>> ETAG_V1 = {{"ETag", "\"v1\""}};
const std::vector<std::pair<std::string, std::string>> ETAG_V2 = {{"ETag", "\"v2\""}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAnswers,
    ::testing::Values(
        ServerCase{"FreshDownloadAsksForARangeFromZero", {}, {range(0, V1, "30000")}, TaskStatus::completed, V1, "",
                   {"bytes=0-4294967295"}},
        ServerCase{"ResumeAppendsTheRest", {1000, "\"v1\""}, {range(1000, V1.substr(1000), "30000", ETAG_V1)},
                   TaskStatus::completed, V1, "", {"bytes=1000-"}},
        ServerCase{"ShortRangesAreAskedOnUntilTheWholeFile",
                   {},
                   {range(0, V1.substr(0, 100), "30000"), range(100, V1.substr(100, 20000), "30000"),
                    range(20100, V1.substr(20100), "30000")},
                   TaskStatus::completed, V1, "", {"bytes=0-4294967295", "bytes=100-", "bytes=20100-"}},
        ServerCase{"UnknownTotalEndsWithARefusal",
                   {},
                   {range(0, V1.substr(0, 12345), "*"), status_with(416)},
                   TaskStatus::completed, V1.substr(0, 12345), "", {"bytes=0-4294967295", "bytes=12345-4294979640"}},
        ServerCase{"ChangedEtagStartsOver",
                   {1000, "\"v1\""},
                   {range(1000, V2.substr(1000), "30000", ETAG_V2), whole(V2, ETAG_V2)},
                   TaskStatus::completed, V2, "", {"bytes=1000-", "bytes=0-4294967295"}},
        ServerCase{"ChangedLastModifiedStartsOver",
                   {1000, "", "Mon, 01 Jan 2024 00:00:00 GMT"},
                   {range(1000, V2.substr(1000), "30000", {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}}),
                    whole(V2)},
                   TaskStatus::completed, V2, "", {"bytes=1000-", "bytes=0-4294967295"}},
        ServerCase{"ChangedSizeStartsOver", {1000}, {range(1000, V3.substr(1000), "40000"), whole(V3)},
                   TaskStatus::completed, V3, "", {"bytes=1000-", "bytes=0-4294967295"}},
        // Without a record nothing says which version the bytes are, nor that
        // they were written in order: none of them count.
        ServerCase{"AnUnrecordedPartialIsFetchedFromTheStart",
                   {1000, "", "", false},
                   {range(0, V1, "30000", ETAG_V1)},
                   TaskStatus::completed, V1, "", {"bytes=0-4294967295"}},
        // "Unknown" is not "same": a range without the validator the partial
        // file is known by, or with a weak ETag that changed, is another version.
        ServerCase{"ARangeWithoutTheValidatorStartsOver", {1000, "\"v1\""},
                   {range(1000, V2.substr(1000), "30000"), range(0, V2, "30000", ETAG_V2)},
                   TaskStatus::completed, V2, "", {"bytes=1000-", "bytes=0-4294967295"}},
        ServerCase{"AWeakETagThatChangedStartsOver", {1000, "W/\"a\""},
                   {range(1000, V2.substr(1000), "30000", {{"ETag", "W/\"b\""}}),
                    range(0, V2, "30000", {{"ETag", "W/\"b\""}})},
                   TaskStatus::completed, V2, "", {"bytes=1000-", "bytes=0-4294967295"}},
        // A known size is never replaced by a page that contradicts it.
        ServerCase{"AWholePageOfAnotherSizeForAKnownFileIsNotTheFile", {0, "\"v1\""},
                   {whole("<html>too many connections</html>", {{"Content-Type", "text/html"}})},
                   TaskStatus::failed, "", "错误页面", {"bytes=0-", "bytes=0-", "bytes=0-"}, {2, 4}},
        ServerCase{"WholeAnswerOfTheSameVersionKeepsThePartial", {1000, "\"v1\""}, {whole(V1, ETAG_V1)},
                   TaskStatus::completed, V1, "", {"bytes=1000-"}},
        ServerCase{"WholeAnswerOfANewVersionReplacesThePartialOnceItIsLonger", {1000, "\"v1\""}, {whole(V2, ETAG_V2)},
                   TaskStatus::completed, V2, "", {"bytes=1000-"}},
        ServerCase{"AShortPageAnsweringAResumeKeepsThePartial",
                   {20000},
                   {whole("<html>please log in</html>", {{"Content-Type", "text/html"}})},
                   TaskStatus::failed, "", "已保留已下载的部分", {"bytes=20000-"}},
        ServerCase{"APageOfUnknownLengthAnsweringAResumeKeepsThePartial",
                   {20000},
                   {[] {
                     Reply r;
                     r.body = "<html>please log in</html>";
                     return r;
                   }()},
                   TaskStatus::failed, "", "已保留已下载的部分", {"bytes=20000-"}},
        ServerCase{"ALongerRangeThanAnnouncedWritesNothing",
                   {},
                   {[] {
                     Reply r = range(0, V1.substr(0, 100), "30000");
                     r.body = V1.substr(0, 200);
                     return r;
                   }()},
                   TaskStatus::failed, "", "多于", {"bytes=0-4294967295", "bytes=0-", "bytes=0-"}, {2.0, 4.0}},
        ServerCase{"ARangeWithoutContentRangeWritesNothing",
                   {1000},
                   {[] {
                     Reply r;
                     r.status = 206;
                     r.body = V1.substr(1000);
                     return r;
                   }()},
                   TaskStatus::failed, "", "Content-Range", {"bytes=1000-", "bytes=1000-", "bytes=1000-"}, {2.0, 4.0}},
        ServerCase{"ARangeStartingElsewhereIsNeverAppended",
                   {1000},
                   {range(0, V1, "30000")},
                   TaskStatus::failed, "", "范围", {"bytes=1000-", "bytes=1000-", "bytes=1000-"}, {2.0, 4.0}},
        ServerCase{"AnInvalidLengthIsAFailedAttempt",
                   {},
                   {[] {
                      Reply r;
                      r.headers = {{"Content-Length", "12abc"}};
                      r.body = "x";
                      return r;
                    }()},
                   TaskStatus::failed, "", "无效的 Content-Length", {"bytes=0-4294967295", "bytes=0-4294967295", "bytes=0-4294967295"}, {2.0, 4.0}},
        ServerCase{"ACompressedBodyIsRefused",
                   {},
                   {whole("\x1f\x8b compressed", {{"Content-Encoding", "gzip"}})},
                   TaskStatus::failed, "", "Content-Encoding: gzip", {"bytes=0-4294967295"}},
        ServerCase{"APartialLargerThanTheRemoteFileSaysSo",
                   {20000},
                   {status_with(416, {{"Content-Range", "bytes */10000"}})},
                   TaskStatus::failed, "", "重新下载", {"bytes=20000-"}},
        ServerCase{"AWholePartialIsCompletedByTheRefusal",
                   {30000},
                   {status_with(416, {{"Content-Range", "bytes */30000"}})},
                   TaskStatus::completed, V1, "", {"bytes=30000-"}},
        ServerCase{"RateLimitWaitsItsResetTimePlusOne",
                   {},
                   {status_with(429, {{"RateLimit", "\"resolvers\";r=0;t=7"}}), range(0, V1, "30000")},
                   TaskStatus::completed, V1, "", {"bytes=0-4294967295", "bytes=0-4294967295"}, {8.0}},
        ServerCase{"RetryAfterSecondsIsWaited",
                   {1000},
                   {status_with(503, {{"Retry-After", "3"}}), range(1000, V1.substr(1000), "30000")},
                   TaskStatus::completed, V1, "", {"bytes=1000-", "bytes=1000-"}, {3.0}},
        ServerCase{"RetryAfterADateIsWaitedByTheServersClock",
                   {},
                   {status_with(503, {{"Date", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                      {"Retry-After", "Wed, 21 Oct 2015 07:28:20 GMT"}}),
                    range(0, V1, "30000")},
                   TaskStatus::completed, V1, "", {"bytes=0-4294967295", "bytes=0-4294967295"}, {20.0}},
        ServerCase{"BusyServersAreWaitedOutWithoutUsingUpRetries",
                   {},
                   {status_with(502), status_with(504), status_with(503), status_with(429), range(0, V1, "30000")},
                   TaskStatus::completed, V1, "", {"bytes=0-4294967295", "bytes=0-4294967295", "bytes=0-4294967295", "bytes=0-4294967295", "bytes=0-4294967295"},
                   {5.0, 10.0, 20.0, 40.0}},
        ServerCase{"TheStorageRefusingAHugeFileSaysWhy", {}, {status_with(400, {{"X-Linked-Size", "500000000000"}})},
                   TaskStatus::failed, "", "400 GB", {"bytes=0-4294967295"}},
        ServerCase{"AccessRefusalsSaySoAtOnce", {}, {status_with(403)}, TaskStatus::failed, "", "访问权限",
                   {"bytes=0-4294967295"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Worker, UnknownSizeKeepsProgressAtZeroUntilTheEnd) {
  Reply r;
  r.body = pattern(40000);
  r.hold = true;
  r.hold_after = 20000;
  transport->script(url("a"), {r});
  auto task = EngineAccess::task(*manager, manager->add_task(url("a"), save_dir()));
  ASSERT_TRUE(eventually([&] { return task->downloaded_size == 20000; }));
  EXPECT_EQ(task->total_size, 0);
  EXPECT_DOUBLE_EQ(task->progress, 0.0);
  transport->release(url("a"));
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_DOUBLE_EQ(task->progress, 100.0);
}

TEST_F(Worker, ResumesAskForTheSameVersionOnly) {
  const auto out = fs::path(save_dir());
  fs::create_directories(out);
  write_all(out / "model.bin.part", V1.substr(0, 1000));
  PartState state;
  state.url = url("model.bin");
  state.etag = "\"v1\"";
  ASSERT_TRUE(write_part_state(out / "model.bin.part.json", state));
  transport->script(url("model.bin"), {range(1000, V1.substr(1000), "30000", ETAG_V1)});
  manager->add_task(url("model.bin"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  const auto headers = transport->requests().at(0).headers;
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"If-Range", "\"v1\""}}));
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
  EXPECT_EQ(EngineAccess::task(*manager, 1)->error_msg.substr(0, std::string(GetParam().error).size()), GetParam().error);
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
                      ImmediateFailure{"302", with_status(302), "HTTP 302"},
                      ImmediateFailure{"OtherError", ends(Kind::failed, "Unsupported protocol"), "Unsupported protocol"},
                      ImmediateFailure{"ControlCharactersFromTheServer",
                                       ends(Kind::failed, "bad \x1b[31mred\x1b[0m\r\nline"),
                                       "bad \xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m\xEF\xBF\xBD\xEF\xBF\xBDline"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Worker, ThreeTransientFailuresFailAfterWaitsOf2And4Seconds) {
  transport->script(url("a"), {transient("Recv failure: Connection reset by peer")});
  // The notes the observers saw; observers run on the worker's thread.
  auto notes = std::make_shared<std::pair<std::mutex, std::vector<TaskNote>>>();
  manager->add_observer([m = manager.get(), notes] {
    const auto row = m->snapshot(1);
    if (!row) return;
    std::lock_guard lock(notes->first);
    if (notes->second.empty() || notes->second.back() != row->note) notes->second.push_back(row->note);
  });
  manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  ASSERT_TRUE(eventually([&] { return finished == 1; }));  // the last observer call has returned
  EXPECT_EQ(transport->requests().size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(EngineAccess::task(*manager, 1)->error_msg, "Recv failure: Connection reset by peer");
  const auto failed = manager->snapshot(1);
  EXPECT_EQ(failed->note.kind, TaskNote::Kind::none);  // a failed task waits for nothing
  {
    std::lock_guard lock(notes->first);
    const auto retrying = [](int n) { return TaskNote{.kind = TaskNote::Kind::retrying, .n = n, .of = 3}; };
    for (int n : {1, 2}) {
      EXPECT_NE(std::find(notes->second.begin(), notes->second.end(), retrying(n)), notes->second.end()) << n;
    }
  }
  // The history: both retries with their reason, then the failure.
  const auto details = manager->details(1);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->history.size(), 3u);
  EXPECT_EQ(details->history[0].kind, TaskEvent::Kind::retry);
  EXPECT_EQ(details->history[0].n, 1);
  EXPECT_EQ(details->history[1].n, 2);
  EXPECT_EQ(details->history[1].error.detail, "Recv failure: Connection reset by peer");
  EXPECT_EQ(details->history[2].kind, TaskEvent::Kind::failed);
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
  auto task = EngineAccess::task(*manager, manager->add_task(url("a"), save_dir()));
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
  EXPECT_EQ(EngineAccess::task(*manager, 1)->error_msg, expected);
}

TEST_F(Worker, AFolderThatCannotBeCreatedFailsTheTask) {
  write_all(dir / "blocker", "a file where a folder should be");
  transport->script(url("a"), {ScriptedTransport::ok("x")});
  manager->add_task(url("a"), (dir / "blocker" / "sub").string());
  ASSERT_TRUE(reaches(1, TaskStatus::failed));
  EXPECT_FALSE(EngineAccess::task(*manager, 1)->error_msg.empty());
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(Worker, PauseAndResumeMidTransferGiveTheSameFile) {
  const std::string body = pattern(300000);
  Reply r = ScriptedTransport::ok(body, true);
  r.hold_after = 100000;
  transport->script(url("a"), {r});
  auto task = EngineAccess::task(*manager, manager->add_task(url("a"), save_dir()));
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

// The limit holds over time whatever the pieces' size: below one piece per
// second too, where a limit that forgets its overshoot lets through several
// times too much.
TEST(SpeedLimit, HoldsOverTimeForAnyLimitAndPieceSize) {
  struct LimitCase {
    std::int64_t kb;
    std::size_t piece;
  };
  for (const auto& c : {LimitCase{1, 8192}, LimitCase{5, 8192}, LimitCase{100, 8192}, LimitCase{100, 1000},
                        LimitCase{10000, 8192}}) {
    TempDir dir;
    AppSettings settings{dir / "settings.json"};
    settings.speed_limit = c.kb;
    double now = 1000.0;
    DownloadManager::Options options;
    options.transport = std::make_shared<ScriptedTransport>();
    options.tasks_file = dir / "tasks.json";
    options.clock = [&] { return now; };
    options.throttle_sleep = [&](double seconds) { now += seconds; };
    DownloadManager manager(settings, options);
    const double start = now;
    std::int64_t passed = 0;
    // Ten simulated seconds, with some real time between pieces too.
    while (now - start < 10.0) {
      EngineAccess::throttle(manager, c.piece);
      passed += static_cast<std::int64_t>(c.piece);
      now += 0.0001;
    }
    const double target = static_cast<double>(c.kb) * 1024.0 * (now - start);
    EXPECT_LE(static_cast<double>(passed), target * 1.05 + static_cast<double>(c.piece)) << c.kb << " KB/s";
    EXPECT_GE(static_cast<double>(passed), target * 0.95) << c.kb << " KB/s";
  }
}

// A manager whose limit sleeps advance `now` instead of the clock.
DownloadManager::Options limited_by_a_fake_clock(const TempDir& dir, std::atomic<double>& now) {
  DownloadManager::Options options;
  options.transport = std::make_shared<ScriptedTransport>();
  options.tasks_file = dir / "tasks.json";
  options.clock = [&now] { return now.load(); };
  options.throttle_sleep = [&now](double seconds) {
    now.fetch_add(seconds);
    // Long enough for the others to queue, and for a thread that has just had
    // its turn to be back in the queue even on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  return options;
}

// Downloads held by the limit at once each get an even share of it, however
// many connections each has: one that has just had its turn never takes the
// next before the others.
TEST(SpeedLimit, SharedEvenlyBetweenDownloads) {
  for (const std::vector<int>& connections : {std::vector<int>{1, 1, 1}, std::vector<int>{4, 1}, std::vector<int>{16, 2, 1}}) {
    TempDir dir;
    AppSettings settings{dir / "settings.json"};
    settings.speed_limit = 100;
    std::atomic<double> now{1000.0};
    DownloadManager manager(settings, limited_by_a_fake_clock(dir, now));
    const std::size_t downloads = connections.size();
    std::vector<std::unique_ptr<DownloadTask>> tasks;
    std::vector<std::atomic<std::int64_t>> passed(downloads);
    std::vector<std::thread> threads;
    const double end = now + 10.0;
    for (std::size_t i = 0; i < downloads; ++i) {
      tasks.push_back(std::make_unique<DownloadTask>(static_cast<std::int64_t>(i + 1), "http://127.0.0.1:9/f", dir.path().string()));
    }
    for (std::size_t i = 0; i < downloads; ++i) {
      for (int c = 0; c < connections[i]; ++c) {
        threads.emplace_back([&, i] {
          while (now.load() < end) {
            EngineAccess::throttle(manager, DownloadManager::CHUNK_SIZE, tasks[i].get());
            // Not the turns still queued at the end: a task with more
            // connections has more of them.
            if (now.load() <= end) passed[i] += static_cast<std::int64_t>(DownloadManager::CHUNK_SIZE);
          }
        });
      }
    }
    for (auto& t : threads) t.join();
    double mean = 0;
    for (const auto& p : passed) mean += static_cast<double>(p.load()) / static_cast<double>(downloads);
    for (std::size_t i = 0; i < downloads; ++i) {
      EXPECT_NEAR(static_cast<double>(passed[i]), mean, mean * 0.2)
          << "download " << i << " of " << downloads << ", with " << connections[i] << " connections";
    }
  }
}

// Turns asked without a waiting thread (a transfer on the transport's thread)
// queue with the waiting threads: each download gets an even share whichever
// way its connections ask, and the limit holds over the whole. One that leaves
// while it waits (forget) is never let through after.
TEST(SpeedLimit, TurnsAskedWithoutAThreadShareTheQueue) {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  settings.speed_limit = 100;
  std::atomic<double> now{1000.0};
  DownloadManager manager(settings, limited_by_a_fake_clock(dir, now));
  DownloadTask waiting(1, "http://127.0.0.1:9/f", dir.path().string());
  DownloadTask asking(2, "http://127.0.0.1:9/g", dir.path().string());
  DownloadTask leaving(3, "http://127.0.0.1:9/h", dir.path().string());
  const double start = now.load();
  const double end = start + 10.0;
  constexpr auto chunk = DownloadManager::CHUNK_SIZE;
  std::atomic<std::int64_t> by_thread{0};
  std::atomic<std::int64_t> by_asking{0};
  std::atomic<int> left_let_through{0};

  // Four asking connections: each asks again as soon as its turn has come.
  struct Chain {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
  };
  auto chain = std::make_shared<Chain>();
  std::function<void()> ask_on = [&] {
    while (now.load() < end) {
      const auto ticket = EngineAccess::ask_turn(manager, chunk, &asking, [&] {
        if (now.load() <= end) by_asking += static_cast<std::int64_t>(chunk);
        ask_on();
      });
      if (ticket != 0) return;  // its go goes on
      if (now.load() <= end) by_asking += static_cast<std::int64_t>(chunk);
    }
    std::lock_guard guard(chain->lock);
    --chain->running;
    chain->done.notify_all();
  };
  chain->running = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(ask_on);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (now.load() < end) {
        EngineAccess::throttle(manager, chunk, &waiting);
        if (now.load() <= end) by_thread += static_cast<std::int64_t>(chunk);
      }
    });
  }
  // A turn asked and given up while others hold the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto ticket = EngineAccess::ask_turn(manager, chunk, &leaving, [&] { ++left_let_through; });
  EXPECT_NE(ticket, 0u);
  EngineAccess::forget_turn(manager, ticket);
  for (auto& t : threads) t.join();
  {
    std::unique_lock guard(chain->lock);
    ASSERT_TRUE(chain->done.wait_for(guard, scaled(std::chrono::seconds(20)), [&] { return chain->running == 0; }));
  }
  const double passed = static_cast<double>(by_thread + by_asking);
  const double target = 100.0 * 1024.0 * (now.load() - start);
  EXPECT_LE(passed, target * 1.05 + 6 * chunk);
  EXPECT_GE(passed, target * 0.9);
  EXPECT_NEAR(static_cast<double>(by_thread), static_cast<double>(by_asking), passed * 0.1);
  EXPECT_EQ(left_let_through, 0);
}

// A task with a limit of its own keeps to it, over one connection (take) or
// several (ask), while an unlimited task takes the rest of the shared limit:
// the limited one neither holds the others up nor wastes the shared allowance.
TEST(SpeedLimit, ATaskOfItsOwnLimitLeavesTheRestToTheOthers) {
  for (const int connections : {1, 4}) {
    TempDir dir;
    AppSettings settings{dir / "settings.json"};
    settings.speed_limit = 200;
    DownloadManager::Options options;
    options.transport = std::make_shared<ScriptedTransport>();
    options.tasks_file = dir / "tasks.json";
    DownloadManager manager(settings, options);
    DownloadTask limited(1, "http://127.0.0.1:9/f", dir.path().string());
    DownloadTask free(2, "http://127.0.0.1:9/g", dir.path().string());
    constexpr std::int64_t OWN = 40 * 1024;
    limited.speed_limit = OWN;
    constexpr auto chunk = DownloadManager::CHUNK_SIZE;
    std::atomic<std::int64_t> by_limited{0};
    std::atomic<std::int64_t> by_free{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(3);
    const auto running = [&] { return std::chrono::steady_clock::now() < end; };

    // Several connections ask without a thread; each asks again once let through.
    std::mutex chain_lock;
    std::condition_variable chain_done;
    int chains = connections > 1 ? connections : 0;
    std::function<void()> ask_on = [&] {
      while (running()) {
        const auto ticket = EngineAccess::ask_turn(manager, chunk, &limited, [&] {
          by_limited += static_cast<std::int64_t>(chunk);
          ask_on();
        });
        if (ticket != 0) return;
        by_limited += static_cast<std::int64_t>(chunk);
      }
      std::lock_guard guard(chain_lock);
      --chains;
      chain_done.notify_all();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < chains; ++i) threads.emplace_back(ask_on);
    if (connections == 1) {
      threads.emplace_back([&] {
        while (running() && EngineAccess::throttle(manager, chunk, &limited)) by_limited += chunk;
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (running() && EngineAccess::throttle(manager, chunk, &free)) by_free += chunk;
      });
    }
    for (auto& t : threads) t.join();
    {
      std::unique_lock guard(chain_lock);
      ASSERT_TRUE(chain_done.wait_for(guard, scaled(std::chrono::seconds(20)), [&] { return chains == 0; }));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double own = static_cast<double>(by_limited);
    const double rest = static_cast<double>(by_free);
    EXPECT_LE(own, OWN * seconds * 1.1 + connections * chunk) << connections << " connections";
    EXPECT_GE(own, OWN * seconds * 0.5) << connections << " connections";
    EXPECT_GE(rest, 2.5 * own) << connections << " connections";
    EXPECT_LE(own + rest, 200.0 * 1024 * seconds * 1.05 + 4 * chunk) << connections << " connections";
  }
}

// A download held at a very low limit lets go within a second of a pause or
// cancel, even while others wait for their turns.
TEST(SpeedLimit, PauseAndCancelLetGoAtOnce) {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  settings.speed_limit = 1;  // 1 KB/s: each chunk is eight seconds' worth
  DownloadManager::Options options;
  options.transport = std::make_shared<ScriptedTransport>();
  options.tasks_file = dir / "tasks.json";
  DownloadManager manager(settings, options);
  DownloadTask held(1, "http://127.0.0.1:9/f", dir.path().string());
  DownloadTask other(2, "http://127.0.0.1:9/g", dir.path().string());
  std::atomic<int> let_go{0};
  std::vector<std::thread> threads;
  for (DownloadTask* t : {&held, &held, &held, &other}) {
    threads.emplace_back([&, t] {
      while (EngineAccess::throttle(manager, DownloadManager::CHUNK_SIZE, t)) {
      }
      ++let_go;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  held._pause_event.clear();
  other._cancel_flag = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(let_go, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(1)));
}

// Each kind a user meets reads as a Chinese reason; the technical text stays
// after it in the full text (tooltip, details, stored text).
TEST(Formatters, FailureReasonsAreChineseWithTheDetailAfterThem) {
  struct Case {
    TaskError error;
    const char* reason;
    const char* full;
  };
  const std::string curl = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  const Case cases[] = {
      {{.kind = ErrorKind::connection_refused, .detail = curl}, "无法连接到服务器", nullptr},
      {{.kind = ErrorKind::name_not_resolved, .detail = "Could not resolve host: nowhere"}, "无法解析服务器的地址",
       "无法解析服务器的地址 (Could not resolve host: nowhere)"},
      {{.kind = ErrorKind::connect_timeout, .detail = "Connection timed out after 30001 ms"}, "连接超时", nullptr},
      {{.kind = ErrorKind::read_timeout, .seconds = 60}, "读取超时: 60 秒内没有收到数据", nullptr},
      {{.kind = ErrorKind::too_slow, .size = 1024, .seconds = 0.5}, "速度过低: 0.5 秒内不足 1 KB", nullptr},
      {{.kind = ErrorKind::tls, .detail = "TLS connect error"}, "安全连接 (TLS) 失败", nullptr},
      {{.kind = ErrorKind::certificate, .detail = "SSL certificate problem"}, "服务器的证书未通过校验", nullptr},
      {{.kind = ErrorKind::connection_reset, .detail = "Recv failure: Connection reset by peer"}, "连接被中断",
       "连接被中断 (Recv failure: Connection reset by peer)"},
      {{.kind = ErrorKind::proxy_unreachable, .detail = curl}, "无法连接到代理服务器", nullptr},
      {{.kind = ErrorKind::proxy_auth}, "代理服务器拒绝了身份验证: 代理的用户名或密码不正确，或没有填写", nullptr},
      {{.kind = ErrorKind::too_many_redirects, .detail = "超过 10 次"}, "重定向次数过多", "重定向次数过多 (超过 10 次)"},
      {{.kind = ErrorKind::https_downgrade, .detail = "http://127.0.0.1:1/x"}, "拒绝从 HTTPS 重定向到 HTTP",
       "拒绝从 HTTPS 重定向到 HTTP: http://127.0.0.1:1/x"},
      // The system's text leads with the same reason, so it is the whole text.
      {{.kind = ErrorKind::disk_full, .detail = "磁盘空间不足 (No space left on device): /d/a.bin.part"},
       "磁盘空间不足", "磁盘空间不足 (No space left on device): /d/a.bin.part"},
      {{.kind = ErrorKind::permission_denied, .detail = "没有权限 (Permission denied): /d/a.bin.part"}, "没有权限",
       "没有权限 (Permission denied): /d/a.bin.part"},
      {{.kind = ErrorKind::http_status, .code = 401}, "HTTP 401: 此文件可能需要访问权限", nullptr},
      {{.kind = ErrorKind::http_status, .code = 403}, "HTTP 403: 此文件可能需要访问权限", nullptr},
      {{.kind = ErrorKind::http_status, .code = 404}, "HTTP 404: 服务器上没有这个文件 (链接可能有误，或文件已被删除)", nullptr},
      {{.kind = ErrorKind::http_status, .code = 410}, "HTTP 410: 文件已被服务器删除", nullptr},
      {{.kind = ErrorKind::http_status, .code = 416}, "HTTP 416: 服务器拒绝了请求的数据范围", nullptr},
      {{.kind = ErrorKind::http_status, .code = 429}, "HTTP 429: 请求过多，服务器限流", nullptr},
      {{.kind = ErrorKind::http_status, .code = 500}, "HTTP 500: 服务器内部出错", nullptr},
      {{.kind = ErrorKind::http_status, .code = 502}, "HTTP 502: 服务器或镜像的网关出错，通常过一会儿就好", nullptr},
      {{.kind = ErrorKind::http_status, .code = 503}, "HTTP 503: 服务器暂时不可用", nullptr},
      {{.kind = ErrorKind::http_status, .code = 507}, "HTTP 507: 服务器出错", nullptr},
      {{.kind = ErrorKind::http_status, .code = 400}, "HTTP 400", nullptr},
      {{.kind = ErrorKind::http_status, .code = 400, .size = std::int64_t{500} << 30},
       "HTTP 400: 存储服务拒绝了这个 536 GB 的文件。大于约 400 GB 的文件目前无法通过 HTTP 下载", nullptr},
      {{.kind = ErrorKind::check_sha256},
       "校验失败: SHA-256 不符。已下载的数据不可信，再次开始此任务将重新下载整个文件", nullptr},
      // The digest the file had.
      {{.kind = ErrorKind::check_sha256, .detail = "9f86d081"},
       "校验失败: SHA-256 不符。已下载的数据不可信，再次开始此任务将重新下载整个文件",
       "校验失败: SHA-256 不符。已下载的数据不可信，再次开始此任务将重新下载整个文件 (实际值 9f86d081)"},
      {{.kind = ErrorKind::local_larger, .size = 200, .total = 100},
       "本地已下载的部分 (200 字节) 大于服务器上的文件 (100 字节)，请使用“重新下载”", nullptr},
      // A task file of an older version keeps only the text.
      {{.kind = ErrorKind::other, .detail = "HTTP 404"}, "HTTP 404", "HTTP 404"},
      {{.kind = ErrorKind::unknown}, "未知错误", nullptr},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_reason(c.error), c.reason) << c.error.detail;
    const std::string full = c.full ? std::string(c.full)
                             : c.error.detail.empty() ? std::string(c.reason)
                                                      : std::string(c.reason) + " (" + c.error.detail + ")";
    EXPECT_EQ(format_error(c.error), full);
  }
  EXPECT_EQ(format_error({.kind = ErrorKind::connection_refused, .detail = curl}), "无法连接到服务器 (" + curl + ")");

  EXPECT_EQ(format_note({}), "");
  EXPECT_EQ(format_note({.kind = TaskNote::Kind::retrying, .n = 1, .of = 3}), "重试中 (1/3)...");
  EXPECT_EQ(format_note({.kind = TaskNote::Kind::busy_wait, .seconds = 29.2}), "服务器繁忙，等待 30 秒...");
  EXPECT_EQ(format_event({.kind = TaskEvent::Kind::busy_wait, .seconds = 5, .error = {.code = 503}}),
            "服务器繁忙 (HTTP 503)，等待 5 秒");
  EXPECT_EQ(format_event({.kind = TaskEvent::Kind::retry, .n = 2, .of = 3, .error = {.kind = ErrorKind::connection_reset}}),
            "第 2/3 次尝试失败，稍后重试: 连接被中断");
}

TEST(Formatters, SpeedAndTimeTexts) {
  struct SpeedCase {
    double speed;
    const char* text;
  };
  for (const auto& c : {SpeedCase{0, "0.0 B/s"}, SpeedCase{1023.9, "1023.9 B/s"}, SpeedCase{1536, "1.5 KB/s"},
                        SpeedCase{1048575, "1024.0 KB/s"}, SpeedCase{3 * 1048576.0, "3.0 MB/s"}}) {
    EXPECT_EQ(format_speed(c.speed), c.text) << c.speed;
  }
  struct EtaCase {
    double seconds;
    const char* text;
  };
  for (const auto& c : {EtaCase{0, ""}, EtaCase{-5, ""}, EtaCase{0.5, "0秒"}, EtaCase{59.9, "59秒"},
                        EtaCase{125, "2分5秒"}, EtaCase{3599.9, "59分59秒"}, EtaCase{63 * 60, "1时3分"},
                        EtaCase{1e300, "277777777777时46分"}}) {
    EXPECT_EQ(format_eta(c.seconds), c.text) << c.seconds;
  }
  EXPECT_EQ(format_remaining(0, 100, 0), "");
  EXPECT_EQ(format_remaining(10, 0, 0), "");
  EXPECT_EQ(format_remaining(10, 100, 100), "");
  EXPECT_EQ(format_remaining(10, 1000, 400), "1分0秒");
}

TEST_F(Worker, TotalEtaCountsOnlyTasksOfKnownSize) {
  settings.max_concurrent_tasks = 0;
  transport->script(url("a"), {ScriptedTransport::ok("a", true)});
  transport->script(url("b"), {ScriptedTransport::ok("b", true)});
  auto a = EngineAccess::task(*manager, manager->add_task(url("a"), save_dir()));
  auto b = EngineAccess::task(*manager, manager->add_task(url("b"), save_dir()));
  a->speed = 1048576.0;
  a->total_size = 0;
  b->speed = 2 * 1048576.0;
  b->total_size = 2 * 1048576 * 10;
  b->downloaded_size = 0;
  EXPECT_EQ(manager->totals().eta_text, "10秒");
  Totals totals = manager->totals();
  EXPECT_EQ(totals.downloading, 2);
  EXPECT_EQ(totals.speed, 3 * 1048576.0);

  // Under a limit the total never reads above it, and the time left follows.
  settings.speed_limit = 1024;
  totals = manager->totals();
  EXPECT_EQ(totals.speed, 1048576.0);
  EXPECT_EQ(totals.eta_text, "20秒");
}

// What the power-off waits for: tasks, and none of them left to transfer.
TEST_F(Worker, AllTasksEndedOnlyWhenNothingIsLeft) {
  EXPECT_FALSE(manager->all_tasks_ended()) << "an empty list";
  settings.max_concurrent_tasks = 1;
  transport->script(url("a"), {ScriptedTransport::ok("a")});
  transport->script(url("b"), {ScriptedTransport::ok("b", true)});
  transport->script(url("c"), {ScriptedTransport::ok("c")});
  manager->add_task(url("a"), save_dir());
  ASSERT_TRUE(reaches(1, TaskStatus::completed));
  EXPECT_TRUE(manager->all_tasks_ended());
  manager->add_task(url("b"), save_dir());  // held mid-transfer
  manager->add_task(url("c"), save_dir());  // waits for the slot
  ASSERT_TRUE(reaches(2, TaskStatus::downloading));
  EXPECT_FALSE(manager->all_tasks_ended());
  manager->pause_task(2);
  EXPECT_FALSE(manager->all_tasks_ended()) << "a paused task";
  manager->cancel_task(2);
  ASSERT_TRUE(reaches(3, TaskStatus::completed));
  EXPECT_TRUE(manager->all_tasks_ended());
  const auto row = manager->snapshot(2);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, TaskStatus::cancelled);
  EXPECT_FALSE(manager->snapshot(42).has_value());
}

// Finished files wait for one flush together. Until their names are on disk
// they show downloading, and their slots already serve the next files. What
// a crash leaves at that moment (bytes whole under the partial names, no
// final name) goes on to whole files in the next run.
TEST_F(Worker, FinishedFilesTakeTheirNamesInABatchAndACrashBeforeThatResumes) {
  namespace fs = std::filesystem;
  settings.max_concurrent_tasks = 2;
  constexpr int count = 6;
  std::mutex hold_mutex;
  std::condition_variable hold_cv;
  bool hold_open = false;
  int batches_held = 0;
  EngineAccess::before_renames(*manager, [&] {
    std::unique_lock lock(hold_mutex);
    ++batches_held;
    hold_cv.notify_all();
    hold_cv.wait(lock, [&] { return hold_open; });
  });
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies.push_back(pattern(20000 + 1000 * i, i + 1));
    transport->script(url("s" + std::to_string(i)), {ScriptedTransport::ok(bodies.back())});
  }
  for (int i = 0; i < count; ++i) ASSERT_TRUE(manager->add_task(url("s" + std::to_string(i)), save_dir()));
  const auto file = [&](int i) { return dir / "out" / ("s" + std::to_string(i)); };
  const auto part = [&](int i) { return part_path_for(file(i)); };

  // The first batch is held after its flush: every file was fetched all the
  // same, two at a time, and handed over (no slot is held by a whole file);
  // none is completed or under its final name.
  ASSERT_TRUE(eventually([&] {
    if (transport->requests().size() != count || manager->get_downloading_count() != 0) return false;
    std::lock_guard lock(hold_mutex);
    return batches_held == 1;
  }));
  EXPECT_LE(transport->max_active(), 2);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(status(i + 1), TaskStatus::downloading) << i;
    EXPECT_FALSE(fs::exists(file(i))) << i;
    EXPECT_EQ(read_all(part(i)), bodies[i]) << i;
  }
  // The crash: the folder and task file as they are now.
  ASSERT_TRUE(manager->save_tasks());
  const fs::path crash = dir / "crash";
  fs::create_directories(crash);
  fs::copy(dir / "out", crash / "out");
  fs::copy_file(dir / "tasks.json", crash / "tasks.json");

  {
    std::lock_guard lock(hold_mutex);
    hold_open = true;
  }
  hold_cv.notify_all();
  for (int i = 0; i < count; ++i) ASSERT_TRUE(reaches(i + 1, TaskStatus::completed)) << i;
  {
    std::lock_guard lock(hold_mutex);
    EXPECT_LE(batches_held, 2) << "the files finished meanwhile make one batch";
  }
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(read_all(file(i)), bodies[i]) << i;
    EXPECT_FALSE(fs::exists(part(i))) << i;
  }

  // The next run after the crash.
  manager.reset();
  fs::remove_all(dir / "out");
  fs::copy(crash / "out", dir / "out");
  fs::remove(dir / "tasks.json");  // MinGW's copy_file does not overwrite
  fs::copy_file(crash / "tasks.json", dir / "tasks.json");
  make_manager();
  ASSERT_EQ(manager->load_tasks(), count);
  for (const auto& [id, s] : manager->statuses()) {
    EXPECT_EQ(s, TaskStatus::waiting);
    manager->start_or_queue_task(id);
  }
  for (int i = 0; i < count; ++i) ASSERT_TRUE(reaches(i + 1, TaskStatus::completed)) << i;
  for (int i = 0; i < count; ++i) EXPECT_EQ(read_all(file(i)), bodies[i]) << i;
}

// Files handed over while downloads still run wait for one another: a file
// that comes while the first is held joins its flush and renames. Once no
// more are coming the batch goes at once.
TEST(Finisher, FilesFinishingCloseTogetherShareOneBatch) {
  namespace fs = std::filesystem;
  TempDir dir;
  std::mutex mutex;
  std::vector<std::string> done;
  int batches = 0;
  Finisher finisher(false);
  const auto item = [&](const std::string& name) {
    write_all(part_path_for(dir / name), name);
    Finisher::Item it;
    it.part = part_path_for(dir / name);
    it.final_path = dir / name;
    it.record = state_path_for(dir / name);
    it.done = [&, name](const std::string& error) {
      std::lock_guard lock(mutex);
      done.push_back(error.empty() ? name : error);
    };
    return it;
  };
  bool second_added = false;
  // Asked on the finisher's thread once "a" is there: "b" finishes meanwhile.
  finisher.more_coming = [&] {
    if (second_added) return false;
    second_added = true;
    finisher.add(item("b"));
    return true;
  };
  finisher.before_renames = [&] { ++batches; };
  finisher.add(item("a"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return done.size() == 2;
  }));
  EXPECT_EQ(batches, 1);
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(read_all(dir / name), name);
    EXPECT_FALSE(fs::exists(part_path_for(dir / name)));
  }
}

// A worker about to return hands the next work to its own thread: it runs
// there once the current one has returned, and join() waits for it. A second
// hand-over in one work, or one from outside the pool, starts as launch() does.
TEST(WorkerPool, WorkLaunchedAfterThisRunsNextOnTheSameThread) {
  WorkerPool pool;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.emplace_back(std::move(what), std::this_thread::get_id());
  };
  std::string error;
  ASSERT_TRUE(pool.launch(
      [&] {
        note("first");
        std::string ignored;
        pool.launch_after_this([&] { note("next"); }, ignored);
        pool.launch_after_this([&] { note("other"); }, ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        note("first returns");
      },
      error));
  pool.join();
  ASSERT_TRUE(pool.launch_after_this([&] { note("outside"); }, error));
  pool.join();

  std::lock_guard lock(mutex);
  const auto at = [&](const std::string& what) {
    return std::find_if(ran.begin(), ran.end(), [&](const auto& r) { return r.first == what; });
  };
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_LT(at("first returns"), at("next"));
  EXPECT_EQ(at("next")->second, at("first")->second);
  EXPECT_NE(at("other")->second, at("first")->second);
  EXPECT_NE(at("outside")->second, std::this_thread::get_id());
}

// The real wait between attempts (2 s after the first failure) ends at once
// when the task is cancelled and when the manager is destroyed: quitting never
// waits out a back-off.
TEST(BackOff, CancelAndQuitCutTheWaitShort) {
  for (const bool quit : {false, true}) {
    TempDir dir;
    AppSettings settings{dir / "settings.json"};
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script("http://127.0.0.1:9/a", {transient()});
    DownloadManager::Options options;
    options.transport = transport;
    options.tasks_file = dir / "tasks.json";
    auto manager = std::make_unique<DownloadManager>(settings, options);
    manager->add_task("http://127.0.0.1:9/a", (dir / "out").string());
    ASSERT_TRUE(eventually([&] { return manager->snapshot(1)->note.kind == TaskNote::Kind::retrying; })) << quit;
    const auto from = std::chrono::steady_clock::now();
    if (quit) {
      manager.reset();
    } else {
      manager->cancel_task(1);
      ASSERT_TRUE(eventually([&] { return EngineAccess::task(*manager, 1)->_thread == false; })) << quit;
    }
    // Under the 2 s of the wait itself however slow the build: stretched, but
    // never so far that a wait run out would pass.
    EXPECT_LT(std::chrono::steady_clock::now() - from,
              std::min<std::chrono::milliseconds>(scaled(std::chrono::milliseconds(1500)), std::chrono::milliseconds(1900)))
        << quit;
    EXPECT_EQ(transport->requests().size(), 1u) << quit;
  }
}

}  // namespace
}  // namespace quorvel::test
