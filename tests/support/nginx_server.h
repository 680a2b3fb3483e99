#pragma once
// A real nginx serving a folder on 127.0.0.1, for tests and benchmarks that need a
// production HTTP server (sendfile, real Range handling, ETag/Last-Modified).
//
// The constructor writes a config into a fresh temp prefix, starts /usr/sbin/nginx as
// a child process (single process, no daemon) on a free port and waits (bounded) until
// it accepts connections. It throws std::runtime_error, with nginx's own message, if
// nginx is missing or does not come up: tests fail loudly instead of skipping. The
// destructor kills that child by its pid and removes the prefix.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel::test {

class NginxServer {
 public:
  struct Options {
    std::int64_t limit_rate = 0;        // bytes/s per connection (nginx limit_rate), 0: none
    std::int64_t limit_rate_after = 0;  // full speed for this many bytes first
    std::string extra_server_config;    // raw directives added inside server { }
    std::filesystem::path nginx = "/usr/sbin/nginx";
  };

  explicit NginxServer(std::filesystem::path root);
  NginxServer(std::filesystem::path root, Options options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/path". A path without a leading '/' gets one.
  std::string url(std::string_view path) const;
  // Kills nginx now (e.g. to make the server vanish mid-transfer). Idempotent.
  void stop();

 private:
  void start_once(std::uint16_t port);
  std::string read_log() const;

  std::filesystem::path root_;
  Options options_;
  std::filesystem::path prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quorvel::test
