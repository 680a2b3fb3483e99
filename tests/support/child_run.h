#pragma once
// A program run as a child process for the tests (POSIX only): its working
// folder is `dir`, standard input comes from `input`, and standard output and
// error go to files in `dir`, so nothing it writes lands anywhere else.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_files.h"

namespace quorvel::test {

class ChildRun {
 public:
  struct Options {
    std::string input;                                       // standard input
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    int time_limit = 0;  // seconds (stretched by test_time_scale()) after which wait() kills it; 0: none
  };

  // argv[0] is the program, found on PATH when it has no slash.
  ChildRun(const std::filesystem::path& dir, std::vector<std::string> argv, Options options)
      : dir_(dir), time_limit_(options.time_limit) {
    write_all(dir_ / ".stdin", options.input);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int in = ::open(".stdin", O_RDONLY);
      const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
      for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ChildRun(const std::filesystem::path& dir, std::vector<std::string> argv)
      : ChildRun(dir, std::move(argv), Options{}) {}
  ~ChildRun() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Exit status, or 128 + the signal that ended it. `timed_out()` tells whether
  // the time limit ended it.
  int wait() {
    if (waited_) return status_;
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(time_limit_));
    while (::waitpid(pid_, &st, time_limit_ > 0 ? WNOHANG : 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out_ = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    waited_ = true;
    return status_;
  }
  bool timed_out() const { return timed_out_; }
  void kill(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_all(dir_ / ".stdout"); }
  std::string err() const { return read_all(dir_ / ".stderr"); }

 private:
  std::filesystem::path dir_;
  int time_limit_ = 0;
  pid_t pid_ = -1;
  bool waited_ = false;
  bool timed_out_ = false;
  int status_ = -1;
};

}  // namespace quorvel::test
