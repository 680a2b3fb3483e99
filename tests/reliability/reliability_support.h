#pragma once
// Small helpers of the reliability tests: a temporary folder, whole-file reads,
// and waiting for a manager to settle (read through snapshot(), never the live
// task fields, so the tests stay race-free under ThreadSanitizer).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/download_manager.h"
#include "test_time.h"

namespace quorvel::test {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "rel") {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("quorvel-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // Undo a test's chmod so the folder can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool is_active(TaskStatus s) {
  return s == TaskStatus::waiting || s == TaskStatus::downloading || s == TaskStatus::paused;
}

// Waits until no task is waiting, downloading or paused; `seconds` is
// stretched by test_time_scale(). False on time-out.
inline bool wait_settled(const DownloadManager& manager, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(quorvel::test::scaled(seconds));
  for (;;) {
    bool active = false;
    for (const auto& row : manager.snapshot()) active = active || is_active(row.status);
    if (!active) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

#ifdef QUORVEL_CLI_PATH
// Starts quorvel-cli with `args` (argv[0] included), its output appended to `log`.
// `file_size_limit` > 0 sets RLIMIT_FSIZE for it, as `ulimit -f` would.
inline pid_t spawn_cli(const std::vector<std::string>& args, const fs::path& log, rlim_t file_size_limit = 0) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to exec: the parent has threads.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  if (file_size_limit > 0) {
    const rlimit limit{file_size_limit, file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  ::execv(QUORVEL_CLI_PATH, argv.data());
  ::_exit(127);
}

// Exit status once the child has ended by itself, -1 while it runs.
inline int poll_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits up to `seconds` (stretched by test_time_scale()) for the child to end;
// kills it when it does not.
inline int wait_exit(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(quorvel::test::scaled(seconds));
  int code = -1;
  while ((code = poll_exit(pid)) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (code < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}
#endif

}  // namespace quorvel::test
