// Crash and resume: quorvel-cli with a task file is killed with SIGKILL at random
// moments, again and again, and restarted with the same command. After every kill
// the task file still parses and every partial file is a true prefix of its
// source; in the end every file is byte-identical.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "nginx_server.h"
#include "reliability_support.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

TEST(CrashResume, SigkillAtRandomMomentsNeverLosesOrCorruptsAByte) {
  constexpr int FILES = 4;
  constexpr int KILLS = 15;
  std::mt19937 rng(4242);

  ScratchDir root("crash");
  fs::create_directories(root / "www");
  std::vector<std::string> sources;
  for (int i = 0; i < FILES; ++i) {
    // One small file that is whole early on, and larger ones that outlast the kills.
    const std::size_t size = i == 0 ? 256 * 1024 : (1 + i) * 1024 * 1024;
    sources.push_back(make_content(size, static_cast<std::uint32_t>(100 + i)));
    spit(root / "www" / ("part-" + std::to_string(i) + ".bin"), sources.back());
  }
  // The largest file needs about 25 s, so most kills land mid-download.
  NginxServer::Options rate;
  rate.limit_rate = 160 * 1024;
  NginxServer nginx(root / "www", rate);

  const fs::path out = root / "out";
  const fs::path tasks = root / "tasks.json";
  std::vector<std::string> args = {"quorvel-cli", "-j",         "4",
                                   "-d",          out.string(), "--tasks",
                                   tasks.string(), "--settings", (root / "settings.json").string()};
  for (int i = 0; i < FILES; ++i) args.push_back(nginx.url("/part-" + std::to_string(i) + ".bin"));

  int kills = 0, task_file_checks = 0;
  std::int64_t resumed_bytes = 0;  // bytes already on disk at each restart, summed
  for (int round = 0; round < KILLS; ++round) {
    for (int i = 0; i < FILES; ++i) {
      std::error_code ec;
      const auto size = fs::file_size(out / ("part-" + std::to_string(i) + ".bin.part"), ec);
      if (!ec) resumed_bytes += static_cast<std::int64_t>(size);
    }
    const pid_t pid = spawn_cli(args, root / "cli.log");
    ASSERT_GT(pid, 0);
    const double delay = std::uniform_real_distribution<double>(0.02, 1.5)(rng);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    if (poll_exit(pid) >= 0) break;  // finished before the kill
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ++kills;

    // A file under its own name is whole; unfinished bytes are a true prefix
    // under the partial name.
    for (int i = 0; i < FILES; ++i) {
      const fs::path final_name = out / ("part-" + std::to_string(i) + ".bin");
      if (fs::exists(final_name)) {
        ASSERT_EQ(slurp(final_name), sources[i]) << "file " << i << " after kill " << kills;
      }
      auto partial = final_name;
      partial += ".part";
      const std::string got = slurp(partial);
      ASSERT_LE(got.size(), sources[i].size());
      ASSERT_EQ(got, sources[i].substr(0, got.size())) << "file " << i << " after kill " << kills;
    }
    if (fs::exists(tasks)) {
      const auto doc = nlohmann::json::parse(slurp(tasks), nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << "task file unreadable after kill " << kills << ":\n" << slurp(tasks);
      ASSERT_TRUE(doc.is_object() && doc["tasks"].is_array());
      EXPECT_LE(doc["tasks"].size(), static_cast<std::size_t>(FILES));
      ++task_file_checks;
    }
  }

  // One last run, left alone, finishes the job.
  const int code = wait_exit(spawn_cli(args, root / "cli.log"), 120);
  EXPECT_EQ(code, 0) << slurp(root / "cli.log");
  std::int64_t verified = 0;
  int corrupted = 0;
  for (int i = 0; i < FILES; ++i) {
    const std::string got = slurp(out / ("part-" + std::to_string(i) + ".bin"));
    if (got != sources[i]) ++corrupted, ADD_FAILURE() << "file " << i << " differs (" << got.size() << " of " << sources[i].size() << ")";
    verified += static_cast<std::int64_t>(got.size());
  }
  const auto doc = nlohmann::json::parse(slurp(tasks), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["tasks"].size(), static_cast<std::size_t>(FILES));
  for (const auto& t : doc["tasks"]) EXPECT_EQ(t["status"], "已完成") << t.dump();
  // Nothing but the finished files is left in the folder.
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
  }
  std::printf("crash/resume: %d SIGKILLs, task file parsed after each (%d checks), %lld bytes already on disk "
              "summed over the restarts, %lld bytes verified, files corrupted %d of %d\n",
              kills, task_file_checks, static_cast<long long>(resumed_bytes), static_cast<long long>(verified), corrupted,
              FILES);
  EXPECT_GE(kills, 10);
}

// The same for one large file fetched over several connections, its pieces
// written out of order: after every kill, each byte the record beside the
// partial file calls good is the source's byte.
TEST(CrashResume, SigkillDuringSeveralConnectionsNeverClaimsABadByte) {
  constexpr int KILLS = 8;
  std::mt19937 rng(777);
  ScratchDir root("crash-pieces");
  fs::create_directories(root / "www");
  const std::string source = make_content(32u << 20, 9);
  spit(root / "www" / "big.bin", source);
  NginxServer::Options rate;
  rate.limit_rate = 1 << 20;  // per connection: four of them take about 8 s
  NginxServer nginx(root / "www", rate);

  const fs::path out = root / "out";
  const std::vector<std::string> args = {"quorvel-cli", "-d", out.string(), "--tasks", (root / "tasks.json").string(),
                                         "--settings", (root / "settings.json").string(), nginx.url("/big.bin")};
  const fs::path final_name = out / "big.bin";
  const fs::path partial = out / "big.bin.part";
  const fs::path record = out / "big.bin.part.json";
  int kills = 0, ranged_records = 0;
  for (int round = 0; round < KILLS; ++round) {
    const pid_t pid = spawn_cli(args, root / "cli.log");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::uniform_real_distribution<double>(0.5, 2.0)(rng)));
    if (poll_exit(pid) >= 0) break;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ++kills;

    if (fs::exists(final_name)) {
      ASSERT_EQ(slurp(final_name), source) << "after kill " << kills;
    }
    const std::string got = slurp(partial);
    const auto doc = nlohmann::json::parse(slurp(record), nullptr, false);
    if (doc.is_object() && doc.contains("ranges")) {
      ++ranged_records;
      for (const auto& r : doc["ranges"]) {
        const auto from = r[0].get<std::size_t>();
        const auto to = r[1].get<std::size_t>();
        ASSERT_LE(to, got.size()) << "after kill " << kills;
        ASSERT_EQ(got.compare(from, to - from, source, from, to - from), 0)
            << "range " << from << "-" << to << " after kill " << kills;
      }
    } else {
      ASSERT_EQ(got, source.substr(0, got.size())) << "after kill " << kills;
    }
  }
  const int code = wait_exit(spawn_cli(args, root / "cli.log"), 120);
  EXPECT_EQ(code, 0) << slurp(root / "cli.log");
  EXPECT_EQ(slurp(final_name), source);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_GE(kills, 5);
  EXPECT_GE(ranged_records, 3);
}

// Many small files finishing while the process is killed: whatever batch of
// finished files was pending, a file under its own name holds all its bytes,
// and the next runs bring every file to its end.
TEST(CrashResume, SigkillWhileFinishedFilesWaitForTheirBatchLeavesNoFinalNameShort) {
  constexpr int FILES = 400;
  constexpr int KILLS = 6;
  std::mt19937 rng(99);
  ScratchDir root("crash-batch");
  fs::create_directories(root / "www");
  std::vector<std::string> sources;
  for (int i = 0; i < FILES; ++i) {
    sources.push_back(make_content(64 * 1024, static_cast<std::uint32_t>(500 + i)));
    spit(root / "www" / ("s-" + std::to_string(i) + ".bin"), sources.back());
  }
  // Unlimited: a file finishes every millisecond or so, so a kill finds
  // batches pending almost always.
  NginxServer nginx(root / "www");
  const fs::path out = root / "out";
  std::vector<std::string> args = {"quorvel-cli", "-j", "3", "-d", out.string(), "--tasks", (root / "tasks.json").string(),
                                   "--settings", (root / "settings.json").string()};
  for (int i = 0; i < FILES; ++i) args.push_back(nginx.url("/s-" + std::to_string(i) + ".bin"));

  int kills = 0, whole_at_kill = 0;
  for (int round = 0; round < KILLS; ++round) {
    const pid_t pid = spawn_cli(args, root / "cli.log");
    ASSERT_GT(pid, 0);
    // The kill lands while files are downloading, not while a slow machine
    // is still starting the program: the delay counts from the first .part.
    const auto downloading = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".part") return true;
      }
      return false;
    };
    int exited = -1;
    for (int waited = 0; waited < 6000 && !downloading() && (exited = poll_exit(pid)) < 0; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (exited >= 0) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::uniform_real_distribution<double>(0.03, 0.25)(rng)));
    if (poll_exit(pid) >= 0) break;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ++kills;
    for (int i = 0; i < FILES; ++i) {
      const fs::path final_name = out / ("s-" + std::to_string(i) + ".bin");
      if (fs::exists(final_name)) {
        ASSERT_EQ(slurp(final_name), sources[i]) << "file " << i << " after kill " << kills;
        ++whole_at_kill;
      }
      auto partial = final_name;
      partial += ".part";
      const std::string got = slurp(partial);
      ASSERT_EQ(got, sources[i].substr(0, got.size())) << "file " << i << " after kill " << kills;
    }
  }
  const int code = wait_exit(spawn_cli(args, root / "cli.log"), 120);
  EXPECT_EQ(code, 0) << slurp(root / "cli.log");
  for (int i = 0; i < FILES; ++i) EXPECT_EQ(slurp(out / ("s-" + std::to_string(i) + ".bin")), sources[i]) << i;
  // Nothing else is left, but for the temporary file of a record whose write
  // a kill cut short (its name is unpredictable, so no later run finds it).
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".tmp" && entry.path().filename().string().starts_with("quorvel-")) continue;
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();
  }
  std::printf("crash/batch: %d SIGKILLs, %d files found whole after them\n", kills, whole_at_kill);
  EXPECT_GE(kills, 3);
  EXPECT_GT(whole_at_kill, 0) << "some files had finished before a kill";
}

}  // namespace
}  // namespace quorvel::test
