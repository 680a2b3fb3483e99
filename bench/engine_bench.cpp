// Engine costs that grow with the task list: save_tasks() and load_tasks() of a
// list of 10,000 tasks, and how long a save holds the manager lock (what the
// interface and every worker wait for while a save runs).
//
// The lock hold is seen from outside, by a probe thread that takes and
// releases EngineAccess::lock(manager) in a loop during the saves (see LockProbe).
//
// Usage: engine_bench [TASKS] [ROUNDS]   (defaults 10000 and 10)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../tests/support/engine_access.h"
#include "engine/download_manager.h"
#include "net/http_transport.h"
#include "platform/platform.h"
#include "settings/app_settings.h"

namespace {

namespace fs = std::filesystem;
using quorvel::DownloadManager;
using quorvel::test::EngineAccess;
using quorvel::DownloadTask;
using quorvel::TaskStatus;
using quorvel::ErrorKind;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

// Takes the manager lock every ~20 µs until stopped. Two readings of how long
// someone else held it:
// - wait: from a refused try_lock to the acquisition. Exact when seen, but a
//   hold that falls while the probe is off its core (busy machine) is missed,
//   so its maximum is a lower bound;
// - gap: between two acquisitions. A hold always falls inside one gap, so its
//   maximum is an upper bound (it adds the probe's own sleep and scheduling;
//   the same probe with nothing else running shows how much).
class LockProbe {
 public:
  explicit LockProbe(std::mutex& lock) : lock_(lock), thread_([this] { run(); }) {}
  ~LockProbe() { stop(); }
  std::pair<double, double> stop() {  // longest wait, longest gap (ms)
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return {longest_wait_ms_, longest_gap_ms_};
  }

 private:
  void run() {
    auto previous = Clock::now();
    while (!stop_) {
      if (!lock_.try_lock()) {
        const auto refused = Clock::now();
        lock_.lock();
        longest_wait_ms_ = std::max(longest_wait_ms_, ms_since(refused));
      }
      const auto now = Clock::now();
      lock_.unlock();
      longest_gap_ms_ = std::max(longest_gap_ms_, std::chrono::duration<double, std::milli>(now - previous).count());
      previous = now;
      // Not retaking the lock at once: the mutex is unfair, and a probe that
      // spins on it starves the saver.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  std::mutex& lock_;
  std::atomic<bool> stop_{false};
  double longest_wait_ms_ = 0.0;
  double longest_gap_ms_ = 0.0;
  std::thread thread_;
};

// A list as a user of model hubs has it: many shards of many repositories, a
// third completed (with their files on disk), some failed, the rest waiting.
void fill(DownloadManager& manager, const fs::path& root, int count) {
  std::lock_guard lock(EngineAccess::lock(manager));
  for (int i = 1; i <= count; ++i) {
    const int repo = i / 8;
    const std::string dir = (root / ("repo-" + std::to_string(repo))).string();
    const std::string url = "https://hf-mirror.com/some-org/model-" + std::to_string(repo) +
                            "/resolve/main/model-" + std::to_string(i % 8 + 1) + "-of-00008.safetensors";
    auto task = std::make_shared<DownloadTask>(i, url, dir);
    task->total_size = 4'965'000'000LL + i;
    switch (i % 3) {
      case 0:
        task->status = TaskStatus::completed;
        task->downloaded_size = task->total_size.load();
        task->progress = 100.0;
        break;
      case 1:
        task->status = TaskStatus::waiting;
        task->downloaded_size = 1'234'567LL * (i % 100);
        task->progress = 100.0 * static_cast<double>(task->downloaded_size) / static_cast<double>(task->total_size);
        break;
      default:
        task->status = i % 10 == 2 ? TaskStatus::failed : TaskStatus::waiting;
        if (task->status == TaskStatus::failed) {
          task->error = {.kind = ErrorKind::http_status, .code = 503};
          task->error_msg = "HTTP 503: 服务器暂时不可用";
        }
        break;
    }
    EngineAccess::tasks(manager).put(task);
  }
  EngineAccess::next_id(manager) = count + 1;
}

// Holds its one transfer until the task is cancelled, so that every other task
// stays waiting while links are added.
class IdleTransport : public quorvel::net::HttpTransport {
 public:
  quorvel::net::TransferResult get(const quorvel::net::HttpRequest&, quorvel::net::HttpReceiver& receiver) override {
    while (receiver.keep_going()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {quorvel::net::TransferResult::Kind::aborted, {}};
  }
};

// add_task() for `count` links into one folder, as a batch add does; returns ms.
double time_adds(const fs::path& root, int count) {
  quorvel::AppSettings settings(root / "settings.json");
  settings.max_concurrent_tasks = 1;
  DownloadManager::Options options;
  options.tasks_file = root / "unused-tasks.json";
  options.transport = std::make_shared<IdleTransport>();
  DownloadManager manager(settings, options);
  const std::string dir = (root / "batch").string();
  const auto start = Clock::now();
  for (int i = 1; i <= count; ++i) {
    manager.add_task("https://hf-mirror.com/org/model/resolve/main/shard-" + std::to_string(i) + ".bin", dir);
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  const fs::path root = fs::temp_directory_path() / ("quorvel-engine-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  quorvel::AppSettings settings(root / "settings.json");
  DownloadManager::Options options;
  options.tasks_file = root / "tasks.json";

  std::vector<double> save_ms, save_wait_ms, save_gap_ms, load_ms, idle_gap_ms;
  int loaded = 0;
  {
    DownloadManager manager(settings, options);
    fill(manager, root, count);
    // Completed tasks keep their files (empty here; only existence is looked at
    // for completed tasks, and the stored size is larger than the file).
    for (const auto& row : manager.snapshot()) {
      if (row.status != TaskStatus::completed) continue;
      fs::create_directories(quorvel::platform::path_from_utf8(row.save_dir));
      std::ofstream(quorvel::platform::path_from_utf8(row.save_path));
    }

    for (int r = 0; r < rounds; ++r) {
      LockProbe idle(EngineAccess::lock(manager));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      idle_gap_ms.push_back(idle.stop().second);

      // Timed alone: the spinning probe would take a core from the save.
      const auto start = Clock::now();
      manager.save_tasks();
      save_ms.push_back(ms_since(start));

      LockProbe probe(EngineAccess::lock(manager));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      manager.save_tasks();
      const auto [wait, gap] = probe.stop();
      save_wait_ms.push_back(wait);
      save_gap_ms.push_back(gap);
    }
  }
  const auto file_size = fs::file_size(root / "tasks.json");

  for (int r = 0; r < rounds; ++r) {
    DownloadManager fresh(settings, options);
    const auto start = Clock::now();
    loaded = fresh.load_tasks();
    load_ms.push_back(ms_since(start));
  }

  std::vector<std::pair<int, double>> adds;
  for (int n : {count / 8, count / 4, count / 2}) adds.emplace_back(n, time_adds(root, n));

  const Stats save = stats(save_ms), wait = stats(save_wait_ms), gap = stats(save_gap_ms), idle = stats(idle_gap_ms),
              load = stats(load_ms);
  std::printf("engine_bench: %d tasks, task file %.1f KB, %d rounds, %d tasks loaded back\n\n", count,
              static_cast<double>(file_size) / 1024.0, rounds, loaded);
  std::printf("| measure | median | max |\n|---|---|---|\n");
  std::printf("| save_tasks() wall time, incl. fsync and rename | %.1f ms | %.1f ms |\n", save.median, save.max);
  std::printf("| manager lock held by a save: probe's longest wait (lower bound) | %.2f ms | %.2f ms |\n", wait.median,
              wait.max);
  std::printf("| manager lock held by a save: probe's longest gap (upper bound) | %.2f ms | %.2f ms |\n", gap.median,
              gap.max);
  std::printf("| probe's longest gap with nothing else running | %.2f ms | %.2f ms |\n", idle.median, idle.max);
  std::printf("| load_tasks() wall time | %.1f ms | %.1f ms |\n", load.median, load.max);
  std::printf("\n| add_task() of N links into one folder (one run) | total | per link |\n|---|---|---|\n");
  for (const auto& [n, ms] : adds) std::printf("| N = %d | %.0f ms | %.1f µs |\n", n, ms, ms * 1000.0 / n);

  std::error_code ec;
  fs::remove_all(root, ec);
  return loaded == count ? 0 : 1;
}
