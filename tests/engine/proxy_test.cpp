// Downloads through real proxies on loopback (tinyproxy for HTTP, microsocks for
// SOCKS5), their credentials, the proxy for storage hosts only, and "none" against
// the environment's proxy variables.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>

#include "hub_stand_in.h"
#include "net/curl_transport.h"
#include "transfer_forms.h"
#include "net/proxy.h"
#include "proxy_server.h"
#include "test_http_server.h"

namespace quorvel::test {
namespace {

using Kind = net::TransferResult::Kind;
using Mode = net::ProxyConfig::Mode;

const std::string content(300 * 1024 + 7, 'q');
constexpr const char* AUTH_FAILED = "代理服务器拒绝了身份验证";

struct Collector : net::HttpReceiver {
  int status = 0;
  std::string body;
  bool on_head(const net::HttpResponseHead& head) override {
    status = head.status;
    return true;
  }
  bool on_body(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
  bool keep_going() override { return true; }
};

net::HttpRequest request_for(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.range = "bytes=0-";
  request.head_timeout = 10.0;
  request.read_timeout = 10.0;
  return request;
}

std::shared_ptr<net::ProxySource> source_of(net::ProxyConfig config) {
  auto source = std::make_shared<net::ProxySource>();
  source->set(std::move(config));
  return source;
}

// Sets an environment variable for one test and puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

struct ProxyCase {
  const char* name;
  ProxyServer::Kind kind;
  const char* scheme;  // of the proxy address
  bool https_link;     // through a CONNECT tunnel (or SOCKS) to a TLS server
};
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

// With the right credentials the file arrives whole; with a wrong password, or
// none, the transfer fails at once (no retry would help) with a reason the user
// can act on. The refusals also show that the request went through the proxy.
TEST_P(ThroughProxy, DownloadsWithItsCredentialsAndSaysWhenTheyAreWrong) {
  const ProxyCase& c = GetParam();
  TestHttpServer server(c.https_link);
  server.route("/m.bin", file_handler(content));
  ProxyServer proxy(c.kind, "quser", "qpass");

  struct Login {
    const char* user;
    const char* password;
    bool accepted;
  };
  for (const Login login : {Login{"quser", "qpass", true}, Login{"quser", "wrong", false}, Login{"", "", false}}) {
    SCOPED_TRACE(std::string(login.user) + ":" + login.password);
    net::CurlTransport::Options options;
    options.ca_file = server.ca_file();
    options.proxy = source_of({Mode::manual, proxy.url(c.scheme), login.user, login.password, {}});
    net::CurlTransport transport(options);
    Collector got;
    const auto result = fetch(transport, request_for(server.url("/m.bin")), got);
    if (login.accepted) {
      EXPECT_EQ(result.kind, Kind::ok) << said(result);
      EXPECT_TRUE(got.body == content) << got.body.size() << " bytes";
    } else {
      EXPECT_EQ(result.kind, Kind::failed) << said(result);
      EXPECT_NE(said(result).find(AUTH_FAILED), std::string::npos) << said(result);
      EXPECT_EQ(said(result).find("qpass"), std::string::npos) << said(result);
      EXPECT_EQ(said(result).find("wrong"), std::string::npos) << said(result);
      EXPECT_TRUE(got.body.empty());
    }
  }
  EXPECT_EQ(server.requests_for("/m.bin").size(), 1u) << "only the accepted login reached the server";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThroughProxy,
    ::testing::Values(ProxyCase{"HttpPlain", ProxyServer::Kind::tinyproxy, "http", false},
                      ProxyCase{"HttpConnectTunnel", ProxyServer::Kind::tinyproxy, "http", true},
                      ProxyCase{"Socks5", ProxyServer::Kind::microsocks, "socks5", false},
                      ProxyCase{"Socks5hNamesAtTheProxy", ProxyServer::Kind::microsocks, "socks5h", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The storage proxy carries the storage host's requests only: the endpoint's
// resolve request goes direct with the token, the redirected request through the
// proxy (tinyproxy marks what it forwards with Via) and without the token.
TEST(Proxy, StorageProxySeesOnlyTheStorageRequestsAndNoToken) {
  HubStandIn hub;
  hub.set_token("hf_secret");
  const std::string commit = hub.add({"models", "org/gated", "main", "", {{"l.bin", content, true}}, true});
  ProxyServer storage(ProxyServer::Kind::tinyproxy);
  net::CurlTransport::Options options;
  options.proxy = source_of({Mode::none, "", "", "", storage.url("http")});
  net::CurlTransport transport(options);
  auto request = request_for(hub.endpoint() + "org/gated/resolve/" + commit + "/l.bin");
  request.headers = {{"Authorization", "Bearer hf_secret"}};
  Collector got;
  const auto result = fetch(transport, request, got);
  ASSERT_EQ(result.kind, Kind::ok) << said(result);
  EXPECT_TRUE(got.body == content);

  const auto api = hub.api().requests();
  const auto cdn = hub.cdn().requests();
  ASSERT_FALSE(api.empty());
  ASSERT_FALSE(cdn.empty());
  for (const auto& r : api) {
    EXPECT_FALSE(r.header("Via")) << "an endpoint request passed the storage proxy: " << r.target;
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer hf_secret");
  }
  for (const auto& r : cdn) {
    EXPECT_NE(r.header("Via").value_or("").find("tinyproxy"), std::string::npos) << r.target;
    EXPECT_FALSE(r.header("Authorization")) << "the token reached the storage proxy";
  }
  EXPECT_EQ(storage.log().find("/resolve/"), std::string::npos) << storage.log();
}

// Without a setting the environment's variables apply as in curl; "none" and a
// manual proxy ignore them (also no_proxy).
TEST(Proxy, NoneAndManualIgnoreTheEnvironmentWhichAppliesOtherwise) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  ProxyServer from_env(ProxyServer::Kind::tinyproxy);
  ProxyServer manual(ProxyServer::Kind::microsocks);
  const ScopedEnv http("http_proxy", from_env.url("http"));
  const ScopedEnv all("ALL_PROXY", from_env.url("http"));
  const ScopedEnv no("NO_PROXY", "");
  const ScopedEnv no_lower("no_proxy", "");

  struct Row {
    const char* name;
    net::ProxyConfig config;
    bool via_env_proxy;
  };
  for (const Row& row : {Row{"environment", {}, true}, Row{"none", {Mode::none, "", "", "", ""}, false},
                         Row{"manual", {Mode::manual, manual.url("socks5h"), "", "", ""}, false}}) {
    SCOPED_TRACE(row.name);
    net::CurlTransport::Options options;
    options.proxy = source_of(row.config);
    net::CurlTransport transport(options);
    Collector got;
    const auto result = fetch(transport, request_for(server.url("/m.bin")), got);
    ASSERT_EQ(result.kind, Kind::ok) << said(result);
    const auto last = server.requests_for("/m.bin").back();
    EXPECT_EQ(last.header("Via").has_value(), row.via_env_proxy);
  }
}

// A proxy that is not there: the message names the proxy, not the server,
// whether it was typed in or comes from the environment.
TEST(Proxy, AnUnreachableProxyIsNamedAsSuch) {
  TestHttpServer server;
  server.route("/m.bin", file_handler(content));
  std::uint16_t dead_port = 0;
  {
    ProxyServer gone(ProxyServer::Kind::microsocks);
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  const ScopedEnv https("https_proxy", dead);
  const ScopedEnv http("http_proxy", dead);
  const ScopedEnv no("NO_PROXY", "");
  const ScopedEnv no_lower("no_proxy", "");
  struct Row {
    const char* name;
    net::ProxyConfig config;
  };
  for (const Row& row : {Row{"manual", {Mode::manual, dead, "", "", ""}}, Row{"environment", {}},
                         Row{"system", {Mode::system, "", "", "", ""}}}) {
    SCOPED_TRACE(row.name);
    net::CurlTransport::Options options;
    options.proxy = source_of(row.config);
    net::CurlTransport transport(options);
    Collector got;
    const auto result = fetch(transport, request_for(server.url("/m.bin")), got);
    EXPECT_EQ(result.kind, Kind::transient);
    EXPECT_EQ(said(result).rfind("无法连接到代理服务器", 0), 0u) << said(result);
    EXPECT_TRUE(server.requests().empty());
  }
  // Without a proxy, a server that is not there is named as the server.
  const ScopedEnv exempt("no_proxy", "127.0.0.1");
  net::CurlTransport::Options options;
  options.proxy = source_of({});
  net::CurlTransport transport(options);
  Collector got;
  const auto result = fetch(transport, request_for(dead + "/m.bin"), got);
  EXPECT_EQ(said(result).rfind("无法连接到服务器", 0), 0u) << said(result);
}

}  // namespace
}  // namespace quorvel::test
