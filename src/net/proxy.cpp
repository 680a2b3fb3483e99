/*
 * Decides which proxy, if any, a link goes through, and holds the configuration that threads share
 * behind a mutex. Two separate paths answer for a link: one reads the system's proxy list and
 * bypass list, the other the environment's variables. Both test the exemptions first, and an
 * exempt host gets an empty string, meaning a direct connection. Both take the host from
 * url_host(), so lower-casing and the removal of port and brackets happen in one place. A typed
 * proxy address is only checked here, and the answer is a message for the user or empty.
 */
#include "net/proxy.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"

namespace quorvel::net {
namespace {

// The pieces are views into `text`, which must outlive them. Neighbouring separators yield no
// empty pieces: "a;;b" gives "a" and "b".
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// "*" matches any run of characters; both sides already lower case.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Only the latest star is remembered. On a mismatch that star swallows one more character and
  // matching restarts behind it: "*.corp" against "a.b.corp" fails at "b", moves `resume` on and
  // then matches the last ".corp".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

// "host", "host:port", "[v6]:port" without the port and brackets.
std::string_view without_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  }
  // More than one colon: a bare IPv6 address.
  const auto colon = authority.find(':');
  // Exactly one colon marks a port: "host:80" gives "host", while "fe80::1" stays whole.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    return authority.substr(0, colon);
  }
  return authority;
}

}  // namespace

void ProxySource::set(ProxyConfig config) {
  std::lock_guard guard(mutex_);
  config_ = std::move(config);
}

// Returns a copy made under the lock, so a caller keeps one consistent configuration while another
// thread calls set().
ProxyConfig ProxySource::get() const {
  std::lock_guard guard(mutex_);
  return config_;
}

ProxySource& default_proxy_source() {
  static ProxySource source;
  return source;
}

// Checks run from the scheme inwards, and the first problem found is the one reported.
std::string proxy_url_problem(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return "代理地址需要写明协议，例如 http://127.0.0.1:8080 或 socks5h://127.0.0.1:1080";
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" &&
      scheme != "socks5h") {
    return "不支持的代理协议: 只能是 http、https、socks4、socks4a、socks5 或 socks5h";
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) return "代理地址中不要写用户名和密码，请填在下面的用户名和密码栏里";
  if (rest.find_first_of("/?#") != std::string_view::npos) return "代理地址只写主机和端口，不带路径";
  for (const char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return "代理地址中不能有空格或控制字符";
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return "代理地址的主机无效";
    // For "[::1]:8080" the bracket closes at 4 and the port starts at 6. Without a colon right
    // behind the bracket, `port` stays empty and is reported as missing below.
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == 0) return "代理地址缺少主机";
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (rest.empty()) return "代理地址缺少主机";
  if (port.empty()) return "代理地址缺少端口，例如 http://127.0.0.1:8080";
  int value = 0;
  for (const char c : port) {
    // The limit is tested after each digit, so a long run of digits stops here before `value` can
    // overflow.
    if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > 65535) return "代理地址的端口无效 (1 - 65535)";
  }
  if (value == 0) return "代理地址的端口无效 (1 - 65535)";
  return {};
}

std::string url_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return lower(without_port(authority));
}

std::string proxy_from_list(std::string_view list, std::string_view scheme) {
  const std::string wanted = lower(scheme);
  std::string any, socks;
  for (const std::string_view entry : split(list, "; \t\r\n")) {
    std::string key;
    std::string_view server = entry;
    const auto eq = entry.find('=');
    // An "=" names a scheme only when it comes before any "://". find() gives npos, the largest
    // value, when there is none, so "https=p:80" passes too.
    if (eq != std::string_view::npos && eq < entry.find("://")) {
      key = lower(entry.substr(0, eq));
      server = entry.substr(eq + 1);
    }
    if (server.empty()) continue;
    const bool has_scheme = server.find("://") != std::string_view::npos;
    if (key == "socks") {
      if (socks.empty()) socks = has_scheme ? std::string(server) : "socks4://" + std::string(server);
      continue;
    }
    const std::string proxy = has_scheme ? std::string(server) : "http://" + std::string(server);
    if (key.empty()) {
      if (any.empty()) any = proxy;
    } else if (key == wanted) {
      return proxy;
    }
  }
  return !any.empty() ? any : socks;
}

bool proxy_bypassed(std::string_view bypass_list, std::string_view host_text) {
  const std::string host = lower(without_port(host_text));
  if (host.empty()) return false;
  if (is_loopback(host)) return true;
  for (std::string_view entry : split(bypass_list, ";, \t\r\n")) {
    if (const auto sep = entry.find("://"); sep != std::string_view::npos) entry.remove_prefix(sep + 3);
    // The port of an entry is dropped, so "*.corp:8080" exempts the matching hosts on every port.
    const std::string pattern = lower(without_port(entry));
    if (pattern == "<local>") {
      // The colon test keeps IPv6 addresses, which have no dot either, from counting as local
      // names.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (!pattern.empty() && glob_match(pattern, host)) return true;
  }
  return false;
}

std::string proxy_for_link(std::string_view list, std::string_view bypass_list, std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  if (proxy_bypassed(bypass_list, url_host(url))) return {};
  return proxy_from_list(list, url.substr(0, sep));
}

// Keeps two answers apart: nullopt when the system names nothing, and an empty string when it asks
// for a direct connection.
std::optional<std::string> system_proxy_for(const std::string& url) {
  const auto settings = platform::system_proxy_settings(url);
  if (!settings) return std::nullopt;
  return proxy_for_link(settings->list, settings->bypass, url);
}

namespace {

// "a.b.c.d" as a number; false when `text` is not one.
bool ipv4_of(std::string_view text, std::uint32_t& out) {
  out = 0;
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    std::size_t end = at;
    std::uint32_t part = 0;
    // At most four digits are read, so `part` cannot overflow, and a fourth digit is enough for
    // "1234" to fail the 255 test.
    while (end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(text[end] - '0');
      ++end;
    }
    if (end == at || part > 255) return false;
    out = (out << 8) | part;
    ++parts;
    if (parts < 4 && (end >= text.size() || text[end] != '.')) return false;
    at = end + 1;
    if (parts == 4 && end != text.size()) return false;
  }
  return true;
}

// libcurl's no_proxy: "*" alone for every host; otherwise names separated by
// commas or blanks, each matching itself and the names below it (a leading
// "." is ignored), or an address, IPv4 ones also as "a.b.c.d/bits".
bool no_proxy_matches(std::string_view list, std::string host) {
  if (list == "*") return true;
  while (host.ends_with('.')) host.pop_back();
  std::uint32_t address = 0;
  const bool host_is_ipv4 = ipv4_of(host, address);
  for (std::string_view token : split(list, ", \t")) {
    if (host_is_ipv4 || host.find(':') != std::string::npos) {
      const auto slash = token.find('/');
      std::uint32_t network = 0;
      if (host_is_ipv4 && slash != std::string_view::npos && ipv4_of(token.substr(0, slash), network)) {
        int bits = 0;
        // A character that is no digit, or a number already past 32, turns `bits` into 99, which
        // no later digit can bring back into range.
        for (const char c : token.substr(slash + 1)) bits = c >= '0' && c <= '9' && bits <= 32 ? bits * 10 + (c - '0') : 99;
        if (bits > 32) continue;
        // "/8" gives the mask 0xFF000000. Zero bits is handled apart because shifting a 32-bit
        // value by 32 is undefined.
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        if ((address & mask) == (network & mask)) return true;
      } else if (lower(token) == host) {
        return true;
      }
      // Addresses never reach the suffix rule below, which is for names.
      continue;
    }
    if (token.starts_with('.')) token.remove_prefix(1);
    while (token.ends_with('.')) token.remove_suffix(1);
    if (token.empty()) continue;
    const std::string name = lower(token);
    if (host == name) return true;
    // The character before the suffix must be a dot: "example.com" covers "a.example.com" but not
    // "notexample.com".
    if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::string environment_proxy_for(std::string_view url, const std::function<const char*(const char*)>& lookup) {
  const auto read = [&](const std::string& name) -> std::string {
    const char* value = lookup(name.c_str());
    return value ? std::string(value) : std::string();  // empty: as if unset
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string host = url_host(url);
  std::string no_proxy = read("no_proxy");
  if (no_proxy.empty()) no_proxy = read("NO_PROXY");
  if (!no_proxy.empty() && no_proxy_matches(no_proxy, host)) return {};
  const std::string scheme = lower(url.substr(0, sep));
  std::string proxy = read(scheme + "_proxy");
  // HTTP_PROXY is never read: a web server's CGI sets it from a request's header.
  if (proxy.empty() && scheme != "http") {
    std::string upper = scheme + "_PROXY";
    // toupper() is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    proxy = read(upper);
  }
  if (proxy.empty()) proxy = read("all_proxy");
  if (proxy.empty()) proxy = read("ALL_PROXY");
  return proxy;
}

}  // namespace quorvel::net
