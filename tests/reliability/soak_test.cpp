// Fault soak: hundreds of downloads, eight at once, through the real libcurl
// transport against a loopback server that misbehaves at random on every request.
// Whatever happens, a task ends "已完成" with the exact bytes of the source or
// "失败" with an error and a partial file that is a true prefix of the source;
// starting the failed ones again with the faults off completes every one.
//
// The seed is fixed so a failure reproduces; QUORVEL_SOAK_SEED picks another.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "reliability_support.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

enum Fault { reset_mid_body, truncated, stall, unavailable, full_answer_to_range, wrong_range_start, fault_kinds };
constexpr const char* FAULT_NAMES[] = {"reset mid-body", "truncated body",  "stall past read time-out",
                                       "503",            "200 to a Range", "206 at the wrong start"};

struct FaultPlan {
  std::uint32_t seed;
  std::atomic<bool> enabled{true};
  std::atomic<int> injected[fault_kinds] = {};
  std::atomic<int> redirects{0};
  std::atomic<int> requests{0};

  // Deterministic per file and per request number. `range_from` is where the
  // request's Range starts (0: none); the faults that answer a Range wrongly are
  // only injected into requests that carry one.
  FileBehaviour behaviour(int file, int request, std::int64_t size, std::int64_t range_from) {
    ++requests;
    FileBehaviour b;
    if (!enabled) return b;
    std::mt19937 rng(seed ^ (static_cast<std::uint32_t>(file) * 7919u) ^ (static_cast<std::uint32_t>(request) << 20));
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    const auto somewhere = [&] { return std::uniform_int_distribution<std::int64_t>(0, size - 1)(rng); };
    Fault f;
    if (range_from > 0 && roll < 30) {
      if (roll < 18) {
        // The whole file again, sometimes cut short as well.
        f = full_answer_to_range, b.honor_range = false;
        if (roll % 2) b.cut_after = somewhere();
      } else {
        f = wrong_range_start, b.wrong_range_start = range_from / 2;
      }
      ++injected[f];
      return b;
    }
    if (roll < 45) return b;  // a clean answer
    if (roll < 60) {
      f = reset_mid_body, b.cut_after = somewhere(), b.cut_abruptly = true;
    } else if (roll < 72) {
      f = truncated, b.cut_after = somewhere(), b.cut_abruptly = false;
    } else if (roll < 79) {
      f = stall, b.stall_after = somewhere(), b.stall_ms = 1500, b.close_after_stall = true;
    } else if (roll < 84) {
      f = unavailable, b.status = 503;
    } else {
      return b;
    }
    ++injected[f];
    return b;
  }
};

TEST(Soak, RandomServerFaultsNeverCorruptAFileAndASecondStartFinishesAll) {
  constexpr int TASKS = 500;
  std::uint32_t seed = 20240611;
  if (const char* s = std::getenv("QUORVEL_SOAK_SEED")) seed = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  FaultPlan plan{seed};

  TestHttpServer server;
  std::map<std::string, std::string> sources;  // link -> content
  std::vector<std::atomic<int>> counts(TASKS);  // requests per file
  std::mt19937 sizes(seed);
  for (int i = 0; i < TASKS; ++i) {
    const auto size = std::uniform_int_distribution<std::size_t>(16 * 1024, 128 * 1024)(sizes);
    const std::string path = "/files/" + std::to_string(i) + ".bin";
    const std::string content = make_content(size, static_cast<std::uint32_t>(i + 1));
    server.route(path, [&plan, &counts, i, content](const RecordedRequest& r, Connection& c) {
      std::int64_t from = 0;
      if (const auto range = r.header("Range"); range && range->starts_with("bytes=")) {
        from = std::strtoll(range->c_str() + 6, nullptr, 10);
      }
      const int n = counts[i]++;
      file_handler(content, plan.behaviour(i, n, static_cast<std::int64_t>(content.size()), from))(r, c);
    });
    std::string link = server.url(path);
    // Every fifth file is reached through one redirect, every tenth through two.
    if (i % 5 == 0) {
      const std::string hop = "/hop/" + std::to_string(i);
      auto target = redirect_handler(i % 2 ? 302 : 307, link);
      server.route(hop, [&plan, target](const RecordedRequest& r, Connection& c) {
        ++plan.redirects;
        target(r, c);
      });
      link = server.url(hop);
      if (i % 10 == 0) {
        const std::string first = "/first/" + std::to_string(i);
        auto to_hop = redirect_handler(301, link);
        server.route(first, [&plan, to_hop](const RecordedRequest& r, Connection& c) {
          ++plan.redirects;
          to_hop(r, c);
        });
        link = server.url(first);
      }
    }
    sources[link] = content;
  }

  ScratchDir dir("soak");
  AppSettings settings(dir / "settings.json");
  settings.max_concurrent_tasks = 8;
  std::atomic<int> backoffs{0};
  DownloadManager::Options options;
  options.tasks_file = dir / "tasks.json";
  options.timeouts.connect = 5.0;
  options.timeouts.read = scaled(0.5);  // a slow build must not read as a stall
  options.backoff_sleep = [&](double, const std::atomic<bool>&) { ++backoffs; };
  DownloadManager manager(settings, options);

  const std::string out = (dir / "out").string();
  for (const auto& [link, content] : sources) ASSERT_NE(manager.add_task(link, out), 0) << link;
  ASSERT_TRUE(wait_settled(manager, 240)) << "tasks still running after " << scaled(240.0) << " s";

  // Round one: completed means identical; failed means an error and a clean prefix.
  int completed = 0, failed = 0, corrupted = 0;
  std::int64_t bytes_verified = 0;
  for (const auto& row : manager.snapshot()) {
    const std::string& want = sources.at(row.url);
    const std::string got = slurp(row.save_path);
    if (row.status == TaskStatus::completed) {
      ++completed;
      bytes_verified += static_cast<std::int64_t>(got.size());
      if (got != want) ++corrupted, ADD_FAILURE() << "completed but different: " << row.url;
    } else {
      ASSERT_EQ(row.status, TaskStatus::failed) << row.url;
      ++failed;
      EXPECT_FALSE(row.error_msg.empty()) << row.url;
      if (want.compare(0, got.size(), got) != 0) ++corrupted, ADD_FAILURE() << "partial file is not a prefix: " << row.url;
    }
  }
  const int round_one_completed = completed;
  std::set<std::int64_t> verified_before;
  for (const auto& row : manager.snapshot()) {
    if (row.status == TaskStatus::completed) verified_before.insert(row.task_id);
  }

  // Round two: the faults stop and every failed task is started again.
  plan.enabled = false;
  for (const auto& row : manager.snapshot()) {
    if (row.status == TaskStatus::failed) manager.start_or_queue_task(row.task_id);
  }
  ASSERT_TRUE(wait_settled(manager, 120)) << "second round still running after " << scaled(120.0) << " s";
  completed = 0;
  for (const auto& row : manager.snapshot()) {
    EXPECT_EQ(row.status, TaskStatus::completed) << row.url << ": " << row.error_msg;
    const std::string got = slurp(row.save_path);
    if (row.status != TaskStatus::completed) continue;
    ++completed;
    if (got != sources.at(row.url)) ++corrupted, ADD_FAILURE() << "completed but different: " << row.url;
    if (!verified_before.count(row.task_id)) bytes_verified += static_cast<std::int64_t>(got.size());
  }

  int faults = 0;
  std::string by_kind;
  for (int f = 0; f < fault_kinds; ++f) {
    faults += plan.injected[f];
    by_kind += std::string(f ? ", " : "") + FAULT_NAMES[f] + " " + std::to_string(plan.injected[f].load());
  }
  std::printf(
      "soak (seed %u): %d tasks, %d requests, faults injected %d (%s), redirects %d, back-offs %d\n"
      "soak: round one completed %d, failed %d; after the second start completed %d; bytes verified %lld; "
      "files corrupted %d\n",
      seed, TASKS, plan.requests.load(), faults, by_kind.c_str(), plan.redirects.load(), backoffs.load(),
      round_one_completed, failed, completed, static_cast<long long>(bytes_verified), corrupted);
  EXPECT_EQ(completed, TASKS);
  EXPECT_EQ(corrupted, 0);
  // The plan must really have exercised every kind of fault.
  for (int f = 0; f < fault_kinds; ++f) EXPECT_GT(plan.injected[f], 0) << FAULT_NAMES[f];
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace quorvel::test
