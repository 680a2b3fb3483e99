// Listing a repository of many files across pages and adding its tasks: time
// and peak memory. The stand-in hub runs in a child process on loopback, so the
// memory figures are the client's alone.
//
// Usage: repo_bench [FILES] [PAGE_SIZE]   (defaults 5000 and 1000)

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "../tests/support/hub_stand_in.h"
#include "engine/download_manager.h"
#include "hub/hub_client.h"
#include "hub/repo_tasks.h"
#include "net/curl_transport.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "VmRSS" or "VmHWM" of this process, in MiB.
double memory_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return 0.0;
}

// Holds every download open until it is cancelled: adding is measured, not
// downloading, and nothing leaves the process.
struct HoldingTransport : quorvel::net::HttpTransport {
  quorvel::net::TransferResult get(const quorvel::net::HttpRequest&, quorvel::net::HttpReceiver& receiver) override {
    while (receiver.keep_going()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {quorvel::net::TransferResult::Kind::aborted, ""};
  }
};

// The stand-in hub, in a child process; returns its endpoint (read from a pipe).
std::string start_hub(int files, int page_size, pid_t& child) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    quorvel::test::HubStandIn hub(static_cast<std::size_t>(page_size));
    quorvel::test::HubRepo repo;
    repo.id = "org/big";
    for (int i = 0; i < files; ++i) {
      // Folders of 100 files, a few large ones, as a dataset's shards look.
      const std::string path = "data/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".json";
      repo.files.push_back({path, std::to_string(i), i % 50 == 0});
    }
    hub.add(repo);
    const std::string endpoint = hub.endpoint() + "\n";
    if (::write(fds[1], endpoint.data(), endpoint.size()) < 0) ::_exit(1);
    ::close(fds[1]);
    for (;;) ::pause();  // until the parent kills it
  }
  ::close(fds[1]);
  std::string endpoint;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') endpoint += c;
  ::close(fds[0]);
  return endpoint;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int page_size = argc > 2 ? std::atoi(argv[2]) : 1000;
  pid_t child = 0;
  const auto hub_start = Clock::now();
  const std::string endpoint = start_hub(files, page_size, child);
  if (endpoint.empty()) return 1;
  std::fprintf(stderr, "stand-in hub ready: %.0f ms\n", ms_since(hub_start));

  const fs::path dir = fs::temp_directory_path() / ("quorvel-repo-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double rss_start = memory_mib("VmRSS:");

  quorvel::hub::HubClient::Options options;
  options.transport = std::make_shared<quorvel::net::CurlTransport>();
  options.endpoint = endpoint;
  int pages = 0;
  options.on_progress = [&](const quorvel::hub::ListProgress& p) { pages = p.pages; };
  const auto list_start = Clock::now();
  const auto ref = *quorvel::hub::parse_repo_ref("org/big");
  const quorvel::hub::Listing listing = quorvel::hub::HubClient(options).list(ref);
  const double list_ms = ms_since(list_start);
  if (!listing.ok()) {
    std::fprintf(stderr, "listing failed: %s\n", listing.message.c_str());
    return 1;
  }
  const double rss_listed = memory_mib("VmRSS:");

  quorvel::AppSettings settings(dir / "settings.json");
  quorvel::DownloadManager::Options manager_options;
  manager_options.transport = std::make_shared<HoldingTransport>();
  manager_options.tasks_file = dir / "tasks.json";
  double add_ms = 0.0, save_ms = 0.0, rss_added = 0.0;
  auto close_start = Clock::now();
  std::size_t added = 0;
  {
    quorvel::DownloadManager manager(settings, manager_options);
    const auto add_start = Clock::now();
    const auto result = quorvel::hub::add_repository_files(manager, quorvel::platform::path_to_utf8(dir / "out"), ref,
                                                           endpoint, listing.commit, listing.files);
    add_ms = ms_since(add_start);
    added = result.added;
    rss_added = memory_mib("VmRSS:");
    const auto save_start = Clock::now();
    manager.save_tasks();
    save_ms = ms_since(save_start);
    close_start = Clock::now();
  }
  const double close_ms = ms_since(close_start);
  const double peak = memory_mib("VmHWM:");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);

  std::printf("| files | pages | list (ms) | add tasks (ms) | save list (ms) | close (ms) | RSS growth: listed / added (MiB) | peak RSS (MiB) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  std::printf("| %zu | %d | %.0f | %.0f | %.0f | %.0f | %.1f / %.1f | %.1f |\n", listing.files.size(), pages, list_ms, add_ms,
              save_ms, close_ms, rss_listed - rss_start, rss_added - rss_start, peak);
  return added == listing.files.size() ? 0 : 1;
}
