// The worker over libcurl against real servers on loopback: the in-process fault
// server for what a normal server will not do, and nginx as a peer nobody here wrote.

#include "engine/part_file.h"
#include "engine_fixture.h"
#include "net/curl_transport.h"
#include "nginx_server.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

struct Http : ::testing::Test {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  std::mutex sleeps_mutex;
  std::vector<double> sleeps;
  std::unique_ptr<DownloadManager> manager;

  void make_manager(std::filesystem::path ca_file = {}, double read_timeout = 60.0) {
    net::CurlTransport::Options transport;
    transport.ca_file = std::move(ca_file);
    DownloadManager::Options options;
    options.transport = std::make_shared<net::CurlTransport>(transport);
    options.tasks_file = dir / "tasks.json";
    options.timeouts.read = read_timeout;
    options.backoff_sleep = [this](double seconds, const std::atomic<bool>&) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(seconds);
    };
    manager = std::make_unique<DownloadManager>(settings, options);
  }
  void SetUp() override { make_manager(); }

  std::string out() const { return (dir / "out").string(); }
  fs::path file(const std::string& name) const { return dir / "out" / name; }
  // Bytes left by an earlier run, under the partial name; with `link`, the
  // record that run kept beside them (the file's size, `total` bytes).
  void partial(const std::string& name, const std::string& content, const std::string& link = {},
               std::int64_t total = 0) {
    fs::create_directories(out());
    write_all(file(name + ".part"), content);
    if (link.empty()) return;
    PartState state;
    state.url = link;
    state.total_size = total;
    ASSERT_TRUE(write_part_state(file(name + ".part.json"), state));
  }
  std::shared_ptr<DownloadTask> run(const std::string& link, TaskStatus expected, double seconds = 20.0) {
    auto task = EngineAccess::task(*manager, manager->add_task(link, out()));
    EXPECT_TRUE(task);
    if (!task) return task;
    EXPECT_TRUE(eventually([&] { return task->status == expected; }, seconds))
        << "status " << status_word(task->status) << " error " << task->error_msg;
    return task;
  }
};

const std::string content = make_content(300000, 7);

TEST_F(Http, RangeHonouredAppendsTheRest) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  partial("m.bin", content.substr(0, 12345), server.url("/m.bin"), static_cast<std::int64_t>(content.size()));
  auto task = run(server.url("/m.bin"), TaskStatus::completed);
  EXPECT_EQ(server.requests().at(0).header("Range").value_or("none"), "bytes=12345-");
  EXPECT_EQ(read_all(file("m.bin")), content);
  EXPECT_EQ(task->total_size, static_cast<std::int64_t>(content.size()));
}

// Answers that carry the whole file, each in its own framing.
struct WholeBody {
  const char* name;
  FileBehaviour behaviour;
};

class WholeBodies : public Http, public ::testing::WithParamInterface<WholeBody> {};

TEST_P(WholeBodies, ArriveByteIdentical) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content, GetParam().behaviour));
  partial("m.bin", "stale bytes that a 200 answer replaces");
  auto task = run(server.url("/m.bin"), TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")), content);
  EXPECT_DOUBLE_EQ(task->progress, 100.0);
}

FileBehaviour ignoring_range() {
  FileBehaviour b;
  b.honor_range = false;
  return b;
}
FileBehaviour chunked() {
  FileBehaviour b;
  b.honor_range = false;
  b.chunked = true;
  return b;
}
FileBehaviour close_delimited() {
  FileBehaviour b;
  b.honor_range = false;
  b.send_content_length = false;
  return b;
}

INSTANTIATE_TEST_SUITE_P(Framings, WholeBodies,
                         ::testing::Values(WholeBody{"RangeIgnored", ignoring_range()}, WholeBody{"Chunked", chunked()},
                                           WholeBody{"NoContentLength", close_delimited()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A partial file that already holds the whole file (the run ended before its last
// save) is completed by the server's 416 "bytes */SIZE"; one that is longer than
// the server's file is not.
TEST_F(Http, RangePastTheEndCompletesOnlyAWholeFile) {
  TestHttpServer server;
  server.route("/whole.bin", file_handler(content));
  server.route("/longer.bin", file_handler(content));
  const auto size = static_cast<std::int64_t>(content.size());
  partial("whole.bin", content, server.url("/whole.bin"), size);
  partial("longer.bin", content + "extra", server.url("/longer.bin"), size);
  auto whole = run(server.url("/whole.bin"), TaskStatus::completed);
  EXPECT_EQ(server.requests_for("/whole.bin").at(0).header("Range").value_or(""),
            "bytes=" + std::to_string(content.size()) + "-");
  EXPECT_EQ(whole->total_size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(read_all(file("whole.bin")), content);
  auto longer = run(server.url("/longer.bin"), TaskStatus::failed);
  EXPECT_NE(longer->error_msg.find("重新下载"), std::string::npos) << longer->error_msg;
  EXPECT_EQ(read_all(file("longer.bin.part")), content + "extra");
  EXPECT_FALSE(fs::exists(file("longer.bin")));
}

TEST_F(Http, WrongRangeStartFailsAndLeavesThePartialFile) {
  TestHttpServer server;
  FileBehaviour b;
  b.wrong_range_start = 0;
  server.route("/m.bin", file_handler(content, b));
  partial("m.bin", content.substr(0, 5000), server.url("/m.bin"), static_cast<std::int64_t>(content.size()));
  auto task = run(server.url("/m.bin"), TaskStatus::failed);
  EXPECT_EQ(read_all(file("m.bin.part")), content.substr(0, 5000));
  EXPECT_FALSE(fs::exists(file("m.bin")));
  EXPECT_NE(task->error_msg.find("范围"), std::string::npos) << task->error_msg;
}

// A flaky link that keeps making progress never runs out of retries: a cut
// that kept bytes starts the count of failures in a row again. Four cuts,
// more than the three failures in a row that end a task.
TEST_F(Http, CutConnectionIsRetriedFromThePartialFile) {
  TestHttpServer server;
  FileBehaviour cut;
  cut.cut_after = 60000;
  server.route("/m.bin", scripted_file_handler(content, std::vector<FileBehaviour>{cut, cut, cut, cut, {}}));
  run(server.url("/m.bin"), TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")), content);
  const auto requests = server.requests_for("/m.bin");
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=0-4294967295");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Range").value_or(""), "bytes=" + std::to_string(60000 * i) + "-");
  }
  EXPECT_EQ(sleeps, (std::vector<double>{2.0, 2.0, 2.0, 2.0}));
}

// A partial file that goes away while its rest is asked for is not resumed
// into a new file as if its bytes were there: the file starts over from 0.
TEST_F(Http, PartialFileRemovedDuringTheRequestStartsTheFileOver) {
  FileBehaviour cut;
  cut.cut_after = 60000;
  const Handler first = file_handler(content, cut);
  const Handler whole = file_handler(content);
  std::atomic<int> asked{0};
  TestHttpServer server;  // stopped before the handlers above go
  server.route("/m.bin", [&](const RecordedRequest& request, Connection& connection) {
    const int n = ++asked;
    if (n == 1) return first(request, connection);
    if (n == 2) fs::remove(file("m.bin.part"));
    whole(request, connection);
  });
  run(server.url("/m.bin"), TaskStatus::completed);
  EXPECT_TRUE(read_all(file("m.bin")) == content) << "the file's bytes are not the file's";
  const auto requests = server.requests_for("/m.bin");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Range").value_or(""), "bytes=60000-");
  EXPECT_EQ(requests[2].header("Range").value_or(""), "bytes=0-4294967295");
}

// Transient failures: three in a row fail the task with the client's own text.
struct Fault {
  const char* name;
  FileBehaviour behaviour;
  ErrorKind kind;
};

class TransientFaults : public Http, public ::testing::WithParamInterface<Fault> {};

TEST_P(TransientFaults, FailAfterThreeAttempts) {
  make_manager({}, 1.0);
  TestHttpServer server;
  server.route("/m.bin", file_handler(content, GetParam().behaviour));
  auto task = run(server.url("/m.bin"), TaskStatus::failed, 30.0);
  EXPECT_EQ(server.requests_for("/m.bin").size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0}));
  EXPECT_FALSE(task->error_msg.empty());
  EXPECT_EQ(task->error.kind, GetParam().kind) << task->error_msg;
  EXPECT_EQ(task->error_msg.find("重试中"), std::string::npos);
}

FileBehaviour cut_each_time() {
  FileBehaviour b;
  b.honor_range = false;
  b.cut_after = 1000;
  return b;
}
FileBehaviour stall() {
  FileBehaviour b;
  b.stall_after = 1000;
  b.stall_ms = 5000;
  b.honor_range = false;
  return b;
}
FileBehaviour broken_chunks() {
  FileBehaviour b;
  b.honor_range = false;
  b.broken_chunked = true;
  return b;
}

FileBehaviour head_cut() {
  FileBehaviour b;
  b.honor_range = false;  // a 200 without a length: taken whole, it would be an empty file
  b.cut_head = HeadCut::after_a_header;
  return b;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransientFaults,
                         ::testing::Values(Fault{"Reset", cut_each_time(), ErrorKind::connection_reset},
                                           Fault{"ReadTimeout", stall(), ErrorKind::read_timeout},
                                           Fault{"BrokenChunked", broken_chunks(), ErrorKind::connection_reset},
                                           // Never a finished answer, nor an unusable one.
                                           Fault{"HeadCut", head_cut(), ErrorKind::head_cut}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http, RefusedConnectionIsTransient) {
  std::string link;
  {
    TestHttpServer gone;
    link = gone.url("/m.bin");
  }
  auto task = run(link, TaskStatus::failed);
  EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0}));
  // Said in the program's language, libcurl's text kept after it.
  EXPECT_TRUE(task->error_msg.starts_with("无法连接到服务器 (")) << task->error_msg;
}

TEST_F(Http, ErrorStatusesFailAtOnce) {
  TestHttpServer server;
  for (int status : {403, 404, 500}) {
    FileBehaviour b;
    b.status = status;
    const std::string path = "/s" + std::to_string(status);
    server.route(path, file_handler(content, b));
    auto task = run(server.url(path), TaskStatus::failed);
    EXPECT_TRUE(task->error_msg.starts_with("HTTP " + std::to_string(status))) << task->error_msg;
    EXPECT_EQ(server.requests_for(path).size(), 1u);
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Http, RedirectsAreFollowedOverHttpOnly) {
  TestHttpServer server;
  server.route("/files/real.bin", file_handler(content));
  server.route("/resolve/main/model.bin", redirect_handler(302, server.url("/files/real.bin")));
  server.route("/sneaky.bin", redirect_handler(302, "file:///etc/passwd"));
  run(server.url("/resolve/main/model.bin"), TaskStatus::completed);
  EXPECT_EQ(read_all(file("model.bin")), content);

  auto task = run(server.url("/sneaky.bin"), TaskStatus::failed);
  EXPECT_FALSE(task->error_msg.empty());
  EXPECT_FALSE(fs::exists(file("sneaky.bin")) && fs::file_size(file("sneaky.bin")) > 0);
  auto other = run("ftp://127.0.0.1/x.bin", TaskStatus::failed);
  EXPECT_FALSE(other->error_msg.empty());
}

TEST_F(Http, TlsIsVerifiedAgainstTheTrustedCertificateOnly) {
  TestHttpServer server(true);
  TestHttpServer stranger(true);
  server.route("/m.bin", file_handler(content));
  make_manager(server.ca_file());
  run(server.url("/m.bin"), TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")), content);

  make_manager(stranger.ca_file());
  fs::remove(file("m.bin"));
  auto task = run(server.url("/m.bin"), TaskStatus::failed);
  EXPECT_FALSE(task->error_msg.empty());
}

TEST_F(Http, CancelIsSeenWhileWaitingForData) {
  TestHttpServer server;
  FileBehaviour b;
  b.stall_after = 1000;
  b.stall_ms = 30000;
  server.route("/m.bin", file_handler(content, b));
  auto task = EngineAccess::task(*manager, manager->add_task(server.url("/m.bin"), out()));
  ASSERT_TRUE(eventually([&] { return task->downloaded_size == 1000; }));
  manager->cancel_task(task->task_id);
  EXPECT_TRUE(eventually([&] { return !task->_thread; }, 5.0));
  EXPECT_EQ(task->status, TaskStatus::cancelled);
  EXPECT_EQ(fs::file_size(file("m.bin.part")), 1000u);
}

// A pause held longer than the server keeps the connection: the transfer goes on
// from the partial file, without using up a retry.
TEST_F(Http, LongPauseAfterTheServerDroppedTheConnection) {
  make_manager({}, 1.0);
  TestHttpServer server;
  FileBehaviour first;
  first.bytes_per_second = 200000;
  first.stall_after = 100000;
  first.stall_ms = 100;
  first.close_after_stall = true;
  server.route("/m.bin", scripted_file_handler(content, std::vector<FileBehaviour>{first, {}}));
  auto task = EngineAccess::task(*manager, manager->add_task(server.url("/m.bin"), out()));
  ASSERT_TRUE(eventually([&] { return task->downloaded_size >= 20000; }));
  manager->pause_task(task->task_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the read time-out
  manager->resume_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::completed; }, 20.0)) << task->error_msg;
  EXPECT_EQ(read_all(file("m.bin")), content);
  EXPECT_TRUE(sleeps.empty()) << "the pause used up a retry";
}

TEST_F(Http, NginxResumeAfterACutAndPauseResumeAreByteIdentical) {
  TempDir root;
  const std::string big = make_content(4 << 20, 3);
  write_all(root / "big.bin", big);
  NginxServer::Options options;
  options.limit_rate = 2 << 20;
  NginxServer nginx(root.path(), options);

  // Cut: cancel mid-way, then restore: the rest comes as a range.
  auto task = EngineAccess::task(*manager, manager->add_task(nginx.url("/big.bin"), out()));
  ASSERT_TRUE(eventually([&] { return task->downloaded_size > (512 << 10); }));
  manager->cancel_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return !task->_thread; }));
  const auto cut_at = fs::file_size(file("big.bin.part"));
  EXPECT_GT(cut_at, 0u);
  EXPECT_LT(cut_at, big.size());
  manager->start_or_queue_task(task->task_id);

  // Pause and resume on the way.
  ASSERT_TRUE(eventually([&] { return task->downloaded_size > static_cast<std::int64_t>(cut_at) + (256 << 10); }));
  manager->pause_task(task->task_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  manager->resume_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::completed; }, 30.0)) << task->error_msg;
  EXPECT_TRUE(read_all(file("big.bin")) == big);
}

// Sixteen connections of one download, under the speed limit, cost no thread
// each: while they all receive, the process has a handful of threads more than
// before the download (its worker, the transport's thread, the limiter's timer);
// after a pause they go on, and a cancel ends them.
TEST_F(Http, ConnectionsInPiecesHaveNoThreadOfTheirOwn) {
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  TempDir root;
  const std::string big = make_content(64 << 20, 11);
  write_all(root / "big.bin", big);
  NginxServer::Options options;
  options.limit_rate = 2 << 20;
  NginxServer nginx(root.path(), options);
  settings.connections_per_file = 16;
  settings.speed_limit = 24 << 10;
  const std::size_t before = threads();

  auto task = EngineAccess::task(*manager, manager->add_task(nginx.url("/big.bin"), out()));
  std::size_t most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, threads());
    std::lock_guard lock(EngineAccess::lock(*manager));
    return task->connections.size() == 16;
  }));
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(most, before + 6) << "threads before the download: " << before;
  manager->pause_task(task->task_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto paused_at = task->downloaded_size.load();
  manager->resume_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return task->downloaded_size > paused_at + (4 << 20); }))
      << "the parked connections did not go on";
  manager->cancel_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return !task->_thread; }, 5.0));
  EXPECT_EQ(task->status, TaskStatus::cancelled);
  EXPECT_TRUE(sleeps.empty()) << "a connection napped";
}

}  // namespace
}  // namespace quorvel::test
