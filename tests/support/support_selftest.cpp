// Checks the test servers themselves with plain libcurl, so engine test failures can
// be trusted to come from the engine.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "nginx_server.h"
#include "test_http_server.h"
#include "test_time.h"

namespace quorvel::test {
namespace {

// The outcome of one transfer. code and status are independent: a response cut in its body still
// has status 200, together with a failing code and the bytes that arrived.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // The raw head, status line included; when a redirect is followed, the heads of the responses
  // run together here.
  std::string headers;
};

// libcurl calls this for body data and for header lines alike, with out pointing to the string to
// extend. Returning less than size * n would abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// `handle` may be reused by the caller to exercise keep-alive. `range` is in
// CURLOPT_RANGE form, e.g. "100-".
Fetched fetch(CURL* handle, const std::string& url, const std::string& range = "",
              const std::filesystem::path& ca_file = {}, bool follow = false) {
  Fetched f;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append);
  // The handle keeps these pointers to this call's f after the return, so a reused handle must be
  // set up by fetch again before it transfers.
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &f.headers);
  // nullptr clears the range that an earlier call left on a reused handle.
  curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which matters because one test runs fetch on a
  // second thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  f.code = curl_easy_perform(handle);
  // Read even after a failed transfer, since the fault cases expect the status of a response that
  // broke off.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &f.status);
  return f;
}

Fetched fetch(const std::string& url, const std::string& range = "",
              const std::filesystem::path& ca_file = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  return fetch(h.get(), url, range, ca_file);
}

// The case tables below are worked out for 1000 bytes, for example a suffix of 10 starting at 990,
// so a new size means new numbers there.
const std::string kContent = make_content(1000);

struct RangeCase {
  // Becomes part of the test's name, so it must be unique within the table and made of letters,
  // digits or underscores.
  const char* name;
  std::string range;
  long status;
  std::size_t from, len;  // expected body slice of kContent
  // Expected at the start of the header's value; an empty string skips the check.
  const char* content_range;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class SupportRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SupportRange, AnswersWithTheRequestedBytes) {
  const RangeCase& c = GetParam();
  TestHttpServer server;
  server.route("/f", file_handler(kContent));
  // The query string checks that routes match on the path alone while the recorded target keeps
  // it.
  Fetched f = fetch(server.url("/f?x=1"), c.range);
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.body, kContent.substr(c.from, c.len));
  if (c.content_range[0] != '\0') {
    EXPECT_NE(f.headers.find(std::string("Content-Range: ") + c.content_range), std::string::npos)
        << f.headers;
  }
  auto reqs = server.requests_for("/f");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/f?x=1");
  // The odd letter case checks that header lookup ignores case. Without a range the header must be
  // absent, not empty.
  EXPECT_EQ(reqs[0].header("rANGE"),
            c.range.empty() ? std::nullopt : std::optional<std::string>("bytes=" + c.range));
}

// OpenEnded runs from 100 to the last byte, 999, so 900 bytes. PastEnd asks from 1000, one past
// that byte, and gets 416 with an empty body.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupportRange,
    ::testing::Values(RangeCase{"None", "", 200, 0, 1000, ""},
                      RangeCase{"OpenEnded", "100-", 206, 100, 900, "bytes 100-999/1000"},
                      RangeCase{"Closed", "100-199", 206, 100, 100, "bytes 100-199/1000"},
                      RangeCase{"Suffix", "-10", 206, 990, 10, "bytes 990-999/1000"},
                      RangeCase{"PastEnd", "1000-", 416, 0, 0, "bytes */1000"}),
    [](const auto& info) { return info.param.name; });

struct FaultCase {
  const char* name;
  FileBehaviour behaviour;
  std::string range;
  bool ok;  // curl reports success
  long status;
  std::size_t from, len;  // expected body slice of kContent (len npos: status body)
  const char* header;     // expected in the response head, if set
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SupportFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SupportFault, ReachesTheClient) {
  const FaultCase& c = GetParam();
  TestHttpServer server;
  server.route("/f", file_handler(kContent, c.behaviour));
  Fetched f = fetch(server.url("/f"), c.range);
  // Compares just success with failure, because the exact curl code depends on how the connection
  // broke.
  EXPECT_EQ(f.code == CURLE_OK, c.ok) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.status, c.status);
  if (c.len != std::string::npos) {
    EXPECT_EQ(f.body, kContent.substr(c.from, c.len));
  }
  if (c.header) {
    EXPECT_NE(f.headers.find(c.header), std::string::npos) << f.headers;
  }
}

// Starts from the defaults, so a case names just what it changes. A lambda without captures
// converts to the plain function pointer.
FileBehaviour with(void (*set)(FileBehaviour&)) {
  FileBehaviour b;
  set(b);
  return b;
}

// cut_after counts body bytes, not file bytes: CutRangedChunked asks for 500- and is cut after 50,
// so it gets 500 to 549. BrokenChunked fails at half of 1000, after 500 good bytes.
// WrongRangeStart answers from 50 instead of 100, which makes 950 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupportFault,
    ::testing::Values(
        FaultCase{"CutWithReset", with([](FileBehaviour& b) { b.cut_after = 300; }), "", false,
                  200, 0, 300, "Content-Length: 1000"},
        FaultCase{"CutWithFin",
                  with([](FileBehaviour& b) { b.cut_after = 300, b.cut_abruptly = false; }), "",
                  false, 200, 0, 300, nullptr},
        FaultCase{"CutRangedChunked",
                  with([](FileBehaviour& b) { b.cut_after = 50, b.chunked = true; }), "500-",
                  false, 206, 500, 50, nullptr},
        FaultCase{"Chunked", with([](FileBehaviour& b) { b.chunked = true; }), "", true, 200, 0,
                  1000, "Transfer-Encoding: chunked"},
        FaultCase{"BrokenChunked", with([](FileBehaviour& b) { b.broken_chunked = true; }), "",
                  false, 200, 0, 500, nullptr},
        FaultCase{"EndsByClose", with([](FileBehaviour& b) { b.send_content_length = false; }),
                  "", true, 200, 0, 1000, "Connection: close"},
        FaultCase{"RangeIgnored", with([](FileBehaviour& b) { b.honor_range = false; }), "100-",
                  true, 200, 0, 1000, nullptr},
        FaultCase{"WrongRangeStart", with([](FileBehaviour& b) { b.wrong_range_start = 50; }),
                  "100-", true, 206, 50, 950, "Content-Range: bytes 50-999/1000"},
        FaultCase{"UnknownTotal", with([](FileBehaviour& b) { b.content_range_total = "*"; }),
                  "100-", true, 206, 100, 900, "Content-Range: bytes 100-999/*"},
        FaultCase{"StallThenGoOn",
                  with([](FileBehaviour& b) { b.stall_after = 100, b.stall_ms = 50; }), "", true,
                  200, 0, 1000, nullptr},
        FaultCase{"StallThenReset",
                  with([](FileBehaviour& b) {
                    b.stall_after = 100, b.stall_ms = 10, b.close_after_stall = true;
                  }),
                  "", false, 200, 0, 100, nullptr},
        FaultCase{"Status503",
                  with([](FileBehaviour& b) {
                    // fetch does not set CURLOPT_FAILONERROR, so an error status still counts as a
                    // successful transfer.
                    b.status = 503, b.extra_headers = {{"Retry-After", "1"}};
                  }),
                  "", true, 503, 0, std::string::npos, "Retry-After: 1"}),
    [](const auto& info) { return info.param.name; });

TEST(SupportHttpServer, ScriptsRequestsAndKeepsConnectionsAlive) {
  TestHttpServer server;
  FileBehaviour cut;
  cut.cut_after = 10;
  // The script advances with the requests this route serves: the first is cut after 10 bytes, the
  // second, reached through the redirect, gets the whole file.
  server.route("/f", scripted_file_handler(kContent, {cut, FileBehaviour{}}));
  server.route("/moved", redirect_handler(302, "/f"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);

  Fetched first = fetch(h.get(), server.url("/f"));
  EXPECT_NE(first.code, CURLE_OK);
  EXPECT_EQ(first.body, kContent.substr(0, 10));
  Fetched second = fetch(h.get(), server.url("/moved"), "", {}, true);
  EXPECT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.body, kContent);
  Fetched third = fetch(h.get(), server.url("/nothing"));
  EXPECT_EQ(third.status, 404);

  auto reqs = server.requests();
  // Following the redirect adds a request: /f, /moved, /f again and /nothing.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].path, "/moved");
  // The cut connection is gone; the redirect, its target and the 404 share the next one.
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(reqs[1].connection, reqs[2].connection);
  EXPECT_EQ(reqs[2].connection, reqs[3].connection);
}

TEST(SupportHttpServer, StopInterruptsAStalledHandler) {
  auto server = std::make_unique<TestHttpServer>();
  std::promise<void> sent;
  server->route("/f", [&sent](const RecordedRequest&, Connection& conn) {
    // Declares 1000 bytes but sends 10, so the client is still waiting when the server is
    // destroyed.
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kContent.substr(0, 10));
    sent.set_value();
    conn.sleep_ms(60'000);
  });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  Fetched f;
  std::thread client([&] { f = fetch(h.get(), server->url("/f")); });
  // Stores the result instead of asserting at once: leaving the test while client is still
  // joinable would end the process through std::terminate.
  bool stalling = sent.get_future().wait_for(quorvel::test::scaled(std::chrono::seconds(10))) == std::future_status::ready;

  auto start = std::chrono::steady_clock::now();
  server.reset();
  auto took = std::chrono::steady_clock::now() - start;
  client.join();
  ASSERT_TRUE(stalling);
  // Far below the 60 s stall: the stall was interrupted, not waited out.
  EXPECT_LT(took, quorvel::test::scaled(std::chrono::seconds(10)));
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, kContent.substr(0, 10));
}

TEST(SupportHttpServer, TlsVerifiesAgainstItsOwnCertificateOnly) {
  TestHttpServer server(true);
  // Its certificate carries the same names as the first server's, so a refusal must come from the
  // trust check and not from the host name.
  TestHttpServer other(true);
  server.route("/f", file_handler(kContent));
  ASSERT_TRUE(std::filesystem::exists(server.ca_file()));
  EXPECT_EQ(server.url("/f").rfind("https://127.0.0.1:", 0), 0u);

  Fetched trusted = fetch(server.url("/f"), "900-", server.ca_file());
  EXPECT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.status, 206);
  EXPECT_EQ(trusted.body, kContent.substr(900));

  EXPECT_EQ(fetch(server.url("/f"), "", other.ca_file()).code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(server.url("/f")).code, CURLE_PEER_FAILED_VERIFICATION);

  // ca is declared outside the inner scope to keep the path after the server named gone, whose
  // destructor deletes the file.
  auto ca = server.ca_file();
  { TestHttpServer gone(true); ca = gone.ca_file(); }
  EXPECT_FALSE(std::filesystem::exists(ca));
}

TEST(SupportNginx, ServesFilesAndRanges) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  auto root = std::filesystem::temp_directory_path() /
              ("quorvel-selftest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // nginx serves it.
  std::ofstream(root / "model.bin", std::ios::binary) << kContent;
  {
    // The inner scope ends nginx before its root folder is deleted below.
    NginxServer::Options options;
    options.limit_rate = 1 << 20;  // only checks that the throttled config is accepted
    NginxServer nginx(root, options);
    Fetched whole = fetch(nginx.url("/model.bin"));
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, kContent);
    Fetched part = fetch(nginx.url("model.bin"), "250-");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, kContent.substr(250));
    EXPECT_NE(part.headers.find("Content-Range: bytes 250-999/1000"), std::string::npos);
    EXPECT_EQ(fetch(nginx.url("/missing.bin")).status, 404);
  }
  std::filesystem::remove_all(root);
}

TEST(SupportNginx, FailsLoudlyWithoutNginx) {
  NginxServer::Options o;
  // The constructor checks the program before it creates its temp folder, so this failure leaves
  // no folder behind.
  o.nginx = "/nonexistent/nginx";
  EXPECT_THROW(NginxServer(std::filesystem::temp_directory_path(), o), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::test
