/*
 * Runs a DownloadManager in tests without a network or real back-off waits. A test scripts replies
 * per link and adds tasks; the transport then plays each reply into the receiver as a head, body
 * pieces of limited size and the scripted end. A held transfer waits inside get() until release(),
 * so a test can look at a task midway. Script a link before its request comes, because a link
 * without replies is answered 404.
 */
#pragma once
// Shared pieces of the engine tests: a temporary folder, a scripted transport
// whose transfers the test releases at will, and a polling wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_access.h"
#include "../support/test_files.h"
#include "engine/download_manager.h"
#include "net/http_transport.h"

namespace quorvel::test {

namespace fs = std::filesystem;

// The same size and seed give the same bytes, and a shorter string is a prefix of a longer one.
// The + 1 keeps seed 0 from starting at state 0, which the shifts and xors would never leave.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return s;
}

// One scripted answer. `hold` keeps the transfer open (before its head, or after
// `hold_after` body bytes) until the test releases the link or the worker cancels.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  net::TransferResult::Kind end = net::TransferResult::Kind::ok;
  std::string error;
  bool hold = false;
  std::size_t hold_after = 0;
};

class ScriptedTransport : public net::HttpTransport {
 public:
  // Replies for a link are used in turn; the last one repeats.
  void script(const std::string& url, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[url] = std::deque<Reply>(replies.begin(), replies.end());
  }
  // A 200 with the whole body and its length.
  static Reply ok(const std::string& body, bool hold = false) {
    Reply r;
    r.headers = {{"Content-Length", std::to_string(body.size())}};
    r.body = body;
    r.hold = hold;
    return r;
  }
  void release(const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      // Links stay in this set, so a release also lets later requests for the link through, and
      // one made before the request is not lost.
      released_.insert(url);
    }
    cv_.notify_all();
  }
  int active() const { return active_.load(); }
  int max_active() const { return max_active_.load(); }
  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> started_urls() const {
    std::vector<std::string> urls;
    // requests() takes the mutex itself; locking it here as well would deadlock, since std::mutex
    // is not recursive.
    for (const auto& r : requests()) urls.push_back(r.url);
    return urls;
  }

  // The request's Range header is not looked at: the body goes out from its first byte, so a test
  // of resuming has to script the partial answer itself.
  net::TransferResult get(const net::HttpRequest& request, net::HttpReceiver& receiver) override {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto& queue = scripts_[request.url];
      if (queue.empty()) {
        reply.status = 404;
      } else {
        reply = queue.front();
        if (queue.size() > 1) queue.pop_front();
      }
    }
    // Counts a transfer until get() returns by whichever path, held time included. A failed
    // compare_exchange_weak reloads prev: with now 3 and prev 2, if another transfer has stored 4
    // meanwhile, the loop ends and 4 stands.
    struct Active {
      ScriptedTransport& t;
      explicit Active(ScriptedTransport& tr) : t(tr) {
        const int now = ++t.active_;
        int prev = t.max_active_;
        while (now > prev && !t.max_active_.compare_exchange_weak(prev, now)) {
        }
      }
      ~Active() { --t.active_; }
    } active(*this);

    auto wait_release = [&]() -> bool {
      std::unique_lock lock(mutex_);
      while (!released_.count(request.url)) {
        // The 5 ms limit on the wait has this asked again without a notify, so a cancelled worker
        // gets out. It runs with mutex_ held and must not call the transport's locking methods.
        if (!receiver.keep_going()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      return true;
    };
    if (reply.hold && reply.hold_after == 0 && !wait_release()) return {net::TransferResult::Kind::aborted, {}};
    net::HttpResponseHead head;
    head.status = reply.status;
    head.headers.fields = reply.headers;
    if (!receiver.on_head(head)) return {net::TransferResult::Kind::aborted, {}};
    std::size_t sent = 0;
    // sent outlives one call, so a second call sends only the rest. A 40000-byte body with
    // hold_after 20000 goes as 16384 and 3616 bytes, then the same two sizes after the release.
    auto send = [&](std::size_t upto) -> bool {
      while (sent < upto) {
        const std::size_t n = std::min<std::size_t>(upto - sent, 16384);
        if (!receiver.on_body(reply.body.data() + sent, n)) return false;
        sent += n;
      }
      return true;
    };
    if (reply.hold && reply.hold_after > 0) {
      if (!send(std::min(reply.hold_after, reply.body.size()))) return {net::TransferResult::Kind::aborted, {}};
      if (!wait_release()) return {net::TransferResult::Kind::aborted, {}};
    }
    if (!send(reply.body.size())) return {net::TransferResult::Kind::aborted, {}};
    return {reply.end, reply.error};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::set<std::string> released_;
  std::vector<net::HttpRequest> requests_;
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
};

// A manager on a scripted transport, with its files in a temporary folder and
// back-off waits recorded instead of slept.
struct EngineFixture : ::testing::Test {
  TempDir dir;
  AppSettings settings{dir / "settings.json"};
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::mutex sleeps_mutex;
  std::vector<double> sleeps;
  std::atomic<int> finished{0};
  // The wall clock's time of day that apply_schedule() reads, in minutes.
  std::atomic<int> wall_minute{12 * 60};
  // Declared last so that it is destroyed first, while the members its callbacks use still exist.
  std::unique_ptr<DownloadManager> manager;

  void SetUp() override { make_manager(); }

  void make_manager() {
    DownloadManager::Options options;
    options.transport = transport;
    options.tasks_file = dir / "tasks.json";
    options.backoff_sleep = [this](double seconds, const std::atomic<bool>&) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(seconds);
    };
    options.minute_of_day = [this] { return wall_minute.load(); };
    // The old manager goes before the new one is built, so the two never share tasks.json. A
    // second call thus acts as a restart on the same files; sleeps and finished carry on.
    manager.reset();
    manager = std::make_unique<DownloadManager>(settings, options);
    manager->on_task_finished = [this] { ++finished; };
  }

  std::string url(const std::string& name) const { return "http://127.0.0.1:9/" + name; }
  TaskStatus status(std::int64_t id) const {
    auto task = EngineAccess::task(*manager, id);
    // An unknown id reads as cancelled, so reaches(id, TaskStatus::cancelled) also holds for a
    // task the manager does not have.
    return task ? task->status.load() : TaskStatus::cancelled;
  }
  bool reaches(std::int64_t id, TaskStatus s, double seconds = 10.0) const {
    return eventually([&] { return status(id) == s; }, seconds);
  }
  std::string save_dir() const { return (dir / "out").string(); }
};

}  // namespace quorvel::test
