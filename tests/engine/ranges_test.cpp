// Downloads over several connections, against the in-process fault server:
// the pieces reassemble byte-identical across cuts, stalls and bad answers,
// every answer is checked per piece, a server that stops doing ranges or
// changes the file is handled without mixing versions, and the record beside
// the partial file never claims a byte that is not good.

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "engine/part_file.h"
#include "engine/sha256.h"
#include "engine_fixture.h"
#include "net/curl_transport.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

constexpr std::int64_t MiB = 1 << 20;
const std::string big = make_content(16 * MiB, 11);

struct Pieces : ::testing::Test {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  TestHttpServer server;
  std::unique_ptr<DownloadManager> manager;

  void SetUp() override {
    DownloadManager::Options options;
    options.transport = std::make_shared<net::CurlTransport>();
    options.tasks_file = dir / "tasks.json";
    options.backoff_sleep = [](double, const std::atomic<bool>&) {};
    manager = std::make_unique<DownloadManager>(settings, options);
  }

  fs::path file(const std::string& name) const { return dir / "out" / name; }
  fs::path part(const std::string& name) const { return file(name + ".part"); }
  fs::path record(const std::string& name) const { return file(name + ".part.json"); }
  std::shared_ptr<DownloadTask> start(const std::string& name) {
    auto task = EngineAccess::task(*manager, manager->add_task(server.url("/" + name), (dir / "out").string()));
    EXPECT_TRUE(task);
    return task;
  }
  std::shared_ptr<DownloadTask> run(const std::string& name, TaskStatus expected, double seconds = 30.0) {
    auto task = start(name);
    EXPECT_TRUE(eventually([&] { return task->status == expected; }, seconds))
        << status_word(task->status) << " " << task->error_msg;
    return task;
  }
  // The (first, last) of each range within the file asked for, and how many
  // asked for the rest ("bytes=N-", or closed past the end of the file: a
  // first request that does not know the size yet).
  std::vector<std::pair<std::int64_t, std::int64_t>> closed_ranges(const std::string& name, int& open) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    open = 0;
    for (const auto& r : server.requests_for("/" + name)) {
      const std::string range = r.header("Range").value_or("");
      long long a = 0, b = 0;
      if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) == 2 && b < static_cast<long long>(big.size())) {
        out.emplace_back(a, b);
      } else {
        ++open;
      }
    }
    return out;
  }
  // Every byte the record calls good is the source's byte.
  void expect_record_true(const std::string& name, const std::string& source) const {
    PartState state;
    if (!read_part_state(record(name), state)) return;
    const std::string bytes = read_all(part(name));
    ASSERT_TRUE(state.ranged || state.ranges.empty());
    for (const auto& [from, to] : state.ranges) {
      ASSERT_LE(to, static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(bytes.compare(from, to - from, source, from, to - from), 0) << "range " << from << "-" << to;
    }
  }
};

struct PieceScript {
  const char* name;
  std::function<FileBehaviour(int)> script;
};

class PieceFaults : public Pieces, public ::testing::WithParamInterface<PieceScript> {};

TEST_P(PieceFaults, ReassembleByteIdentical) {
  server.route("/m.bin", scripted_file_handler(big, GetParam().script));
  auto task = run("m.bin", TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")), big);
  EXPECT_FALSE(fs::exists(part("m.bin")));
  int open = 0;
  const auto ranges = closed_ranges("m.bin", open);
  // One open request learns the size; four connections then fetch closed ranges.
  EXPECT_EQ(open, 1);
  std::set<std::int64_t> starts;
  for (const auto& r : ranges) starts.insert(r.first);
  EXPECT_GE(starts.size(), 4u);
  // The pieces go over more than one connection besides the first request's.
  // How many the server sees depends on timing too: a block asked after
  // another has ended goes over that one's idle connection. The requests and
  // their connections are shown if it fails.
  std::set<int> connections;
  std::string asked;
  for (const auto& r : server.requests_for("/m.bin")) {
    connections.insert(r.connection);
    asked += " #" + std::to_string(r.connection) + " " + r.header("Range").value_or("-");
  }
  EXPECT_GE(connections.size(), 3u) << asked;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PieceFaults,
    ::testing::Values(
        PieceScript{"Clean", [](int) { return FileBehaviour{}; }},
        PieceScript{"CutsAndStalls",
                    [](int n) {
                      FileBehaviour b;
                      if (n % 3 == 1) b.cut_after = 700000;
                      if (n % 3 == 2) {
                        b.stall_after = 100000;
                        b.stall_ms = 300;
                      }
                      return b;
                    }},
        // Answers whose range is not the one asked: each is a failed attempt
        // of its piece, and nothing of it is written.
        PieceScript{"WrongRanges",
                    [](int n) {
                      FileBehaviour b;
                      if (n == 2 || n == 5) b.wrong_range_start = 4096;
                      if (n == 3) b.content_range_total = "*";
                      return b;
                    }},
        // A server that closes every answer early: pieces go on from where they got to.
        PieceScript{"EveryAnswerCut",
                    [](int n) {
                      FileBehaviour b;
                      if (n > 0) b.cut_after = 3 * MiB;
                      b.cut_abruptly = n % 2 == 0;
                      return b;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pieces, RangeAnsweredWholeGoesOnOverOneConnection) {
  // The first two ranges are honoured, then the server sends the whole file.
  server.route("/m.bin", scripted_file_handler(big, [](int n) {
                 FileBehaviour b;
                 b.honor_range = n < 2;
                 return b;
               }));
  run("m.bin", TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")), big);
}

// Every answer after the first carries the change: the file starts over once
// with the version now served (a server that then cannot serve the total it
// names fails with its refusal). Answers that do not show a version, or are
// not the file, are never written.
struct Change {
  const char* name;
  FileBehaviour later;  // every answer after the first
  TaskStatus ends;
  const char* error;  // when the task fails
};

class ChangedFiles : public Pieces, public ::testing::WithParamInterface<Change> {};

TEST_P(ChangedFiles, NeverMixVersions) {
  const Change& c = GetParam();
  FileBehaviour first;
  first.extra_headers = {{"ETag", "\"v1\""}};
  server.route("/m.bin", scripted_file_handler(big, std::vector<FileBehaviour>{first, c.later}));
  auto task = run("m.bin", c.ends);
  if (c.ends == TaskStatus::completed) {
    EXPECT_EQ(read_all(file("m.bin")), big);
    return;
  }
  EXPECT_NE(task->error_msg.find(c.error), std::string::npos) << task->error_msg;
  EXPECT_FALSE(fs::exists(file("m.bin")));
  expect_record_true("m.bin", big);
}

FileBehaviour with(std::function<void(FileBehaviour&)> change) {
  FileBehaviour b;
  b.extra_headers = {{"ETag", "\"v1\""}};
  change(b);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChangedFiles,
    ::testing::Values(Change{"OtherTotal", with([](auto& b) { b.content_range_total = "99999999999"; }),
                             TaskStatus::failed, "416"},
                      Change{"OtherETag", with([](auto& b) { b.extra_headers = {{"ETag", "\"v2\""}}; }),
                             TaskStatus::completed, ""},
                      Change{"Unsatisfiable", with([](auto& b) { b.status = 416; }), TaskStatus::failed, "416"},
                      // A mirror refusing extra connections with a page: never the file.
                      Change{"ErrorPageForEveryPiece", with([](auto& b) { b.status = 200; }), TaskStatus::failed,
                             "不是此文件"},
                      // "Unknown" is not "same": pieces without the file's validator,
                      // or with only another kind, are not written.
                      Change{"NoValidator", with([](auto& b) { b.extra_headers = {}; }), TaskStatus::failed,
                             "版本标识"},
                      Change{"OtherKindOfValidator",
                             with([](auto& b) { b.extra_headers = {{"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}}; }),
                             TaskStatus::failed, "版本标识"}),
    [](const auto& info) { return std::string(info.param.name); });

// The partial file holds bytes of the version it was started with (its
// beginning, or ranges on record) when the server starts sending another:
// over one connection or several the file starts over, once, and not one
// byte of the old version stays in it.
struct Kept {
  const char* name;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // none: the beginning, up to the file's size
};

class ChangeMidDownload : public Pieces, public ::testing::WithParamInterface<std::tuple<Kept, int>> {};

TEST_P(ChangeMidDownload, StartsTheFileOverOnce) {
  const auto& [kept, connections] = GetParam();
  settings.connections_per_file = connections;
  const std::string now = make_content(big.size(), 12);
  FileBehaviour changed;
  changed.extra_headers = {{"ETag", "\"v2\""}};
  server.route("/m.bin", file_handler(now, changed));
  fs::create_directories(dir / "out");
  PartState state;
  state.url = server.url("/m.bin");
  state.total_size = static_cast<std::int64_t>(big.size());
  state.etag = "\"v1\"";
  if (kept.ranges.empty()) {
    write_all(part("m.bin"), big.substr(0, 2 * MiB));
  } else {
    write_all(part("m.bin"), big);
    state.ranged = true;
    state.ranges = kept.ranges;
  }
  ASSERT_TRUE(write_part_state(record("m.bin"), state));
  run("m.bin", TaskStatus::completed);
  EXPECT_TRUE(read_all(file("m.bin")) == now);
}

// A file that keeps changing (each answer another ETag, each cut after 1 MiB)
// fails at its second change, whatever the number of connections.
class ChangingFile : public Pieces, public ::testing::WithParamInterface<int> {};

TEST_P(ChangingFile, FailsAtTheSecondChange) {
  settings.connections_per_file = GetParam();
  server.route("/m.bin", scripted_file_handler(big, [](int n) {
                 FileBehaviour b;
                 b.extra_headers = {{"ETag", "\"v" + std::to_string(n) + "\""}};
                 b.cut_after = MiB;
                 return b;
               }));
  auto task = run("m.bin", TaskStatus::failed);
  EXPECT_EQ(task->error.kind, ErrorKind::file_changed);
  EXPECT_NE(task->error_msg.find("再次发生了变化"), std::string::npos) << task->error_msg;
  EXPECT_FALSE(fs::exists(file("m.bin")));
}

INSTANTIATE_TEST_SUITE_P(Connections, ChangeMidDownload,
                         ::testing::Combine(::testing::Values(Kept{"Beginning", {}},
                                                              Kept{"Ranges", {{0, 1 * MiB}, {10 * MiB, 12 * MiB}}}),
                                            ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Connections";
                         });
INSTANTIATE_TEST_SUITE_P(Connections, ChangingFile, ::testing::Values(1, 4));

// The rules every answer is held to, the same over one connection and over
// several: the first answer is cut after 1 MiB (one connection then resumes
// with a range; several go on in pieces), the next `times` carry the fault,
// every later one is clean.
struct AnswerRule {
  const char* name;
  std::function<void(FileBehaviour&)> fault;
  TaskStatus ends;
  ErrorKind kind = ErrorKind::none;  // when the task fails
  int times = 1;
};

class AnswerRules : public Pieces, public ::testing::WithParamInterface<std::tuple<AnswerRule, int>> {};

TEST_P(AnswerRules, HoldOverAnyNumberOfConnections) {
  const auto& [rule, connections] = GetParam();
  settings.connections_per_file = connections;
  server.route("/m.bin", scripted_file_handler(big, [&rule = rule](int n) {
                 FileBehaviour b;
                 b.extra_headers = {{"ETag", "\"v1\""}};
                 if (n == 0) b.cut_after = MiB;
                 if (n >= 1 && n <= rule.times) rule.fault(b);
                 return b;
               }));
  auto task = run("m.bin", rule.ends);
  if (rule.ends == TaskStatus::completed) {
    EXPECT_EQ(read_all(file("m.bin")), big);
  } else {
    EXPECT_EQ(task->error.kind, rule.kind) << task->error_msg;
    EXPECT_FALSE(fs::exists(file("m.bin")));
    expect_record_true("m.bin", big);
  }
  // Every request after the first asks a range of the file.
  const auto requests = server.requests_for("/m.bin");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_TRUE(requests[i].header("Range")) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AnswerRules,
    ::testing::Combine(
        ::testing::Values(
            // A failed attempt: asked again, nothing of it written.
            AnswerRule{"WrongStart", [](auto& b) { b.wrong_range_start = 4096; }, TaskStatus::completed},
            // Waited out and asked again.
            AnswerRule{"Busy", [](auto& b) { b.status = 503; }, TaskStatus::completed},
            // Taken up to the end asked, the rest never written twice.
            AnswerRule{"RangeEndIgnored", [](auto& b) { b.ignore_range_end = true; }, TaskStatus::completed},
            // The same version whole: the server does not do ranges.
            AnswerRule{"WholeSameVersion", [](auto& b) { b.honor_range = false; }, TaskStatus::completed},
            // Cut again and again, each time after some bytes: a link that
            // makes progress never runs out of retries.
            AnswerRule{"CutsThatKeepBytes", [](auto& b) { b.cut_after = 256 << 10; }, TaskStatus::completed,
                       ErrorKind::none, 4},
            // A server gone inside the head: a cut connection, asked again;
            // one that never answers whole fails as cut, never as done.
            AnswerRule{"HeadCutInStatusLine", [](auto& b) { b.cut_head = HeadCut::in_status_line; },
                       TaskStatus::completed},
            AnswerRule{"HeadCutAfterAHeader", [](auto& b) { b.cut_head = HeadCut::after_a_header; },
                       TaskStatus::completed},
            AnswerRule{"HeadCutBeforeBlankLine", [](auto& b) { b.cut_head = HeadCut::before_blank_line; },
                       TaskStatus::completed},
            AnswerRule{"HeadCutEveryTime", [](auto& b) { b.cut_head = HeadCut::before_blank_line; },
                       TaskStatus::failed, ErrorKind::head_cut, 1000},
            // Not the published bytes: the task fails, nothing is kept of it.
            AnswerRule{"Encoded", [](auto& b) { b.extra_headers.emplace_back("Content-Encoding", "gzip"); },
                       TaskStatus::failed, ErrorKind::bad_answer}),
        ::testing::Values(1, 4)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "Connections";
    });

// A partial file from an earlier run: with a record of ranges only those
// bytes count (the rest may be anything), without one its beginning counts.
TEST_F(Pieces, ResumesFromWhatThePartialFileProvablyHolds) {
  server.route("/m.bin", file_handler(big));
  fs::create_directories(dir / "out");
  std::string garbage(big.size(), 'x');
  const std::vector<std::pair<std::int64_t, std::int64_t>> kept = {{0, 1 * MiB}, {10 * MiB, 12 * MiB}};
  for (const auto& [from, to] : kept) garbage.replace(from, to - from, big, from, to - from);
  write_all(part("m.bin"), garbage);
  PartState state;
  state.url = server.url("/m.bin");
  state.total_size = static_cast<std::int64_t>(big.size());
  state.ranged = true;
  state.ranges = kept;
  ASSERT_TRUE(write_part_state(record("m.bin"), state));

  run("m.bin", TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")), big);
  int open = 0;
  for (const auto& [a, b] : closed_ranges("m.bin", open)) {
    for (const auto& [from, to] : kept) EXPECT_TRUE(b < from || a >= to) << "asked again for " << a << "-" << b;
  }
  EXPECT_EQ(open, 0);  // the record knows the size: no probe
}

// A partial file written in pieces is sparse: when its record is gone or
// cannot be believed, its holes read as zeros, so none of it counts.
struct BadRecord {
  const char* name;
  std::function<void(const fs::path& record, const std::string& link)> make;
};

class BadRecords : public Pieces, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadRecords, LeaveNothingOfThePartialFileTrusted) {
  server.route("/m.bin", file_handler(big));
  fs::create_directories(dir / "out");
  // The first and last MiB are right, the rest is a hole.
  std::string sparse(big.size(), '\0');
  sparse.replace(0, MiB, big, 0, MiB);
  sparse.replace(big.size() - MiB, MiB, big, big.size() - MiB, MiB);
  write_all(part("m.bin"), sparse);
  GetParam().make(record("m.bin"), server.url("/m.bin"));
  run("m.bin", TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")) == big, true);
  // Asked from the start: nothing of the partial file was taken.
  const auto requests = server.requests_for("/m.bin");
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& r) {
    return r.header("Range").value_or("").starts_with("bytes=0-");
  }));
}

PartState claiming(const std::string& link, ByteRanges ranges) {
  PartState s;
  s.url = link;
  s.total_size = static_cast<std::int64_t>(big.size());
  s.ranged = true;
  s.ranges = std::move(ranges);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Records, BadRecords,
    ::testing::Values(
        BadRecord{"Missing", [](const fs::path&, const std::string&) {}},
        BadRecord{"Empty", [](const fs::path& r, const std::string&) { write_all(r, ""); }},
        BadRecord{"Cut",
                  [](const fs::path& r, const std::string& link) {
                    ASSERT_TRUE(write_part_state(r, claiming(link, {{0, 16 * MiB}})));
                    const std::string text = read_all(r);
                    write_all(r, text.substr(0, text.size() / 2));
                  }},
        BadRecord{"Symlink",
                  [](const fs::path& r, const std::string& link) {
                    const fs::path elsewhere = r.parent_path().parent_path() / "elsewhere.json";
                    ASSERT_TRUE(write_part_state(elsewhere, claiming(link, {{0, 16 * MiB}})));
                    fs::create_symlink(elsewhere, r);
                  }},
        BadRecord{"ClaimsPastTheEnd",
                  [](const fs::path& r, const std::string& link) {
                    ASSERT_TRUE(write_part_state(r, claiming(link, {{0, 1000000000000000000}})));
                  }},
        BadRecord{"Overlapping",
                  [](const fs::path& r, const std::string& link) {
                    ASSERT_TRUE(write_part_state(r, claiming(link, {{0, 2 * MiB}, {MiB, 16 * MiB}})));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A record of 200,000 ranges is read whole, and in linear time: merging them
// one by one took minutes before the first request.
TEST_F(Pieces, ARecordOfManyRangesIsReadWhole) {
  fs::create_directories(dir / "out");
  ByteRanges ranges;
  for (std::int64_t i = 0; i < 200000; ++i) ranges.emplace_back(2 * i, 2 * i + 1);
  ASSERT_TRUE(write_part_state(record("m.bin"), claiming("http://127.0.0.1/m.bin", ranges)));
  PartState back;
  ASSERT_TRUE(read_part_state(record("m.bin"), back));
  EXPECT_EQ(back.ranges, ranges);
}

// A record of many small ranges (every other byte of the beginning) resumes
// without a request per gap, and never takes the bytes between for good.
TEST_F(Pieces, ARecordOfManyRangesResumesWithFewRequests) {
  server.route("/m.bin", file_handler(big));
  fs::create_directories(dir / "out");
  std::string partial = big;
  ByteRanges ranges;
  for (std::int64_t i = 0; i < 5000; ++i) {
    ranges.emplace_back(2 * i, 2 * i + 1);
    partial[2 * i + 1] = 'x';  // the bytes between are wrong
  }
  write_all(part("m.bin"), partial);
  ASSERT_TRUE(write_part_state(record("m.bin"), claiming(server.url("/m.bin"), ranges)));
  run("m.bin", TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")) == big, true);
  EXPECT_LT(server.requests_for("/m.bin").size(), 40u);
}

// One connection in three crawls: the others take its piece over as they
// come free, so the file never waits for it (it would need minutes for even
// 1 MiB), and the bytes are the file's.
TEST_F(Pieces, ACrawlingConnectionDoesNotHoldUpTheFile) {
  FileBehaviour fast;
  fast.bytes_per_second = 8 * MiB;
  FileBehaviour crawl;
  crawl.bytes_per_second = 16 * 1024;
  server.route("/m.bin", [fast = file_handler(big, fast), crawl = file_handler(big, crawl)](
                             const RecordedRequest& request, Connection& conn) {
    (request.connection % 3 == 2 ? crawl : fast)(request, conn);
  });
  run("m.bin", TaskStatus::completed, 30.0);
  EXPECT_EQ(read_all(file("m.bin")) == big, true);
}

// The answer for the end of the file sends 64 KiB and then holds its
// connection open without a byte more, for far longer than the read time-out
// (60 s). Once the other connections have nothing left to do, its rest is
// asked again elsewhere: the file completes with its bytes long before the
// silent connection would time out, and the rest is asked from where the
// silent connection stopped.
TEST_F(Pieces, ASilentConnectionLosesItsRestOnceTheOthersAreIdle) {
  settings.connections_per_file = 4;
  FileBehaviour silent;
  silent.stall_after = 64 << 10;
  silent.stall_ms = 600000;
  const std::string last = "-" + std::to_string(big.size() - 1);
  std::atomic<bool> stalled{false};
  std::atomic<std::int64_t> stalled_from{-1};
  server.route("/m.bin", [&, clean = file_handler(big), silent = file_handler(big, silent)](
                             const RecordedRequest& request, Connection& conn) {
    const std::string range = request.header("Range").value_or("");
    long long from = 0;
    if (range.ends_with(last) && std::sscanf(range.c_str(), "bytes=%lld-", &from) == 1 && !stalled.exchange(true)) {
      stalled_from = from;
      return silent(request, conn);
    }
    clean(request, conn);
  });
  run("m.bin", TaskStatus::completed, 30.0);
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(read_all(file("m.bin")) == big) << "the file's bytes are not the file's";
  const std::string rest = "bytes=" + std::to_string(stalled_from + (64 << 10)) + "-";
  std::string asked;
  bool rest_asked = false;
  for (const auto& r : server.requests_for("/m.bin")) {
    asked += " " + r.header("Range").value_or("-");
    rest_asked = rest_asked || r.header("Range").value_or("").starts_with(rest);
  }
  EXPECT_TRUE(rest_asked) << rest << " not among" << asked;
}

// No request asks for more than the span (made small here): closed ranges
// follow one another, over one connection as over several, and a server that
// runs past a range's end is taken up to it.
struct Span {
  const char* name;
  int connections;
  bool ignore_range_end;
};

class Spans : public Pieces, public ::testing::WithParamInterface<Span> {};

TEST_P(Spans, BoundEveryRequest) {
  const Span& c = GetParam();
  FileBehaviour b;
  b.ignore_range_end = c.ignore_range_end;
  server.route("/m.bin", file_handler(big, b));
  settings.connections_per_file = c.connections;
  DownloadManager::Options options;
  options.transport = std::make_shared<net::CurlTransport>();
  options.tasks_file = dir / "tasks.json";
  options.backoff_sleep = [](double, const std::atomic<bool>&) {};
  options.request_span = 3 * MiB;
  manager = std::make_unique<DownloadManager>(settings, options);
  run("m.bin", TaskStatus::completed);
  EXPECT_EQ(read_all(file("m.bin")) == big, true);
  const auto requests = server.requests_for("/m.bin");
  EXPECT_GE(requests.size(), 6u);
  for (const auto& r : requests) {
    long long a = 0, z = 0;
    const std::string range = r.header("Range").value_or("");
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &z) == 2) {
      EXPECT_LE(z - a + 1, 3 * MiB) << range;
    } else {
      // Open only when the rest is known to fit in the span.
      EXPECT_GE(a, static_cast<long long>(big.size() - 3 * MiB)) << range;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, Spans,
                         ::testing::Values(Span{"OneConnection", 1, false}, Span{"FourConnections", 4, false},
                                           Span{"OneConnectionPastTheEnd", 1, true},
                                           Span{"FourConnectionsPastTheEnd", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pieces, PauseAndCancelReachEveryConnection) {
  FileBehaviour slow;
  slow.bytes_per_second = 400 * 1024;
  server.route("/m.bin", file_handler(big, slow));
  auto task = start("m.bin");
  ASSERT_TRUE(server.wait_for_requests("/m.bin", 5));
  ASSERT_TRUE(eventually([&] { return task->downloaded_size > 1 * MiB; }, 10.0));

  manager->pause_task(task->task_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::int64_t held = task->downloaded_size;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(task->downloaded_size, held) << "a connection went on while paused";
  expect_record_true("m.bin", big);

  manager->resume_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return task->downloaded_size > held; }, 10.0));
  manager->cancel_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::cancelled; }, 1.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::size_t requests = server.requests_for("/m.bin").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(server.requests_for("/m.bin").size(), requests) << "a connection asked on after the cancel";
}

// A piece that fails the download ends the connections still waiting for
// data at once, not when their stalled server sends again.
TEST_F(Pieces, AFailureEndsConnectionsWaitingForData) {
  server.route("/m.bin", scripted_file_handler(big, [](int n) {
    FileBehaviour b;
    if (n == 0) return b;  // the head; the worker goes on in pieces
    if (n < 4) {
      b.stall_after = 1000;
      b.stall_ms = 30000;
    } else {
      b.status = 404;
    }
    return b;
  }));
  auto task = start("m.bin");
  ASSERT_TRUE(server.wait_for_requests("/m.bin", 5));
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::failed; }, 10.0)) << status_word(task->status);
  EXPECT_LT(std::chrono::steady_clock::now() - failed_at, scaled(std::chrono::seconds(3)));  // the stalls last 30 s
  EXPECT_NE(task->error_msg.find("404"), std::string::npos) << task->error_msg;
}

// Connections waiting out a busy server hold no thread: with sixteen of them
// waiting at once (real waits, not the tests' sleep), the process has a
// handful of threads more than before the download (its worker, the
// transport's thread, the timers'), and they all go on once the wait is over.
TEST_F(Pieces, ConnectionsWaitingOutABusyServerHoldNoThread) {
  const auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  manager.reset();
  DownloadManager::Options options;
  options.transport = std::make_shared<net::CurlTransport>();
  options.tasks_file = dir / "tasks.json";
  manager = std::make_unique<DownloadManager>(settings, options);
  settings.connections_per_file = 16;
  const std::string large = make_content(64 * MiB, 13);
  server.route("/m.bin", scripted_file_handler(large, [](int n) {
                 FileBehaviour b;
                 if (n >= 1 && n <= 16) {
                   b.status = 503;
                   b.extra_headers = {{"Retry-After", "2"}};
                 }
                 return b;
               }));
  const std::size_t before = threads();
  auto task = start("m.bin");
  const auto waiting = [&] {
    std::lock_guard lock(EngineAccess::lock(*manager));
    return task->note.kind == TaskNote::Kind::busy_wait;
  };
  ASSERT_TRUE(eventually(waiting, 40.0));
  std::size_t most = 0;
  for (int i = 0; i < 20 && waiting(); ++i) {
    most = std::max(most, threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(most, before + 6) << "threads before the download: " << before;
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::completed; }, 30.0)) << task->error_msg;
  EXPECT_TRUE(read_all(file("m.bin")) == large);
}

// While the pieces arrive, the task's details tell each connection's piece:
// disjoint, in file order, each within the file and with its written part at
// its front, and a speed once one is measured.
TEST_F(Pieces, DetailsShowEachConnectionsPiece) {
  FileBehaviour slow;
  slow.bytes_per_second = 400 * 1024;
  server.route("/m.bin", file_handler(big, slow));
  auto task = start("m.bin");
  std::vector<ConnectionView> seen;
  ASSERT_TRUE(eventually(
      [&] {
        const auto d = manager->details(task->task_id);
        if (!d) return false;
        seen = d->connections;
        return seen.size() >= 2 && std::any_of(seen.begin(), seen.end(), [](const auto& c) { return c.speed > 0; });
      },
      10.0));
  const auto total = static_cast<std::int64_t>(big.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& c = seen[i];
    EXPECT_LE(0, c.start);
    EXPECT_LE(c.start, c.next);
    EXPECT_LE(c.next, c.end);
    EXPECT_LE(c.end, total);
    if (i > 0) {
      EXPECT_LE(seen[i - 1].end, c.start) << "pieces overlap";
    }
  }
  // The connections' speeds add up to the task's, under a speed limit too.
  settings.speed_limit = 200;
  ASSERT_TRUE(eventually(
      [&] {
        const auto d = manager->details(task->task_id);
        const double whole = task->speed.load();
        if (!d || whole <= 0 || whole > 200 * 1024) return false;
        double sum = 0;
        for (const auto& c : d->connections) sum += c.speed;
        return std::abs(sum - whole) <= 0.01 * whole;
      },
      10.0));
  manager->cancel_task(task->task_id);
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::cancelled; }, 5.0));
  EXPECT_TRUE(manager->details(task->task_id)->connections.empty());
}

// A task's own limit holds over its several connections (each asks its turn
// without a thread), its shown speed never passes it, and lifting it lets the
// held connections go on at once.
TEST_F(Pieces, ATasksOwnLimitHoldsOverItsConnections) {
  server.route("/m.bin", file_handler(big));
  constexpr std::int64_t LIMIT = 2 * MiB;
  manager->set_added_task_speed_limit(LIMIT);
  auto task = start("m.bin");
  EXPECT_EQ(task->speed_limit.load(), LIMIT);
  ASSERT_TRUE(eventually(
      [&] {
        const auto d = manager->details(task->task_id);
        return d && d->connections.size() >= 2;
      },
      10.0));
  const auto from = std::chrono::steady_clock::now();
  const std::int64_t before = task->downloaded_size;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const std::int64_t passed = task->downloaded_size - before;
  // The size shown is brought up to date once a second: one second more may show.
  EXPECT_LE(static_cast<double>(passed), LIMIT * (seconds + 1.0) * 1.2 + MiB);
  EXPECT_LE(task->speed.load(), static_cast<double>(LIMIT));
  EXPECT_EQ(task->status.load(), TaskStatus::downloading);
  manager->set_task_speed_limit(task->task_id, 0);
  ASSERT_TRUE(eventually([&] { return task->status == TaskStatus::completed; }, 20.0))
      << status_word(task->status) << " " << task->error_msg;
  EXPECT_EQ(read_all(file("m.bin")), big);
}

std::string sha256_of(const std::string& data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

// The hub's checks hold for a file fetched in pieces: the published hash and
// size are checked before the file takes its name.
TEST_F(Pieces, PublishedHashIsCheckedAcrossPieces) {
  if (!Sha256::available()) GTEST_SKIP() << "built without SHA-256";
  for (const bool right : {true, false}) {
    const std::string name = right ? "good.bin" : "bad.bin";
    const std::string sha = right ? sha256_of(big) : sha256_of("something else");
    server.route("/storage/" + name, file_handler(big));
    server.route("/" + name, redirect_handler(302, server.url("/storage/" + name),
                                              {{"X-Linked-Etag", "\"" + sha + "\""},
                                               {"X-Linked-Size", std::to_string(big.size())}}));
    auto task = run(name, right ? TaskStatus::completed : TaskStatus::failed);
    EXPECT_EQ(fs::exists(file(name)), right) << name;
    if (right) {
      EXPECT_EQ(manager->snapshot(task->task_id)->verified_sha256, sha);
    } else {
      EXPECT_EQ(read_all(part(name)), big);  // kept for inspection, under its partial name
    }
  }
}

TEST_F(Pieces, OneConnectionSettingAndSmallFilesUseOneRequest) {
  const std::string small = make_content(6 * MiB, 3);
  server.route("/small.bin", file_handler(small));
  server.route("/m.bin", file_handler(big));
  run("small.bin", TaskStatus::completed);
  settings.connections_per_file = 1;
  run("m.bin", TaskStatus::completed);
  EXPECT_EQ(server.requests_for("/small.bin").size(), 1u);
  EXPECT_EQ(server.requests_for("/m.bin").size(), 1u);
  EXPECT_EQ(read_all(file("m.bin")), big);
}

}  // namespace
}  // namespace quorvel::test
