// The libcurl transport on its own, against the in-process server on loopback: the
// limits on slow servers, redirect rules, what is sent, hostile heads and texts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "net/curl_transport.h"
#include "platform/platform.h"
#include "test_http_server.h"
#include "test_time.h"
#include "transfer_forms.h"

namespace quorvel::test {
namespace {

using Kind = net::TransferResult::Kind;

// Takes one response. It can hold the transfer in on_head and in its first
// on_body the way a pause, the speed limit or a check of the partial file does.
// After 20 s (stretched by test_time_scale()) it gives up, so that a limit that never fires fails the test quickly.
struct Collector : net::HttpReceiver {
  std::vector<net::HttpResponseHead> heads;
  std::string body;
  int hold_head_ms = 0;
  int hold_first_body_ms = 0;
  std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::seconds(20));

  bool on_head(const net::HttpResponseHead& head) override {
    heads.push_back(head);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_head_ms));
    return true;
  }
  bool on_body(const char* data, std::size_t size) override {
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(hold_first_body_ms));
    body.append(data, size);
    return true;
  }
  bool keep_going() override { return std::chrono::steady_clock::now() < give_up; }
};

// Small limits, so that a slow server is caught in about a second.
net::HttpRequest quick_request(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.read_timeout = 5.0;
  request.head_timeout = 1.0;
  request.low_speed_bytes = 1024;
  request.low_speed_time = 0.5;
  return request;
}

// The same limits stretched by test_time_scale(), for a server that is not slow
// at all: a loaded machine or a sanitizer build must not make it look slow.
net::HttpRequest healthy_request(std::string url) {
  auto request = quick_request(std::move(url));
  request.read_timeout = quorvel::test::scaled(request.read_timeout);
  request.head_timeout = quorvel::test::scaled(request.head_timeout);
  request.low_speed_time = quorvel::test::scaled(request.low_speed_time);
  return request;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A 302 whose head trickles in: `lines` filler lines, `ms` apart.
Handler slow_redirect(std::string location, int lines, int ms) {
  return [=](const RecordedRequest&, Connection& conn) {
    if (!conn.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n")) return;
    for (int i = 0; i < lines; ++i) {
      if (!conn.sleep_ms(ms) || !conn.send("X-Drip: .\r\n")) return;
    }
    conn.send("\r\n");
  };
}

const std::string content = make_content(6000, 12);

struct SlowCase {
  const char* name;
  int redirect_drip_lines;  // 0: no redirect; else /start is a slow 302 to /file
  FileBehaviour file;
  Kind kind;
  const char* error;  // part of the error text
};
void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.name; }

class SlowServers : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowServers, AreCutOffOnlyWhenTooSlow) {
  const SlowCase& c = GetParam();
  TestHttpServer server;
  server.route("/file", file_handler(content, c.file));
  server.route("/start", slow_redirect(server.url("/file"), c.redirect_drip_lines, 100));
  net::CurlTransport transport;
  Collector got;
  const auto result = fetch(transport, quick_request(server.url(c.redirect_drip_lines ? "/start" : "/file")), got);
  EXPECT_EQ(result.kind, c.kind) << said(result);
  EXPECT_TRUE(contains(said(result), c.error)) << said(result);
  if (c.kind == Kind::ok) {
    EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
  }
}

FileBehaviour body_drip(int ms) {
  FileBehaviour b;
  b.body_drip_ms = ms;
  return b;
}
FileBehaviour body_at(std::int64_t bytes_per_second) {
  FileBehaviour b;
  b.bytes_per_second = bytes_per_second;
  return b;
}
FileBehaviour head_drip(int lines) {
  FileBehaviour b;
  b.head_drip_lines = lines;
  b.head_drip_ms = 100;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowServers,
    ::testing::Values(
        // One byte every 50 ms never lets the read time-out fire.
        SlowCase{"BodyDrip", 0, body_drip(50), Kind::transient, "速度过低: 0.5 秒内不足 1 KB"},
        SlowCase{"SteadyBodyLongerThanTheWindow", 0, body_at(8000), Kind::ok, ""},
        // One header line every 100 ms.
        SlowCase{"HeadDrip", 0, head_drip(30), Kind::transient, "等待服务器响应超时"},
        SlowCase{"HeadUnderTheLimit", 0, head_drip(3), Kind::ok, ""},
        // Each head alone takes 0.6 s, under the limit; together they are over it.
        SlowCase{"HeadsAcrossARedirect", 6, head_drip(6), Kind::transient, "等待服务器响应超时"}),
    [](const auto& info) { return std::string(info.param.name); });

// Time held inside the receiver is neither silence nor slowness, wherever it falls.
// The server waits out both holds, so the limits are checked while too few bytes
// have come for the low-speed limit and after longer than it if held time counted.
TEST(Transport, TimeHeldByTheReceiverCountsAgainstNoLimit) {
  // A started transfer's handler holds it only by pausing it at a piece, never
  // while no byte comes: Started.HeldTransfersCountNoTimeAndShareOneThread.
  if (transfers_started()) GTEST_SKIP() << "held inside the receiver: get() only";
  TestHttpServer server;
  FileBehaviour b;
  b.stall_after = 600;
  b.stall_ms = 1900;
  const std::string small = content.substr(0, 1200);
  server.route("/m.bin", file_handler(small, b));
  net::CurlTransport transport;
  auto request = quick_request(server.url("/m.bin"));
  request.head_timeout = 0.5;
  request.read_timeout = 1.0;
  Collector got;
  got.hold_head_ms = 800;
  got.hold_first_body_ms = 800;
  const auto result = fetch(transport, request, got);
  EXPECT_EQ(result.kind, Kind::ok) << said(result);
  EXPECT_TRUE(got.body == small) << got.body.size() << " bytes";
}

// Chains of redirects over one https and one http server: no hop may leave https
// for http. Each link is (server, path); the last one serves the file.
struct Chain {
  const char* name;
  std::vector<std::pair<bool, std::string>> hops;  // (https?, path)
  bool refused;
};
void PrintTo(const Chain& c, std::ostream* out) { *out << c.name; }

class Redirects : public ::testing::TestWithParam<Chain> {};

TEST_P(Redirects, NeverGoFromHttpsToHttp) {
  TestHttpServer secure(true);
  TestHttpServer plain;
  const auto& hops = GetParam().hops;
  auto url = [&](std::size_t i) {
    const auto& [https, path] = hops[i];
    // Credentials in the link must not show in the refusal.
    return https ? secure.url(path)
                 : "http://user:secret@127.0.0.1:" + std::to_string(plain.port()) + path;
  };
  for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
    (hops[i].first ? secure : plain).route(hops[i].second, redirect_handler(302, url(i + 1)));
  }
  (hops.back().first ? secure : plain).route(hops.back().second, file_handler(content));

  net::CurlTransport::Options options;
  options.ca_file = secure.ca_file();
  net::CurlTransport transport(options);
  Collector got;
  const auto result = fetch(transport, healthy_request(url(0)), got);
  const auto served = (hops.back().first ? secure : plain).requests_for(hops.back().second).size();
  if (GetParam().refused) {
    EXPECT_EQ(result.kind, Kind::failed);
    EXPECT_EQ(said(result), "拒绝从 HTTPS 重定向到 HTTP: http://127.0.0.1:" + std::to_string(plain.port()) +
                                hops.back().second);
    EXPECT_EQ(served, 0u);
    EXPECT_TRUE(got.body.empty());
  } else {
    EXPECT_EQ(result.kind, Kind::ok) << said(result);
    EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, Redirects,
    ::testing::Values(Chain{"HttpsToHttp", {{true, "/a"}, {false, "/f"}}, true},
                      Chain{"SecondHopHttpsToHttp", {{true, "/a"}, {true, "/b"}, {false, "/f"}}, true},
                      Chain{"HttpToHttpsToHttp", {{false, "/a"}, {true, "/b"}, {false, "/f"}}, true},
                      Chain{"HttpToHttps", {{false, "/a"}, {true, "/f"}}, false},
                      Chain{"HttpsToHttps", {{true, "/a"}, {true, "/f"}}, false},
                      Chain{"HttpToHttp", {{false, "/a"}, {false, "/f"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Redirects are followed hop by hop by the transport: a relative Location, a
// redirect with a body larger than is worth reading (the next hop still goes),
// the heads of every hop handed on, and a loop ended after ten.
TEST(Transport, RedirectsFollowedHopByHop) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  server.route("/big", [](const RecordedRequest&, Connection& conn) {
    send_response(conn, 302, std::string(1 << 20, 'r'), {{"Location", "/m.bin"}, {"X-Hop", "big"}});
  });
  server.route("/rel", redirect_handler(301, "big", {{"X-Hop", "rel"}}));
  server.route("/loop", redirect_handler(302, "/loop"));
  net::CurlTransport transport;

  Collector got;
  auto result = fetch(transport, healthy_request(server.url("/rel")), got);
  ASSERT_EQ(result.kind, Kind::ok) << said(result);
  EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
  ASSERT_EQ(got.heads.size(), 1u);
  ASSERT_EQ(got.heads[0].redirects.size(), 2u);
  EXPECT_EQ(got.heads[0].redirects[0].get("x-hop").value_or(""), "rel");
  EXPECT_EQ(got.heads[0].redirects[1].get("x-hop").value_or(""), "big");

  Collector looped;
  result = fetch(transport, healthy_request(server.url("/loop")), looped);
  EXPECT_EQ(result.kind, Kind::failed);
  EXPECT_EQ(said(result), "重定向次数过多 (超过 10 次)");
  EXPECT_EQ(server.requests_for("/loop").size(), 11u);
  EXPECT_TRUE(looped.heads.empty());
}

// A refusal quotes the server's Location: what a terminal would obey is replaced.
TEST(Transport, RefusalQuotesTheServerWithoutControlCharacters) {
  TestHttpServer secure(true);
  secure.route("/a", redirect_handler(302, "http://127.0.0.1:9/\xC2\x9B" "31m\xE2\x80\xAEx"));
  net::CurlTransport::Options options;
  options.ca_file = secure.ca_file();
  net::CurlTransport transport(options);
  Collector got;
  const auto result = fetch(transport, healthy_request(secure.url("/a")), got);
  EXPECT_EQ(result.kind, Kind::failed);
  EXPECT_TRUE(contains(said(result), "拒绝从 HTTPS 重定向到 HTTP")) << said(result);
  EXPECT_FALSE(contains(said(result), "\xC2\x9B")) << said(result);
  EXPECT_FALSE(contains(said(result), "\xE2\x80\xAE")) << said(result);
}

// Every request of a transfer: the caller's headers, identity encoding, the Range,
// no Referer; Authorization only while the origin (host, port, scheme) stays.
TEST(Transport, RequestHeadersAndTheTokenStayingWithItsOrigin) {
  TestHttpServer endpoint;
  TestHttpServer cdn;
  FileBehaviour gzip;
  gzip.extra_headers = {{"Content-Encoding", "gzip"}};
  cdn.route("/file", file_handler(content, gzip));
  endpoint.route("/next", redirect_handler(302, cdn.url("/file")));
  endpoint.route("/start", redirect_handler(302, "/next"));
  net::CurlTransport transport;
  auto request = healthy_request(endpoint.url("/start"));
  request.range = "bytes=0-";
  request.headers = {{"Authorization", "Bearer hf_secret"}, {"X-Trace", "7"}};
  Collector got;
  const auto result = fetch(transport, request, got);
  ASSERT_EQ(result.kind, Kind::ok) << said(result);
  // The body is stored exactly as sent, whatever it claims to be.
  EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";

  auto hops = endpoint.requests();
  const auto at_cdn = cdn.requests();
  ASSERT_EQ(hops.size(), 2u);
  ASSERT_EQ(at_cdn.size(), 1u);
  hops.push_back(at_cdn[0]);
  for (const auto& hop : hops) {
    SCOPED_TRACE(hop.path);
    EXPECT_EQ(hop.header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(hop.header("Range").value_or(""), "bytes=0-");
    EXPECT_EQ(hop.header("X-Trace").value_or(""), "7");
    EXPECT_FALSE(hop.header("Referer"));
  }
  EXPECT_EQ(hops[0].header("Authorization").value_or(""), "Bearer hf_secret");
  EXPECT_EQ(hops[1].header("Authorization").value_or(""), "Bearer hf_secret");
  EXPECT_FALSE(hops[2].header("Authorization")) << "the token went along to another port";
}

TEST(Transport, HeadersThatWouldInjectALineAreRefusedBeforeSending) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  net::CurlTransport transport;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-A", "v\r\nInjected: 1"}, {"X-A\r\nInjected", "v"}, {"X-A", std::string("v\0w", 3)},
      {"", "v"},                   {"Bad Name", "v"},       {"X-A", "v\x7F"},
  };
  for (const auto& header : bad) {
    SCOPED_TRACE(header.first + "|" + header.second);
    auto request = quick_request(server.url("/m.bin"));
    request.headers = {header};
    Collector got;
    const auto result = fetch(transport, request, got);
    EXPECT_EQ(result.kind, Kind::failed);
    EXPECT_TRUE(contains(said(result), "无效的请求头")) << said(result);
    EXPECT_EQ(said(result).find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

struct HeadCase {
  const char* name;
  HeaderList headers;
  bool too_large;
};
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class LargeHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(LargeHeads, AreNamedAsSuch) {
  TestHttpServer server;
  FileBehaviour b;
  b.extra_headers = GetParam().headers;
  server.route("/m.bin", file_handler(content, b));
  net::CurlTransport transport;
  Collector got;
  const auto result = fetch(transport, healthy_request(server.url("/m.bin")), got);
  if (GetParam().too_large) {
    EXPECT_EQ(result.kind, Kind::failed);
    EXPECT_EQ(said(result), "服务器响应头过大");
  } else {
    EXPECT_EQ(result.kind, Kind::ok) << said(result);
    EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
  }
}

HeaderList many_lines(int count, std::size_t length) {
  HeaderList out;
  for (int i = 0; i < count; ++i) out.emplace_back("X-Line-" + std::to_string(i), std::string(length, 'b'));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeHeads,
                         ::testing::Values(HeadCase{"OneMegabyteLine", {{"X-Big", std::string(1 << 20, 'a')}}, true},
                                           HeadCase{"OneMegabyteOfLines", many_lines(20000, 40), true},
                                           HeadCase{"FiftyKilobytesOfLines", many_lines(1000, 40), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that goes away inside an answer's head: libcurl calls such a
// transfer a success (or, after a Content-Length, a body cut short), but no
// head without its blank line is an answer. The cut comes on a fresh
// connection and on a kept one, as the file's head and as a redirect's: each
// is a transient failure that hands on no head and no byte. A cut inside the
// status line leaves libcurl nothing to read: its own "empty reply" (on a
// kept connection it first asks once more on a fresh one).
struct HeadCutCase {
  HeadCut at;
  ErrorKind kind;
};
void PrintTo(const HeadCutCase& c, std::ostream* out) { *out << head_cut_name(c.at); }

class HeadCuts : public ::testing::TestWithParam<HeadCutCase> {};

TEST_P(HeadCuts, AreCutConnectionsNeverAnswers) {
  TestHttpServer server;
  FileBehaviour cut;
  cut.cut_head = GetParam().at;
  server.route("/whole", file_handler(content));
  server.route("/cut", file_handler(content, cut));
  server.route("/start", [&](const RecordedRequest&, Connection& conn) {
    send_cut_head(conn, "HTTP/1.1 302 Found\r\nLocation: /whole\r\nContent-Length: 0\r\n\r\n", GetParam().at);
  });
  net::CurlTransport transport;
  const auto expect_cut = [&](const std::string& path) {
    SCOPED_TRACE(path);
    Collector got;
    const auto result = fetch(transport, quick_request(server.url(path)), got);
    EXPECT_EQ(result.kind, Kind::transient) << said(result);
    EXPECT_EQ(result.failure.kind, GetParam().kind) << said(result);
    EXPECT_TRUE(got.heads.empty());
    EXPECT_TRUE(got.body.empty());
  };
  expect_cut("/cut");
  Collector whole;
  const auto result = fetch(transport, quick_request(server.url("/whole")), whole);
  EXPECT_EQ(result.kind, Kind::ok) << said(result);
  EXPECT_TRUE(whole.body == content) << whole.body.size() << " bytes";
  expect_cut("/cut");
  expect_cut("/start");
  const auto cuts = server.requests_for("/cut");
  ASSERT_GE(cuts.size(), 2u);
  EXPECT_EQ(cuts[1].connection, server.requests_for("/whole").at(0).connection);  // a kept connection
  EXPECT_EQ(server.requests_for("/whole").size(), 1u);  // the redirect was never followed
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadCuts,
                         ::testing::Values(HeadCutCase{HeadCut::in_status_line, ErrorKind::got_nothing},
                                           HeadCutCase{HeadCut::after_a_header, ErrorKind::head_cut},
                                           HeadCutCase{HeadCut::before_blank_line, ErrorKind::head_cut}),
                         [](const auto& info) { return std::string(head_cut_name(info.param.at)); });

// An international host name, given directly and through a redirect, reaches the
// server in its ASCII form. The test binary runs in the "C" locale, where libcurl
// alone cannot read UTF-8. Every connection goes to the loopback server.
TEST(Transport, UnicodeHostName) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  server.route("/start", redirect_handler(302, "http://b\xC3\xBC" "cher.test/m.bin"));
  net::CurlTransport::Options options;
  options.connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
  net::CurlTransport transport(options);
  for (const char* link : {"http://b\xC3\xBC" "cher.test/m.bin", "http://127.0.0.1/start"}) {
    SCOPED_TRACE(link);
    Collector got;
    const auto result = fetch(transport, healthy_request(link), got);
    EXPECT_EQ(result.kind, Kind::ok) << said(result);
    EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
    const auto requests = server.requests_for("/m.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Host").value_or(""), "xn--bcher-kva.test");
  }
}

// The default limits, for tests where none is meant to fire: dozens of transfers
// at once under a sanitizer on a busy machine can be slow to start.
net::HttpRequest roomy_request(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Many transfers share one transfer thread. Each must get exactly its own bytes,
// whether its receiver keeps up or holds the first piece long enough for the
// buffer to fill and the transfer to be paused and resumed.
TEST(TransferLoop, ManyTransfersAtOnceArriveByteIdentical) {
  constexpr int count = 32;
  TestHttpServer server;
  std::vector<std::string> contents;
  for (int i = 0; i < count; ++i) {
    const auto size = 700 * 1024 + static_cast<std::size_t>(i) * 1001;
    contents.push_back(make_content(size, static_cast<std::uint32_t>(i + 1)));
    server.route("/f" + std::to_string(i), file_handler(contents.back()));
  }
  net::CurlTransport transport;
  std::vector<Collector> got(count);
  std::vector<net::TransferResult> results(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    got[i].hold_first_body_ms = i % 2 ? 300 : 0;
    threads.emplace_back([&, i] {
      results[i] = fetch(transport, roomy_request(server.url("/f" + std::to_string(i))), got[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].kind, Kind::ok) << said(results[i]);
    EXPECT_TRUE(got[i].body == contents[i]) << got[i].body.size() << " bytes";
  }
}

// Holds its first piece of body until `others_done` is ready and at least `at_least`
// has passed; after 15 s (stretched) it lets go and says so.
struct Holder : Collector {
  std::shared_future<void> others_done;
  std::chrono::milliseconds at_least{0};
  bool gave_up_waiting = false;

  bool on_body(const char* data, std::size_t size) override {
    if (body.empty()) {
      const auto entered = std::chrono::steady_clock::now();
      gave_up_waiting = others_done.wait_for(quorvel::test::scaled(std::chrono::seconds(15))) != std::future_status::ready;
      std::this_thread::sleep_until(entered + at_least);
    }
    body.append(data, size);
    return true;
  }
};

// A receiver holding its transfer (a paused task, the speed limit) for longer than
// the read time-out: the transfers beside it run to the end meanwhile, and it goes
// on afterwards without any limit firing.
TEST(TransferLoop, AHeldTransferHoldsUpNoOther) {
  TestHttpServer server;
  const std::string held_content = make_content(2 << 20, 5);
  const std::string other_content = make_content(1 << 20, 6);
  server.route("/held", file_handler(held_content));
  server.route("/other", file_handler(other_content));
  net::CurlTransport transport;
  // Both limits would fire during the hold if held time counted.
  auto held_request = roomy_request(server.url("/held"));
  held_request.read_timeout = 1.0;
  held_request.low_speed_time = 1.0;

  std::promise<void> others_done;
  Holder held;
  held.others_done = others_done.get_future().share();
  held.at_least = std::chrono::milliseconds(2500);
  net::TransferResult held_result;
  std::thread holder([&] { held_result = fetch(transport, held_request, held); });
  ASSERT_TRUE(server.wait_for_requests("/held", 1));

  constexpr int others = 4;
  std::vector<Collector> got(others);
  std::vector<net::TransferResult> results(others);
  std::vector<std::thread> threads;
  for (int i = 0; i < others; ++i) {
    threads.emplace_back([&, i] { results[i] = fetch(transport, roomy_request(server.url("/other")), got[i]); });
  }
  for (auto& thread : threads) thread.join();
  others_done.set_value();
  holder.join();

  for (int i = 0; i < others; ++i) {
    EXPECT_EQ(results[i].kind, Kind::ok) << said(results[i]);
    EXPECT_TRUE(got[i].body == other_content) << got[i].body.size() << " bytes";
  }
  EXPECT_FALSE(held.gave_up_waiting) << "the other transfers did not end while one was held";
  EXPECT_EQ(held_result.kind, Kind::ok) << said(held_result);
  EXPECT_TRUE(held.body == held_content) << held.body.size() << " bytes";
}

// Stops its transfer one way or another.
struct Quitter : Collector {
  enum class How { on_head, on_body_while_paused, keep_going_while_waiting } how;
  explicit Quitter(How h) : how(h) {}
  bool on_head(const net::HttpResponseHead& head) override {
    heads.push_back(head);
    return how != How::on_head;
  }
  bool on_body(const char* data, std::size_t size) override {
    if (how == How::on_body_while_paused) {
      // Long enough for the buffer to fill and the transfer to be paused.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return false;
    }
    body.append(data, size);
    return true;
  }
  bool keep_going() override { return how != How::keep_going_while_waiting || body.empty(); }
};

struct AbortCase {
  const char* name;
  Quitter::How how;
};
void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }

class Aborts : public ::testing::TestWithParam<AbortCase> {};

// One transfer stopped by its receiver ends at once as aborted (not after the
// server's 10 s stall); the ones beside it, and the next on the same transport,
// arrive whole.
TEST_P(Aborts, StopOnlyTheirOwnTransfer) {
  TestHttpServer server;
  const std::string big = make_content(2 << 20, 7);
  FileBehaviour stalling;
  stalling.stall_after = 64 * 1024;
  stalling.stall_ms = quorvel::test::scaled_ms(10000);  // far beyond the bounds below
  server.route("/quit", file_handler(big, stalling));
  server.route("/other", file_handler(big));
  net::CurlTransport transport;

  constexpr int others = 3;
  std::vector<Collector> got(others);
  std::vector<net::TransferResult> results(others);
  std::vector<std::thread> threads;
  for (int i = 0; i < others; ++i) {
    got[i].hold_first_body_ms = 200;  // still running when the other one stops
    threads.emplace_back([&, i] { results[i] = fetch(transport, roomy_request(server.url("/other")), got[i]); });
  }
  Quitter quitter(GetParam().how);
  const auto started = std::chrono::steady_clock::now();
  const auto quit = fetch(transport, roomy_request(server.url("/quit")), quitter);
  const auto took = std::chrono::steady_clock::now() - started;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(quit.kind, Kind::aborted) << said(quit);
  EXPECT_LT(took, quorvel::test::scaled(std::chrono::seconds(5)));
  for (int i = 0; i < others; ++i) {
    EXPECT_EQ(results[i].kind, Kind::ok) << said(results[i]);
    EXPECT_TRUE(got[i].body == big) << got[i].body.size() << " bytes";
  }
  Collector next;
  EXPECT_EQ(fetch(transport, roomy_request(server.url("/other")), next).kind, Kind::ok);
  EXPECT_TRUE(next.body == big) << next.body.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, Aborts,
                         ::testing::Values(AbortCase{"OnHead", Quitter::How::on_head},
                                           AbortCase{"OnBodyWhilePaused", Quitter::How::on_body_while_paused},
                                           AbortCase{"KeepGoingWhileWaiting", Quitter::How::keep_going_while_waiting}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that can wake its transfer (the engine's, on a pause or cancel).
struct Waker : Collector {
  std::atomic<int> asked{0};
  std::atomic<std::size_t> received{0};
  std::atomic<int> asked_before_stall{0};  // by the last piece of body
  std::atomic<bool> stop{false};
  std::function<void()> wake;
  std::mutex wake_lock;
  bool on_body(const char* data, std::size_t size) override {
    received += size;
    asked_before_stall = asked.load();
    return Collector::on_body(data, size);
  }
  bool keep_going() override {
    ++asked;
    return !stop;
  }
  bool on_wake(std::function<void()> w) override {
    std::lock_guard lock(wake_lock);
    wake = std::move(w);
    return true;
  }
  void stop_now() {
    stop = true;
    std::lock_guard lock(wake_lock);
    if (wake) wake();
  }
};

// A transfer waiting on a silent server sleeps: a receiver that wakes it is not
// asked on a timer, yet its wake stops the transfer at once; the read time-out
// still fires on time while nothing wakes it.
TEST(TransferLoop, WaitingTransfersSleepUntilWokenOrDue) {
  TestHttpServer server;
  const std::string big = make_content(256 * 1024, 8);
  FileBehaviour stalling;
  stalling.stall_after = 1000;
  stalling.stall_ms = quorvel::test::scaled_ms(10000);  // far beyond the bounds below
  server.route("/stall", file_handler(big, stalling));
  net::CurlTransport transport;

  Waker stopped;
  std::thread stopper([&] {
    while (stopped.received < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stopped.stop_now();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(transport, roomy_request(server.url("/stall")), stopped);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_EQ(result.kind, Kind::aborted) << said(result);
  EXPECT_LT(took, quorvel::test::scaled(std::chrono::milliseconds(2500)));
  // During the stall: once for the wake; a poll every 100 ms would have asked
  // about fifteen times.
  EXPECT_LE(stopped.asked - stopped.asked_before_stall, 2);

  Waker timed_out;
  auto request = roomy_request(server.url("/stall"));
  request.read_timeout = 1.0;
  const auto timed_start = std::chrono::steady_clock::now();
  const auto timed = fetch(transport, request, timed_out);
  const auto timed_took = std::chrono::steady_clock::now() - timed_start;
  EXPECT_EQ(timed.kind, Kind::transient) << said(timed);
  EXPECT_GE(timed_took, std::chrono::milliseconds(1000));
  EXPECT_LT(timed_took, quorvel::test::scaled(std::chrono::milliseconds(2500)));
  EXPECT_LE(timed_out.asked - timed_out.asked_before_stall, 2);
}

// Files fetched one after another go over one kept-alive connection, and a
// transport goes away cleanly whether its transfer thread ever started or not.
TEST(TransferLoop, ConsecutiveFilesReuseAConnectionAndTheTransportEndsCleanly) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  for (int round = 0; round < 3; ++round) {
    { net::CurlTransport never_used; }
    net::CurlTransport transport;
    for (int i = 0; i < 3; ++i) {
      Collector got;
      const auto result = fetch(transport, roomy_request(server.url("/m.bin")), got);
      EXPECT_EQ(result.kind, Kind::ok) << said(result);
      EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
    }
  }
  const auto requests = server.requests_for("/m.bin");
  ASSERT_EQ(requests.size(), 9u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].connection, requests[i - i % 3].connection) << "request " << i;
  }
  EXPECT_NE(requests[0].connection, requests[3].connection);
}

// A transfer finds the socket of its kept connection by the ports libcurl
// names, so the ports read off a socket must be that connection's, in host
// order, and a number that is no connection (closed, or a file now) must say so.
TEST(TransferLoop, SocketPortsNameTheConnectionAndNothingElse) {
#ifdef _WIN32
  GTEST_SKIP() << "no socket is looked up on Windows";
#else
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const long server_port = ntohs(address.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in mine{};
  size = sizeof mine;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size), 0);

  long local = 0;
  long remote = 0;
  ASSERT_TRUE(platform::socket_ports(client, local, remote));
  EXPECT_EQ(local, ntohs(mine.sin_port));
  EXPECT_EQ(remote, server_port);
  ASSERT_TRUE(platform::socket_ports(accepted, local, remote));
  EXPECT_EQ(local, server_port);
  EXPECT_EQ(remote, ntohs(mine.sin_port));
  platform::acknowledge_now(client);  // harmless on any socket

  EXPECT_FALSE(platform::socket_ports(listener, local, remote)) << "listening, not connected";
  ::close(accepted);
  ::close(client);
  ::close(listener);
  EXPECT_FALSE(platform::socket_ports(client, local, remote)) << "closed";
  const int file = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(platform::socket_ports(file, local, remote)) << "a file";
  platform::acknowledge_now(file);
  ::close(file);
#endif
}

// One transfer started with start(): its body, how it ended (once), and the
// threads its calls came from. It can pause on its first piece until released.
struct Gathered : net::HttpHandler {
  std::mutex lock;
  std::condition_variable changed;
  std::string body;  // under `lock`, as every field below
  bool hold_first = false;
  bool held = false;  // answered pause, not released yet
  bool released = false;
  int dones = 0;
  net::TransferResult result;
  std::set<std::thread::id> threads;
  std::function<void()> then;  // called from on_done

  bool on_head(const net::HttpResponseHead&) override {
    std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
    return true;
  }
  Body on_body(const char* data, std::size_t size) override {
    std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
    if (hold_first && !released) {
      held = true;
      changed.notify_all();
      return Body::pause;
    }
    body.append(data, size);
    return Body::taken;
  }
  void on_done(const net::TransferResult& r) override {
    {
      std::lock_guard guard(lock);
      threads.insert(std::this_thread::get_id());
      ++dones;
      result = r;
      changed.notify_all();
    }
    if (then) then();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, quorvel::test::scaled(limit), [&] { return pred(*this); });
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    held = false;
  }
};

// Transfers paused by their handlers for longer than every limit, many at once:
// no limit fires while they are held, each goes on where it stopped and arrives
// byte-identical, and every call of every handler came from one thread, not one
// per transfer.
TEST(Started, HeldTransfersCountNoTimeAndShareOneThread) {
  constexpr int count = 16;
  TestHttpServer server;
  const std::string big = make_content(600 * 1024, 9);
  server.route("/f", file_handler(big));
  net::CurlTransport transport;
  auto request = roomy_request(server.url("/f"));
  request.read_timeout = 1.0;
  request.low_speed_time = 1.0;
  request.read_ahead = 32 * 1024;
  std::vector<std::shared_ptr<Gathered>> got;
  std::vector<std::shared_ptr<net::HttpOperation>> operations;
  for (int i = 0; i < count; ++i) {
    got.push_back(std::make_shared<Gathered>());
    got.back()->hold_first = true;
    operations.push_back(transport.start(request, got.back()));
  }
  for (auto& g : got) ASSERT_TRUE(g->wait([](auto& s) { return s.held; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < count; ++i) {
    got[i]->release();
    operations[i]->resume();
  }
  std::set<std::thread::id> threads;
  for (auto& g : got) {
    ASSERT_TRUE(g->wait([](auto& s) { return s.dones > 0; }));
    std::lock_guard guard(g->lock);
    EXPECT_EQ(g->result.kind, Kind::ok) << said(g->result);
    EXPECT_TRUE(g->body == big) << g->body.size() << " bytes";
    threads.insert(g->threads.begin(), g->threads.end());
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& g : got) {
    std::lock_guard guard(g->lock);
    EXPECT_EQ(g->dones, 1);
  }
}

// A cancel ends the transfer at once wherever it stands (held by its handler,
// waiting on a stalled server, before the head), with one on_done; a cancel or
// resume after the end does nothing; the transport serves the next transfer.
TEST(Started, CancelEndsATransferWhereverItStands) {
  TestHttpServer server;
  const std::string big = make_content(1 << 20, 10);
  FileBehaviour stalling;
  stalling.stall_after = 64 * 1024;
  stalling.stall_ms = quorvel::test::scaled_ms(10000);  // far beyond the bounds below
  server.route("/stall", file_handler(big, stalling));
  server.route("/silent", [](const RecordedRequest&, Connection& conn) { conn.sleep_ms(10000); });
  server.route("/f", file_handler(big));
  net::CurlTransport transport;
  struct Case {
    const char* name;
    const char* path;
    bool hold;
  };
  for (const Case& c : {Case{"held", "/f", true}, Case{"stalled", "/stall", false}, Case{"no head", "/silent", false}}) {
    SCOPED_TRACE(c.name);
    auto g = std::make_shared<Gathered>();
    g->hold_first = c.hold;
    const auto operation = transport.start(roomy_request(server.url(c.path)), g);
    if (c.hold) {
      ASSERT_TRUE(g->wait([](auto& s) { return s.held; }));
    } else {
      ASSERT_TRUE(server.wait_for_requests(c.path, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto cancelled = std::chrono::steady_clock::now();
    operation->cancel();
    ASSERT_TRUE(g->wait([](auto& s) { return s.dones > 0; }, std::chrono::seconds(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, quorvel::test::scaled(std::chrono::milliseconds(500)));
    operation->cancel();
    operation->resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard guard(g->lock);
    EXPECT_EQ(g->result.kind, Kind::aborted) << said(g->result);
    EXPECT_EQ(g->dones, 1);
  }
  auto next = std::make_shared<Gathered>();
  transport.start(roomy_request(server.url("/f")), next);
  ASSERT_TRUE(next->wait([](auto& s) { return s.dones > 0; }));
  std::lock_guard guard(next->lock);
  EXPECT_EQ(next->result.kind, Kind::ok) << said(next->result);
  EXPECT_TRUE(next->body == big) << next->body.size() << " bytes";
}

// A handler starts the next transfer from its on_done, as a connection asks for
// its next range: the ranges follow one another over one kept-alive connection.
TEST(Started, TheNextTransferStartsFromOnDone) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  net::CurlTransport transport;
  constexpr int pieces = 5;
  const std::size_t piece = content.size() / pieces + 1;
  std::vector<std::shared_ptr<Gathered>> got;
  for (int i = 0; i < pieces; ++i) got.push_back(std::make_shared<Gathered>());
  const auto request_of = [&](int i) {
    auto request = roomy_request(server.url("/m.bin"));
    const std::size_t last = std::min(content.size(), (i + 1) * piece) - 1;
    request.range = "bytes=" + std::to_string(i * piece) + "-" + std::to_string(last);
    return request;
  };
  std::vector<std::shared_ptr<net::HttpOperation>> operations(pieces);
  for (int i = 0; i + 1 < pieces; ++i) {
    got[i]->then = [&, i] { operations[i + 1] = transport.start(request_of(i + 1), got[i + 1]); };
  }
  operations[0] = transport.start(request_of(0), got[0]);
  ASSERT_TRUE(got.back()->wait([](auto& s) { return s.dones > 0; }));
  std::string whole;
  for (auto& g : got) {
    std::lock_guard guard(g->lock);
    EXPECT_EQ(g->result.kind, Kind::ok) << said(g->result);
    whole += g->body;
  }
  EXPECT_TRUE(whole == content) << whole.size() << " bytes";
  const auto requests = server.requests_for("/m.bin");
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(pieces));
  for (const auto& r : requests) EXPECT_EQ(r.connection, requests[0].connection);
}

// A transport with get() alone runs start() on a thread of its own: a paused
// piece is offered again, the same bytes, after resume(); a cancel while
// paused ends it as aborted.
TEST(Started, TheDefaultFormRunsGetOnItsOwnThread) {
  struct Pieces : net::HttpTransport {
    net::TransferResult get(const net::HttpRequest&, net::HttpReceiver& receiver) override {
      if (!receiver.on_head({})) return {Kind::aborted, {}};
      for (const char* piece : {"one ", "two ", "three"}) {
        if (!receiver.on_body(piece, std::strlen(piece))) return {Kind::aborted, {}};
      }
      return {Kind::ok, {}};
    }
  } transport;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "resumed");
    auto g = std::make_shared<Gathered>();
    g->hold_first = true;
    const auto operation = transport.start({}, g);
    ASSERT_TRUE(g->wait([](auto& s) { return s.held; }));
    if (cancel) {
      operation->cancel();
    } else {
      g->release();
      operation->resume();
    }
    ASSERT_TRUE(g->wait([](auto& s) { return s.dones > 0; }));
    std::lock_guard guard(g->lock);
    EXPECT_EQ(g->result.kind, cancel ? Kind::aborted : Kind::ok);
    EXPECT_EQ(g->body, cancel ? "" : "one two three");
    EXPECT_EQ(g->threads.size(), 1u);
    EXPECT_EQ(g->threads.count(std::this_thread::get_id()), 0u);
  }
}

TEST(PrintableText, ReplacesWhatCouldControlATerminalOrBreakALine) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP 416 (bytes */300)", "HTTP 416 (bytes */300)"},
      {"速度过低 ünïcode", "速度过低 ünïcode"},
      {"a\x1B[2Jb", "a" + r + "[2Jb"},                        // ESC
      {std::string("a\0b", 3), "a" + r + "b"},                 // NUL
      {"one\r\ntwo\tthree", "one" + r + r + "two" + r + "three"},
      {"del\x7F", "del" + r},
      {"csi\xC2\x9B" "31m", "csi" + r + "31m"},                // C1 control
      {"rtl\xE2\x80\xAE" "gpj.exe", "rtl" + r + "gpj.exe"},   // right-to-left override
      {"ls\xE2\x80\xA8", "ls" + r},                           // line separator
      {"bad\xFF", "bad" + r},
      {"cut\xE4\xB8", "cut" + r + r},                          // truncated sequence
      {"overlong\xC0\xAF", "overlong" + r + r},
      {"surrogate\xED\xA0\x80", "surrogate" + r + r + r},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(printable_text(in), expected) << in;
}

}  // namespace
}  // namespace quorvel::test
