// The proxy rules that need no network: Windows' proxy and bypass lists (what
// Internet Options and WinHTTP give), and the addresses a user may type.

#include <gtest/gtest.h>

#include <string>

#include "net/proxy.h"

namespace quorvel::net {
namespace {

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
  EXPECT_EQ(proxy_for_link("h:80", "<local>", "http://nas/a"), "");
  EXPECT_EQ(proxy_for_link("h:80", "*.hf.co", "https://user@CDN.hf.co:443/x?y"), "");
  EXPECT_EQ(proxy_for_link("h:80", "", "https://[::1]:8080/x"), "");
  EXPECT_EQ(url_host("https://u:p@[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(url_host("http://Example.COM?x=1"), "example.com");
}

TEST(ProxyRules, TypedAddresses) {
  for (const char* good : {"http://127.0.0.1:8080", "socks5h://proxy.corp:1080", "HTTP://h:3128/", "https://[::1]:443",
                           "socks4a://h:1", "socks5://h:65535"}) {
    EXPECT_EQ(proxy_url_problem(good), "") << good;
  }
  for (const char* bad : {"127.0.0.1:8080", "ftp://h:21", "http://user:pw@h:8080", "http://h", "http://h:0",
                          "http://h:65536", "http://h:80/path", "http://:80", "http://h :80", "socks5h://h:1x", ""}) {
    EXPECT_NE(proxy_url_problem(bad), "") << bad;
  }
}

}  // namespace
}  // namespace quorvel::net
