// The proxy rules that need no network: Windows' proxy and bypass lists (what
// Internet Options and WinHTTP give), and the addresses a user may type.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/proxy.h"

namespace quorvel::net {
namespace {

// Checks pure string rules of the proxy code, with no socket and no change to the process
// environment. Four of the five tests walk a table of inputs and expected results, while the link
// test calls the functions directly. An empty result means a direct connection, except for typed
// addresses, where it means that nothing is wrong. The link test joins the two Windows rules: the
// list picks a proxy and the bypass list may then cancel it.
TEST(ProxyRules, WindowsProxyListsPickTheEntryForTheScheme) {
  struct Row {
    const char* list;
    const char* scheme;
    const char* proxy;
  } rows[] = {
      {"127.0.0.1:7890", "https", "http://127.0.0.1:7890"},
      {"http=h1:80;https=h2:443", "https", "http://h2:443"},
      {"http=h1:80;https=h2:443", "http", "http://h1:80"},
      {"HTTPS=h2:443", "https", "http://h2:443"},
      {"http=h1:80", "https", ""},  // nothing for https: direct
      {"ftp=f:21;socks=s:1080", "https", "socks4://s:1080"},
      {"socks=s:1080;https=h2:443", "https", "http://h2:443"},  // a scheme's own entry first
      {"a:1;b:2", "http", "http://a:1"},                          // a PAC answer: the first
      {"  a:1  b:2 ", "http", "http://a:1"},
      {"https=;http=h1:80", "https", ""},
      {"https=https://h2:443", "https", "https://h2:443"},
      {"socks5h://s:1", "https", "socks5h://s:1"},
      {"", "https", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(proxy_from_list(row.list, row.scheme), row.proxy) << row.list << " for " << row.scheme;
  }
}

TEST(ProxyRules, WindowsBypassLists) {
  struct Row {
    const char* bypass;
    const char* host;
    bool bypassed;
  } rows[] = {
      {"<local>", "intranet", true},
      {"<local>", "hf-mirror.com", false},
      {"<local>", "10.0.0.1", false},
      {"*.corp;10.*", "files.corp", true},
      {"*.corp;10.*", "corp", false},
      {"*.corp;10.*", "10.1.2.3", true},
      {"*.corp;10.*", "110.1.2.3", false},
      {"*.HF.co", "cas-bridge.xethub.hf.co", true},
      {"*.hf.co", "hf.co.evil.example", false},
      {"cdn.example:8443", "cdn.example", true},
      {"http://cdn.example", "CDN.example", true},
      {"a.example, b.example", "b.example", true},
      {"", "localhost", true},  // loopback never goes through a proxy
      {"", "127.0.0.1", true},
      {"", "::1", true},
      {"", "huggingface.co", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(proxy_bypassed(row.bypass, row.host), row.bypassed) << row.bypass << " / " << row.host;
  }
}

TEST(ProxyRules, ProxyForALink) {
  EXPECT_EQ(proxy_for_link("http=h:80;https=h:443", "<local>", "https://huggingface.co/a"), "http://h:443");
  // "nas" has no dot, so <local> covers it and the link goes direct.
  EXPECT_EQ(proxy_for_link("h:80", "<local>", "http://nas/a"), "");
  // User, port and path must be cut off and the case ignored before "*.hf.co" can match.
  EXPECT_EQ(proxy_for_link("h:80", "*.hf.co", "https://user@CDN.hf.co:443/x?y"), "");
  EXPECT_EQ(proxy_for_link("h:80", "", "https://[::1]:8080/x"), "");
  // Colons also stand in the login and inside the brackets, so the port can only be split off
  // after the closing bracket.
  EXPECT_EQ(url_host("https://u:p@[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(url_host("http://Example.COM?x=1"), "example.com");
}

// What libcurl takes from the environment, so that a failure to reach it is
// named as the proxy's.
TEST(ProxyRules, TheEnvironmentsProxyAsLibcurlReadsIt) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    // A variable set to "" differs from one left out, yet an empty https_proxy still lets
    // ALL_PROXY apply.
    Env env;
    const char* url;
    const char* proxy;
  };
  const Row rows[] = {
      {{}, "https://hf.co/a", ""},
      {{{"https_proxy", "http://p:1"}}, "https://hf.co/a", "http://p:1"},
      {{{"HTTPS_PROXY", "http://P:2"}}, "https://hf.co/a", "http://P:2"},
      {{{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://P:2"}}, "https://hf.co/a", "http://p:1"},
      {{{"https_proxy", "http://p:1"}}, "http://hf.co/a", ""},
      {{{"http_proxy", "http://p:3"}}, "http://hf.co/a", "http://p:3"},
      // The upper-case form is never read for http.
      {{{"HTTP_PROXY", "http://p:3"}}, "http://hf.co/a", ""},
      {{{"all_proxy", "socks5h://s:4"}}, "http://hf.co/a", "socks5h://s:4"},
      {{{"ALL_PROXY", "socks5h://s:4"}, {"https_proxy", ""}}, "https://hf.co/a", "socks5h://s:4"},
      // no_proxy: names and the names below them, addresses, ranges, "*".
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "example.org, .hf.co"}}, "https://cdn.hf.co/a", ""},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "hf.co"}}, "https://HF.CO./a", ""},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "hf.co"}}, "https://nothf.co/a", "http://p:1"},
      {{{"all_proxy", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3:8080/a", ""},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/a", "http://p:1"},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1:9/a", ""},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "::1"}}, "http://[::1]:9/a", ""},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://hf.co/a", ""},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "localhost"}}, "http://127.0.0.1/a", "http://p:1"},
  };
  for (const Row& row : rows) {
    // Answers as getenv does, with null for an unset name. The pointer leads into the row's own
    // map, so it stays valid throughout the call below.
    const auto lookup = [&](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    std::string env;
    for (const auto& [k, v] : row.env) env += k + "=" + v + " ";
    EXPECT_EQ(environment_proxy_for(row.url, lookup), row.proxy) << env << row.url;
  }
}

TEST(ProxyRules, TypedAddresses) {
  for (const char* good : {"http://127.0.0.1:8080", "socks5h://proxy.corp:1080", "HTTP://h:3128/", "https://[::1]:443",
                           "socks4a://h:1", "socks5://h:65535"}) {
    EXPECT_EQ(proxy_url_problem(good), "") << good;
  }
  // Each address breaks a rule the accepted ones keep: a known scheme, no login, a host, a port
  // from 1 to 65535, and nothing after it but a slash.
  for (const char* bad : {"127.0.0.1:8080", "ftp://h:21", "http://user:pw@h:8080", "http://h", "http://h:0",
                          "http://h:65536", "http://h:80/path", "http://:80", "http://h :80", "socks5h://h:1x", ""}) {
    // Only the presence of a message is checked, so a row would also pass if it were refused for
    // another reason.
    EXPECT_NE(proxy_url_problem(bad), "") << bad;
  }
}

}  // namespace
}  // namespace quorvel::net
