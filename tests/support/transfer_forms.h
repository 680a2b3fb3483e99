#pragma once
// One transfer through either form of the transport seam: get(), or start()
// with the receiver still called on the test's own thread. The tests of the
// transport run over both: QUORVEL_TEST_TRANSFER=start picks start() (the
// second run registered in tests/engine/CMakeLists.txt).
//
// Over start() a handler keeps one piece for this thread and pauses the
// transfer while it holds one, so a receiver that holds its piece (a test's
// stand-in for a pause or the speed limit) holds the transfer, as with get().

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/format.h"
#include "net/http_transport.h"

namespace quorvel::test {

// What the user is told of a transfer's end: the engine's words for the
// failure the transport named, else the transport's own text.
inline std::string said(const net::TransferResult& result) {
  return result.failure.kind != ErrorKind::none ? format_error(result.failure) : result.error;
}

inline bool transfers_started() {
  static const bool started = [] {
    const char* form = std::getenv("QUORVEL_TEST_TRANSFER");
    return form && std::string_view(form) == "start";
  }();
  return started;
}

namespace detail {

struct Relay : net::HttpHandler {
  std::mutex lock;
  std::condition_variable changed;
  // Under `lock`.
  std::optional<net::HttpResponseHead> head;
  std::vector<char> piece;  // taken by the transport's thread, not yet by the test's
  bool paused = false;
  bool nudged = false;
  std::optional<net::TransferResult> result;

  bool on_head(const net::HttpResponseHead& h) override {
    std::lock_guard guard(lock);
    head = h;
    changed.notify_all();
    return true;
  }
  Body on_body(const char* data, std::size_t size) override {
    std::lock_guard guard(lock);
    if (!piece.empty()) {
      paused = true;
      return Body::pause;
    }
    piece.assign(data, data + size);
    changed.notify_all();
    return Body::taken;
  }
  void on_done(const net::TransferResult& r) override {
    std::lock_guard guard(lock);
    result = r;
    changed.notify_all();
  }
};

}  // namespace detail

inline net::TransferResult fetch(net::HttpTransport& transport, const net::HttpRequest& request,
                                 net::HttpReceiver& receiver) {
  if (!transfers_started()) return transport.get(request, receiver);
  const auto relay = std::make_shared<detail::Relay>();
  const bool wakes = receiver.on_wake([relay] {
    std::lock_guard guard(relay->lock);
    relay->nudged = true;
    relay->changed.notify_all();
  });
  const auto operation = transport.start(request, relay);
  bool head_given = false;
  bool stopped = false;  // by the receiver
  bool cancelled = false;
  std::unique_lock guard(relay->lock);
  for (;;) {
    const auto news = [&] { return relay->result || (relay->head && !head_given) || !relay->piece.empty() || relay->nudged; };
    if (wakes) {
      relay->changed.wait(guard, news);
    } else {
      relay->changed.wait_for(guard, std::chrono::seconds(1), news);
    }
    relay->nudged = false;
    const bool done = relay->result.has_value();
    std::optional<net::HttpResponseHead> head;
    if (relay->head && !head_given) head = relay->head;
    head_given = relay->head.has_value();
    std::vector<char> piece;
    piece.swap(relay->piece);
    const bool resume = std::exchange(relay->paused, false);
    guard.unlock();
    if (resume) operation->resume();
    if (!stopped && head && !receiver.on_head(*head)) stopped = true;
    if (!stopped && !piece.empty() && !receiver.on_body(piece.data(), piece.size())) stopped = true;
    if (!stopped && !done && !receiver.keep_going()) stopped = true;
    if (stopped && !cancelled) {
      cancelled = true;
      operation->cancel();
    }
    guard.lock();
    if (done && relay->piece.empty()) break;
  }
  if (stopped) return {net::TransferResult::Kind::aborted, {}};
  return *relay->result;
}

}  // namespace quorvel::test
