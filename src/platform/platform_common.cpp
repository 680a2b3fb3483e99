#include "platform/platform.h"

#include <ctime>
#include <random>
#include <system_error>
#include <utility>

namespace quorvel::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
  std::u8string text(utf8.size(), u8'\0');
  for (std::size_t i = 0; i < utf8.size(); ++i) text[i] = static_cast<char8_t>(utf8[i]);
  return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

int local_minute_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  // Windows' C runtime keeps this per thread.
  if (const std::tm* local = std::localtime(&now)) parts = *local;
#else
  tzset();  // a zone changed since the start applies too
  localtime_r(&now, &parts);
#endif
  return parts.tm_hour * 60 + parts.tm_min;
}

std::string unpredictable_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out(16, 'x');
  for (char& c : out) c = letters[device() % (sizeof letters - 1)];
  return out;
}

std::filesystem::path data_dir_for(const std::filesystem::path& program_folder) {
  // The Windows installer puts the program in a per-user folder the user can
  // write, and leaves this file beside it: an installed copy keeps its lists in
  // the user's data folder, which survives updates and uninstalling.
  std::error_code marker_error;
  const bool installed = std::filesystem::exists(program_folder / INSTALLED_MARKER, marker_error);
  if (!installed && is_writable_dir(program_folder)) return program_folder;
  const std::filesystem::path user = user_data_dir();
  if (user.empty()) return program_folder;
  // A folder that cannot be made leaves every save failing, as it would beside
  // the program; the program still runs.
  std::error_code ec;
  std::filesystem::create_directories(user, ec);
  return user;
}

namespace {
thread_local FileFault last_fault = FileFault::none;
}  // namespace

FileFault take_file_fault() { return std::exchange(last_fault, FileFault::none); }
void note_file_fault(FileFault fault) { last_fault = fault; }

std::filesystem::path data_dir() {
  static const std::filesystem::path dir = data_dir_for(program_dir());
  return dir;
}

}  // namespace quorvel::platform
