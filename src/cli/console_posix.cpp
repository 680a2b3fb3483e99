// POSIX side of console.h: a non-blocking self-pipe carries wake-ups, and the
// signal handlers only set a flag and write to it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/console.h"

namespace quorvel::cli {
namespace {

// Read end, then write end; both stay -1 until init_console() has made the pipe.
int g_wake[2] = {-1, -1};
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_exit_at_once = 0;

extern "C" void on_signal(int sig) {
  // _exit() may be called from a signal handler; exit() may not, as it would run exit handlers and
  // flush stdio in the middle of whatever was interrupted.
  if (g_exit_at_once) ::_exit(130);
  // The write in wake() can change errno, which the interrupted code may be about to read.
  const int saved = errno;
  g_signal = sig;
  wake();
  errno = saved;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

bool init_console() {
  // Non-blocking matters at both ends: a handler must not hang on a full pipe, and the draining
  // loop in wait_for_wake() stops once the pipe is empty. The pipe exists before the handlers that
  // write to it.
  if (::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("quorvel-cli: pipe");
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return true;
}

bool is_live_terminal(std::FILE* out) { return ::isatty(::fileno(out)) == 1; }

TerminalSize terminal_size(std::FILE* out) {
  TerminalSize size;
  winsize ws{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.columns = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  }
  return size;
}

void wake() {
  const char c = 0;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const auto n = ::write(g_wake[1], &c, 1);
}

void wait_for_wake(int timeout_ms) {
  pollfd pfd{g_wake[0], POLLIN, 0};
  ::poll(&pfd, 1, timeout_ms);
  // Draining folds many wake-ups into one return, so callers must look at all their state again.
  char buf[256];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

bool interrupted() { return g_signal != 0; }

void set_exit_at_once(bool on) { g_exit_at_once = on ? 1 : 0; }

void exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quorvel::cli
