#pragma once
// Which proxy a request goes through. The settings (or the CLI's options) fill a
// ProxyConfig; the transport reads the current one at the start of every request
// and picks a proxy per hop of it, so a redirect to a storage host can take
// another way than the endpoint. The parsing of the Windows system settings lives
// here, in portable code, so that every platform's tests cover it.

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

struct ProxyConfig {
  enum class Mode {
    environment,  // libcurl's own rules: https_proxy, HTTPS_PROXY, http_proxy, all_proxy, no_proxy
    system,       // Windows: Internet Options (PAC and auto-detection too); elsewhere as environment
    none,         // direct, whatever the environment says
    manual,       // `url`, with `user` and `password` when given
  };
  Mode mode = Mode::environment;
  std::string url;  // "http://host:port", "socks5h://host:port", ...
  // Secrets: kept in the secret store by the window, never in the settings file,
  // never in a message.
  std::string user;
  std::string password;
  // For the storage hosts only: every hop after a redirect to another origin than
  // the one asked (the CDN behind the endpoint), whatever `mode` says. Empty: those
  // hops go the way of the rest. The token never reaches it (it stays with the
  // first origin).
  std::string storage_url;
  bool operator==(const ProxyConfig&) const = default;
};

// The current configuration, shared between the thread that changes it (the
// window's, or the CLI's at start) and every transfer.
class ProxySource {
 public:
  void set(ProxyConfig config);
  ProxyConfig get() const;

 private:
  mutable std::mutex mutex_;
  ProxyConfig config_;
};

// The one make_default_transport() follows: environment until someone sets it.
ProxySource& default_proxy_source();

// Why a typed proxy address is not usable (Chinese, for the user), or empty when
// it is: a scheme libcurl speaks to proxies (http, https, socks4, socks4a, socks5,
// socks5h), a host, a port, nothing else. A user or password in the address is
// refused: they have their own fields, kept in the secret store.
std::string proxy_url_problem(std::string_view url);

// The host of an absolute link, lower case, without brackets around an IPv6
// address; empty when there is none.
std::string url_host(std::string_view url);

// Windows' proxy lists as Internet Options and WinHTTP give them:
// "host:port" for every scheme, or "http=host:port;https=host:port;socks=host:port",
// several entries separated by ";" or white space (the first that fits wins).
// Returns the proxy for a link of `scheme` as libcurl takes it ("http://host:port",
// "socks4://host:port" for a "socks=" entry, as browsers read it), or empty for none.
std::string proxy_from_list(std::string_view list, std::string_view scheme);
// Whether `host` skips the proxy by a bypass list such as "<local>;*.corp;10.*":
// entries separated by ";", "," or white space, "*" matching any run of characters,
// without regard to case; "<local>" matches names without a dot. Loopback
// (localhost, 127.*, ::1) always skips it, as it does in Windows' own programs.
bool proxy_bypassed(std::string_view bypass_list, std::string_view host);
// Both together for one link: the proxy to use, or empty for a direct connection.
std::string proxy_for_link(std::string_view list, std::string_view bypass_list, std::string_view url);
// The proxy the system names for a link (platform::system_proxy_settings read
// by proxy_for_link): "" for a direct connection, else a proxy as libcurl
// takes it ("http://host:port"); nothing where the system names none, and the
// environment's variables apply.
std::optional<std::string> system_proxy_for(const std::string& url);

// The proxy libcurl takes from the environment for `url`, read as libcurl 7.x
// reads it (the scheme's `<scheme>_proxy`, its upper-case form but for http,
// then all_proxy and ALL_PROXY, all of them but for what no_proxy or NO_PROXY
// exempts); empty for a direct connection. Only tells what libcurl will do:
// the transport leaves the variables to libcurl. `lookup` reads one variable.
std::string environment_proxy_for(std::string_view url, const std::function<const char*(const char*)>& lookup =
                                                            [](const char* name) { return std::getenv(name); });

}  // namespace quorvel::net
