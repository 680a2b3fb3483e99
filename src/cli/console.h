#pragma once
// What quorvel-cli needs from the system's console and process, one file per
// system (console_posix.cpp, console_win32.cpp). Texts are UTF-8 throughout.
//
// Threads: wake() may be called from any thread and from the interrupt handler;
// everything else is for the main thread.

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::cli {

// The program's arguments as UTF-8. On Windows they are read again from the wide
// command line: argv there is in the ANSI code page, which cannot hold every name.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Sets up the wake-up channel and catches Ctrl-C and termination requests (SIGINT
// and SIGTERM; on Windows the console's Ctrl-C, Ctrl-Break and close events).
// False, with a message on standard error, when that fails.
bool init_console();

// Whether `out` is a terminal that shows the live display. On Windows this also
// switches the console to escape-sequence processing, and answers false when the
// console cannot do that (init_console has already made its output UTF-8).
bool is_live_terminal(std::FILE* out);

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
// The terminal's size; 80 x 24 when it cannot be told.
TerminalSize terminal_size(std::FILE* out);

// Wakes wait_for_wake(); a wake-up that nobody waits for yet is kept.
void wake();
// Returns after a wake() or `timeout_ms`, whichever comes first.
void wait_for_wake(int timeout_ms);

// True once an interrupt arrived.
bool interrupted();

// While on, an interrupt ends the process at once with status 130: for stretches
// where nothing is half-written by ending there (loading the task list, or the
// closing save, which replaces the file atomically).
void set_exit_at_once(bool on);

// Ends the process at once, without running destructors or waiting for other
// threads (workers are abandoned mid-transfer). Flushes the C streams first.
[[noreturn]] void exit_now(int status);

}  // namespace quorvel::cli
