/*
 * Runs tinyproxy or microsocks as a child process on a loopback port for the object's lifetime.
 * The constructor makes a temp folder and gives start_once up to five ports. start_once turns
 * kind_ and the credentials into an argument list, spawns the program and polls child and port
 * until the proxy answers, exits or runs out of time. Both output streams go to proxy.log, which
 * log() reads for tests and error messages alike.
 */
#include "proxy_server.h"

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

ProxyServer::ProxyServer(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-proxy-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("ProxyServer: mkdtemp failed");
  folder_ = tmpl;
  std::string last;
  // A failure of whatever kind is retried here, so a proxy that hangs at start-up can use up five
  // deadlines before the constructor throws the last message.
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      start_once(pick_free_port());
      return;
    } catch (const std::exception& e) {
      last = e.what();  // most likely a lost race for the port: try another
    }
  }
  // The destructor does not run for a constructor that throws, so the folder is removed by hand.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  throw std::runtime_error(last);
}

void ProxyServer::start_once(std::uint16_t port) {
  const std::string f = folder_.string();
  const std::string log_file = f + "/proxy.log";
  std::vector<std::string> args;
  if (kind_ == Kind::tinyproxy) {
    const std::string conf = f + "/tinyproxy.conf";
    // The stream closes at the end of this branch, before the proxy is started and reads the file.
    std::ofstream out(conf, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "MaxClients 64\n"
        << "LogLevel Info\n"
        << "PidFile \"" << f << "/tinyproxy.pid\"\n"
        << "Allow 127.0.0.1\n";
    // An empty user switches authentication off, and the password is then ignored.
    if (!user_.empty()) out << "BasicAuth " << user_ << " " << password_ << "\n";
    if (!out) throw std::runtime_error("ProxyServer: cannot write " + conf);
    // -d keeps tinyproxy in the foreground; if it went into the background, pid_ would name a
    // process that has already exited.
    args = {"/usr/bin/tinyproxy", "-d", "-c", conf};
  } else {
    args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", password_});
  }
  if (::access(args[0].c_str(), X_OK) != 0) {
    throw std::runtime_error("ProxyServer: " + args[0] + " not found (scripts/bootstrap.sh installs it)");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("ProxyServer: cannot start " + args[0] + ": " + std::strerror(rc));
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::seconds(5));
  for (;;) {
    int status = 0;
    // waitpid has reaped the child here, so pid_ is cleared and a later stop does not signal a pid
    // that may belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("ProxyServer: " + args[0] + " exited at start-up: " + log());
    }
    if (accepts_connections(port)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("ProxyServer: " + args[0] + " did not accept connections within " +
                               std::to_string(static_cast<int>(quorvel::test::scaled(5.0))) + " s: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = port;
}

ProxyServer::~ProxyServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

// Asks with SIGTERM first and uses SIGKILL after 3 s, scaled. The child is waited for on both
// paths, so no zombie stays behind.
void ProxyServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::seconds(3));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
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

std::string ProxyServer::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

// A snapshot that can be taken while the proxy runs. start_once appends to the file, so it also
// holds the output of earlier attempts; a missing file gives an empty string.
std::string ProxyServer::log() const {
  std::ifstream in(folder_ / "proxy.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorvel::test
