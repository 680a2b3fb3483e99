// A repository in the hub's cache layout, then its next revision that changes
// one file: bytes fetched against the repository's size, and the time. The
// tests' stand-in hub answers on loopback; the manager's transport counts the
// body bytes it receives. A third run puts the same revision into a plain
// folder, for comparison.
//
// Usage: cache_bench [SHARDS] [SHARD_MB]   (defaults 4 and 64)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "../tests/support/hub_stand_in.h"
#include "engine/download_manager.h"
#include "hub/hub_cache.h"
#include "hub/hub_client.h"
#include "hub/repo_tasks.h"
#include "net/curl_transport.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

// Counts the body bytes of every answer passed on to the downloads.
struct CountingTransport : net::HttpTransport {
  // Kept reachable from outside so that fetch() can hand it to the listing client directly, past
  // the counter.
  std::shared_ptr<net::HttpTransport> inner = std::make_shared<net::CurlTransport>();
  // Atomic because transfers add to it from the manager's workers, and one counter serves all of
  // them.
  std::atomic<std::int64_t> bytes{0};
  struct Receiver : net::HttpReceiver {
    net::HttpReceiver& inner;
    std::atomic<std::int64_t>& bytes;
    Receiver(net::HttpReceiver& r, std::atomic<std::int64_t>& b) : inner(r), bytes(b) {}
    bool on_head(const net::HttpResponseHead& head) override { return inner.on_head(head); }
    bool on_body(const char* data, std::size_t size) override {
      // Added before the data is passed on, so a chunk that the inner receiver then refuses still
      // counts as fetched.
      bytes += static_cast<std::int64_t>(size);
      return inner.on_body(data, size);
    }
    bool keep_going() override { return inner.keep_going(); }
  };
  net::TransferResult get(const net::HttpRequest& request, net::HttpReceiver& receiver) override {
    // Lives on the stack and holds references to the caller's receiver and the shared counter, so
    // it is valid only until this get() returns.
    Receiver counting(receiver, bytes);
    return inner->get(request, counting);
  }
};

// The same seed gives the same bytes on every run. The content is written in 8-byte steps, so a
// size that is not a multiple of 8 ends in up to 7 zero bytes.
std::string random_content(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Run {
  std::int64_t fetched = 0;
  double seconds = 0.0;
  bool ok = true;
};

// Lists the repository, queues its files and blocks until every task has ended. The time covers
// the listing as well as the downloads, but not the manager's setup. Each call makes a new
// transport, so its byte count starts at zero.
Run fetch(const std::string& endpoint, const hub::RepoRef& ref, const fs::path& dir, hub::Layout layout) {
  auto transport = std::make_shared<CountingTransport>();
  AppSettings settings(dir / "settings.json");
  DownloadManager::Options options;
  options.transport = transport;
  options.tasks_file = dir / "tasks.json";
  options.remember_tasks = false;  // as quorvel-cli without --tasks
  DownloadManager manager(settings, options);
  hub::HubClient::Options list_options;
  // The uncounted inner transport: the listing's answer stays out of the fetched bytes.
  list_options.transport = transport->inner;
  list_options.endpoint = endpoint;
  const auto start = Clock::now();
  const hub::Listing listing = hub::HubClient(list_options).list(ref);
  Run run;
  if (!listing.ok()) return {0, 0.0, false};
  // Both hub cache runs share "cache", which lets the second find what the first stored; the plain
  // run has "folder" to itself.
  const std::string out = platform::path_to_utf8(dir / (layout == hub::Layout::hub_cache ? "cache" : "folder"));
  const auto added = layout == hub::Layout::hub_cache
                         ? hub::add_repository_to_cache(manager, out, ref, endpoint, listing.commit, listing.files)
                         : hub::add_repository_files(manager, out, ref, endpoint, listing.commit, listing.files);
  // A refused file fails the run, but the accepted ones are still downloaded and timed.
  run.ok = added.refused.empty();
  while (!manager.all_tasks_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A task that has ended may also have failed, so each row must be checked for completion.
  for (const auto& row : manager.snapshot()) run.ok = run.ok && row.status == TaskStatus::completed;
  run.fetched = transport->bytes;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int shards = argc > 1 ? std::atoi(argv[1]) : 4;
  const std::size_t shard_mb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 64;

  std::vector<test::HubFile> v1 = {{"config.json", "{\"model_type\": \"bench\"}\n", false},
                                   {"tokenizer.json", random_content(2 << 20, 1), false},
                                   {"README.md", "# bench\n", false}};
  for (int i = 0; i < shards; ++i) {
    // A seed per shard keeps the shards' contents different from each other.
    v1.push_back({"model-" + std::to_string(i + 1) + ".safetensors", random_content(shard_mb << 20, 10 + i), true});
  }
  auto v2 = v1;
  // Index 3 is the first shard, after the three small files. Its length stays the same, so one
  // total size fits both revisions.
  v2[3].content = random_content(shard_mb << 20, 99);  // one shard changes
  // With the defaults this is about 4 * 64 + 2 = 258 MiB; fetching just the changed shard would
  // then show as 64 / 258, or 24.8 %.
  std::int64_t size = 0;
  for (const auto& f : v2) size += static_cast<std::int64_t>(f.content.size());

  test::HubStandIn hub(1000);
  hub.add({"models", "org/bench", "main", "", v1, false});
  hub.add({"models", "org/bench", "v2", std::string(40, 'b'), v2, false});
  // Swapping with an empty temporary gives the memory back at once, where clear() would keep the
  // capacity.
  std::vector<test::HubFile>().swap(v1);
  std::vector<test::HubFile>().swap(v2);

  const fs::path dir = fs::temp_directory_path() / ("quorvel-cache-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto ref = *hub::parse_repo_ref("org/bench");
  const Run first = fetch(hub.endpoint(), ref, dir, hub::Layout::hub_cache);
  ref.revision = "v2";
  // Must follow the first run in the same directory, since it measures what an already filled
  // cache saves.
  const Run second = fetch(hub.endpoint(), ref, dir, hub::Layout::hub_cache);
  const Run folder = fetch(hub.endpoint(), ref, dir, hub::Layout::folder);
  fs::remove_all(dir);

  const auto mib = [](std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  std::printf("| run | fetched (MiB) | repository (MiB) | fetched / size | time (s) |\n|---|---|---|---|---|\n");
  std::printf("| main, hub cache | %.1f | %.1f | %.1f %% | %.2f |\n", mib(first.fetched), mib(size),
              100.0 * first.fetched / size, first.seconds);
  std::printf("| v2 (one shard changed), hub cache | %.1f | %.1f | %.1f %% | %.2f |\n", mib(second.fetched), mib(size),
              100.0 * second.fetched / size, second.seconds);
  std::printf("| v2, plain folder | %.1f | %.1f | %.1f %% | %.2f |\n", mib(folder.fetched), mib(size),
              100.0 * folder.fetched / size, folder.seconds);
  // The table is printed even when a run failed; the exit status tells whether its numbers count.
  return first.ok && second.ok && folder.ok ? 0 : 1;
}
