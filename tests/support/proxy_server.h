#pragma once
// Real proxy servers from Debian on loopback, each started as a child process on
// a free port with its own config file in a fresh temp folder (never the system
// service): tinyproxy for HTTP (plain requests and CONNECT tunnels) and microsocks
// for SOCKS5. The constructor waits (bounded) until the proxy accepts connections
// and throws std::runtime_error when it cannot start: tests fail, never skip. The
// destructor kills that child by its pid and removes the folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace quorvel::test {

class ProxyServer {
 public:
  enum class Kind { tinyproxy, microsocks };
  // With a user, the proxy asks for it (tinyproxy BasicAuth, microsocks -u/-P).
  explicit ProxyServer(Kind kind, std::string user = {}, std::string password = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT" behind the scheme: "http://127.0.0.1:PORT", "socks5h://...".
  std::string url(const std::string& scheme) const;
  // What the proxy wrote (tinyproxy logs each request; microsocks each client).
  std::string log() const;

 private:
  void start_once(std::uint16_t port);
  void stop();

  Kind kind_;
  std::string user_;
  std::string password_;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quorvel::test
