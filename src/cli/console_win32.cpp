// Windows side of console.h: an auto-reset event carries wake-ups, and the
// console control handler sets a flag and signals it. Output stays UTF-8 bytes;
// a console is told so through its output code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <io.h>

#include "cli/console.h"

namespace quorvel::cli {
namespace {

HANDLE g_wake = nullptr;
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_exit_at_once{false};
UINT g_saved_output_cp = 0;  // the console's code page before ours; 0: untouched

// The console's output code page belongs to the user's window and outlives this
// process: it is set to UTF-8 while we run and given back at exit.
void restore_output_cp() {
  if (g_saved_output_cp != 0) ::SetConsoleOutputCP(g_saved_output_cp);
}

void use_utf8_output() {
  if (g_saved_output_cp != 0) return;
  g_saved_output_cp = ::GetConsoleOutputCP();
  if (g_saved_output_cp == 0 || g_saved_output_cp == CP_UTF8) {
    g_saved_output_cp = 0;
    return;
  }
  ::SetConsoleOutputCP(CP_UTF8);
  std::atexit(restore_output_cp);
}

BOOL WINAPI on_control(DWORD event) {
  if (g_exit_at_once) {
    restore_output_cp();
    ::ExitProcess(130);
  }
  g_interrupted = true;
  wake();
  // Ctrl-C and Ctrl-Break are handled. For a closing console, log-off or
  // shutdown the system ends the process when this returns: wait here instead,
  // so that the main thread saves the task file and exits first.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  ::Sleep(INFINITE);
  return TRUE;
}

std::string to_utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

HANDLE console_of(std::FILE* out) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool init_console() {
  g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!g_wake) {
    std::fprintf(stderr, "quorvel-cli: cannot create an event (error %lu)\n", ::GetLastError());
    return false;
  }
  ::SetConsoleCtrlHandler(on_control, TRUE);
  // Error messages and file names on a console are UTF-8 bytes.
  if (console_of(stdout) || console_of(stderr)) use_utf8_output();
  return true;
}

bool is_live_terminal(std::FILE* out) {
  // _isatty() is also true for the NUL device; only a real console counts.
  const HANDLE h = console_of(out);
  if (!h) return false;
  DWORD mode = 0;
  ::GetConsoleMode(h, &mode);
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize terminal_size(std::FILE* out) {
  TerminalSize size;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (const HANDLE h = console_of(out); h && ::GetConsoleScreenBufferInfo(h, &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns > 0) size.columns = columns;
    if (rows > 0) size.rows = rows;
  }
  return size;
}

void wake() {
  if (g_wake) ::SetEvent(g_wake);
}

void wait_for_wake(int timeout_ms) { ::WaitForSingleObject(g_wake, static_cast<DWORD>(timeout_ms)); }

bool interrupted() { return g_interrupted; }

void set_exit_at_once(bool on) { g_exit_at_once = on; }

void exit_now(int status) {
  std::fflush(nullptr);
  restore_output_cp();
  std::_Exit(status);
}

}  // namespace quorvel::cli
