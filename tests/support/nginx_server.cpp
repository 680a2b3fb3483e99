/*
 * Runs an nginx child process on a loopback port and ties its life to the object's. The
 * constructor makes a temp prefix and calls start_once, again with another port if nginx lost the
 * race for the first. start_once writes the config, spawns nginx and polls both the child and the
 * port until one of them settles the outcome. pid_ is above 0 while a child remains to be reaped
 * and -1 otherwise, which turns stop into a no-op.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "test_time.h"

extern char** environ;

namespace quorvel::test {

NginxServer::NginxServer(std::filesystem::path root) : NginxServer(std::move(root), Options{}) {}

// root_ is made absolute because nginx resolves a relative root against the -p prefix, not against
// the test's working folder.
NginxServer::NginxServer(std::filesystem::path root, Options options)
    : root_(std::filesystem::absolute(std::move(root))), options_(std::move(options)) {
  if (::access(options_.nginx.c_str(), X_OK) != 0) {
    throw std::runtime_error("NginxServer: " + options_.nginx.string() +
                             " not found or not executable (scripts/bootstrap.sh installs "
                             "nginx-light)");
  }
  if (!std::filesystem::is_directory(root_)) {
    throw std::runtime_error("NginxServer: root " + root_.string() + " is not a folder");
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-nginx-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("NginxServer: mkdtemp failed");
  prefix_ = tmpl;

  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      start_once(pick_free_port());
      return;
    } catch (const std::exception& e) {
      last_log = e.what();
      // Only a lost race for the port is worth another try.
      if (last_log.find("Address already in use") == std::string::npos) break;
    }
  }
  // The destructor does not run when the constructor throws, so the prefix is removed here. No
  // child is left at this point: start_once did not get one started, reaped it or called stop.
  std::error_code ec;
  std::filesystem::remove_all(prefix_, ec);
  throw std::runtime_error(last_log);
}

void NginxServer::start_once(std::uint16_t port) {
  const std::string p = prefix_.string();
  const std::string conf = p + "/nginx.conf";
  const std::string log = p + "/error.log";
  {
    // The inner scope closes the stream, and so flushes the config, before nginx reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
        << "error_log " << log << " warn;\n"
        << "pid " << p << "/nginx.pid;\n"
        << "lock_file " << p << "/nginx.lock;\n"
        << "events { worker_connections 512; }\n"
           "http {\n"
           "  access_log off;\n"
        << "  client_body_temp_path " << p << "/client_body;\n"
        << "  proxy_temp_path " << p << "/proxy;\n"
        << "  fastcgi_temp_path " << p << "/fastcgi;\n"
        << "  uwsgi_temp_path " << p << "/uwsgi;\n"
        << "  scgi_temp_path " << p << "/scgi;\n"
        << "  default_type application/octet-stream;\n"
           "  sendfile on;\n"
           "  tcp_nopush on;\n"
           "  keepalive_timeout 30s;\n"
           "  keepalive_requests 100000;\n"
           "  server {\n"
        << "    listen 127.0.0.1:" << port << ";\n"
        << "    server_name localhost;\n"
        << "    root \"" << root_.string() << "\";\n";
    if (options_.limit_rate > 0) out << "    limit_rate " << options_.limit_rate << ";\n";
    if (options_.limit_rate_after > 0) {
      out << "    limit_rate_after " << options_.limit_rate_after << ";\n";
    }
    out << "    location / { }\n"
        << options_.extra_server_config << "\n"
        << "  }\n"
           "}\n";
    if (!out) throw std::runtime_error("NginxServer: cannot write " + conf);
  }
  // A log left by the previous attempt could still hold "Address already in use" and make an
  // unrelated failure look like a lost race.
  std::filesystem::remove(log);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Append mode, because nginx opens the same file for its error_log and the two writers must not
  // overwrite each other.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string exe = options_.nginx.string();
  std::string prefix_arg = p + "/";
  // -e sends messages from before the config is parsed to the same log, so a config error shows up
  // in the exception too.
  std::vector<char*> argv = {exe.data(),
                             const_cast<char*>("-p"), prefix_arg.data(),
                             const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                             const_cast<char*>("-e"), const_cast<char*>(log.c_str()),
                             nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    throw std::runtime_error("NginxServer: cannot start " + exe + ": " + std::strerror(rc));
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::seconds(5));
  for (;;) {
    int status = 0;
    // Looking for an exit first reports a dead child at once, with its log. waitpid has reaped it
    // by then, so pid_ is cleared to keep stop from signalling a pid the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("NginxServer: nginx exited at start-up: " + read_log());
    }
    if (accepts_connections(port)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("NginxServer: nginx did not accept connections within " +
                               std::to_string(static_cast<int>(quorvel::test::scaled(5.0))) + " s: " +
                               read_log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = port;
}

NginxServer::~NginxServer() {
  // nginx has to be gone before its folder is removed. The error_code overload keeps remove_all
  // from throwing out of the destructor.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(prefix_, ec);
}

// Sends SIGTERM, nginx's fast shutdown that drops open connections, then polls for the exit and
// falls back to SIGKILL after 3 s, scaled.
void NginxServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::seconds(3));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string NginxServer::url(std::string_view path) const {
  std::string u = "http://127.0.0.1:" + std::to_string(port_);
  if (path.empty() || path.front() != '/') u += '/';
  u += path;
  return u;
}

// A file that cannot be opened reads as empty, so callers get the placeholder text rather than an
// error.
std::string NginxServer::read_log() const {
  std::ifstream in(prefix_ / "error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.empty() ? "(no output)" : s;
}

}  // namespace quorvel::test
