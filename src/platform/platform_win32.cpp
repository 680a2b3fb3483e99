// Windows side of platform.h. Every path reaches the system as UTF-16 made from
// UTF-8 (std::filesystem::path built by path_from_utf8, or MultiByteToWideChar with
// CP_UTF8); nothing goes through the ANSI code page, which on a Chinese system is
// GBK and on others cannot hold Chinese at all.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace quorvel::platform {
namespace {

std::string utf16_to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The system's message for an error code, in UTF-8 and in the user's language.
std::string error_text(DWORD code) {
  note_file_fault(code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? FileFault::disk_full
                  : code == ERROR_ACCESS_DENIED                           ? FileFault::permission_denied
                  : code == ERROR_WRITE_PROTECT                           ? FileFault::read_only
                                                                          : FileFault::other);
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) text = utf16_to_utf8(buffer, static_cast<int>(length));
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// `path` as the file calls take it past MAX_PATH: a long one becomes absolute
// and gets the "\\?\" prefix ("\\?\UNC\" for a share), which lifts the
// limit but also every tidying of the path, so it is made normal first. Shorter
// paths go as they are.
std::wstring long_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  // A folder's own limit is MAX_PATH less room for an 8.3 name.
  if (text.size() < MAX_PATH - 12 || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return text;
  std::wstring full = absolute.lexically_normal().native();
  std::replace(full.begin(), full.end(), L'/', L'\\');
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return text;
}

}  // namespace

std::filesystem::path program_dir() {
  // Paths may be longer than MAX_PATH; grow until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) break;
    if (n < buffer.size()) {
      const auto exe = path_from_utf8(utf16_to_utf8(buffer.data(), static_cast<int>(n)));
      if (exe.has_parent_path()) return exe.parent_path();
      break;
    }
    if (buffer.size() >= 32768) break;
    buffer.resize(buffer.size() * 2);
  }
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::filesystem::path user_data_dir() {
  const DWORD size = ::GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", value.data(), size);
  if (n == 0 || n >= size) return {};
  value.resize(n);
  const auto base = path_from_utf8(utf16_to_utf8(value.data(), static_cast<int>(n)));
  if (!base.is_absolute()) return {};
  return base / "Quorvel";
}

std::string environment_variable(const char* name) {
  const std::wstring wide(name, name + std::strlen(name));  // names are ASCII
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (n == 0 || n >= size) return {};
  return utf16_to_utf8(value.data(), static_cast<int>(n));
}

std::filesystem::path home_dir() {
  const std::string profile = environment_variable("USERPROFILE");
  if (profile.empty()) return {};
  const auto path = path_from_utf8(profile);
  return path.is_absolute() ? path : std::filesystem::path();
}

bool is_writable_dir(const std::filesystem::path& dir) {
  // Access rights on Windows come from ACLs, inherited rules and UAC; the only
  // reliable answer is to try. The probe file goes away when its handle closes.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path probe =
      dir / (".quorvel-probe-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1)));
  const HANDLE h = ::CreateFileW(long_path(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

void init_process() {
  // A folder on a removable or vanished drive must fail as an error code, not
  // raise the system's "insert a disk" box. The console is left alone: the
  // desktop program has none.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// Nothing here acknowledges early, so no socket is looked up either.
bool socket_ports(std::intptr_t socket, long& local_port, long& remote_port) {
  (void)socket;
  local_port = remote_port = 0;
  return false;
}

void acknowledge_now(std::intptr_t socket) { (void)socket; }

// libcurl on Windows (WinIDN) converts host names from UTF-8 itself; the locale
// plays no part.
Utf8ThreadLocale::Utf8ThreadLocale() = default;
Utf8ThreadLocale::~Utf8ThreadLocale() = default;

OutputFile::~OutputFile() {
  if (is_open()) ::CloseHandle(as_handle(handle_));
}

bool OutputFile::open(const std::filesystem::path& path, Mode mode, std::string& error) {
  std::string ignored;
  if (is_open()) close(ignored);
  // Others may read the file while it grows, and may delete it: removing a task
  // deletes its partial file while the worker may still hold it open (the name
  // goes away when the worker closes it, as unlink does on POSIX).
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself, which
  // the checks below then refuse, instead of the place it points to.
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 mode == Mode::create_new ? CREATE_NEW : OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = error_text(::GetLastError()) + ": " + path_to_utf8(path);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    error = "不是普通文件: " + path_to_utf8(path);
    return false;
  }
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    error = error_text(::GetLastError()) + ": " + path_to_utf8(path);
    ::CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool OutputFile::truncate(std::int64_t size, std::string& error) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (!::SetFilePointerEx(as_handle(handle_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(as_handle(handle_))) {
    error = error_text(::GetLastError());
    return false;
  }
  return true;
}

FileInfo file_info(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data)) return {};
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return {FileKind::other, 0};
  }
  const auto size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {FileKind::regular, size};
}

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// Opens what `path` leads to (links followed), for reading its identity only.
HANDLE open_followed(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::filesystem::path real_path(const std::filesystem::path& path) {
  const HANDLE handle = open_followed(path);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::vector<wchar_t> name(32768);
  const DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(handle);
  if (length == 0 || length >= name.size()) return {};
  std::wstring text(name.data(), length);
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    text = L"\\\\" + text.substr(8);
  } else if (text.starts_with(L"\\\\?\\")) {
    text = text.substr(4);
  }
  return std::filesystem::path(text);
}

bool links_to_file(const std::filesystem::path& link, const std::filesystem::path& file) {
  if (!is_link(link)) return false;
  BY_HANDLE_FILE_INFORMATION through{}, own{};
  const HANDLE a = open_followed(link);
  if (a == INVALID_HANDLE_VALUE) return false;
  const bool read_a = ::GetFileInformationByHandle(a, &through);
  ::CloseHandle(a);
  const HANDLE b = open_followed(file);
  if (b == INVALID_HANDLE_VALUE) return false;
  const bool read_b = ::GetFileInformationByHandle(b, &own);
  ::CloseHandle(b);
  return read_a && read_b && (through.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         through.dwVolumeSerialNumber == own.dwVolumeSerialNumber && through.nFileIndexHigh == own.nFileIndexHigh &&
         through.nFileIndexLow == own.nFileIndexLow;
}

void make_folders(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.native().size() < MAX_PATH - 12) {
    std::filesystem::create_directories(dir, ec);
    return;
  }
  // Past the limit the library's calls fail: each missing level from the
  // nearest existing one down, through the prefix.
  std::vector<std::filesystem::path> missing;
  for (auto level = dir; !level.empty() && level != level.parent_path(); level = level.parent_path()) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(long_path(level).c_str(), GetFileExInfoStandard, &data)) {
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ec = std::make_error_code(std::errc::not_a_directory);
      }
      break;
    }
    missing.push_back(level);
  }
  for (auto it = missing.rbegin(); !ec && it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(long_path(*it).c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) ec = std::error_code(static_cast<int>(code), std::system_category());
    }
  }
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, std::string& error) {
  // Without developer mode the flag is refused on older systems and the call
  // fails for want of the privilege; the caller then keeps the file itself.
  const std::wstring to = target.lexically_normal().make_preferred().native();
  if (::CreateSymbolicLinkW(long_path(link).c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return true;
  }
  error = error_text(::GetLastError()) + ": " + path_to_utf8(link);
  return false;
}

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                 std::string& error) {
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (replace) flags |= MOVEFILE_REPLACE_EXISTING;
  if (::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), flags)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    error = "文件已存在: " + path_to_utf8(to);
  } else {
    error = error_text(code) + ": " + path_to_utf8(to);
  }
  return false;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), p, part, &written, nullptr)) {
      error = error_text(::GetLastError());
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

// Windows has no call that starts writing a file's cached pages out without
// waiting; its flush at the end does all of it.
void OutputFile::_written(std::size_t) {}

bool OutputFile::write_at(std::int64_t offset, const void* data, std::size_t size, std::string& error) {
  // A synchronous handle moves its position with an explicit offset too: put it
  // back, so write() goes on where it was.
  LARGE_INTEGER zero{}, position{};
  if (!::SetFilePointerEx(as_handle(handle_), zero, &position, FILE_CURRENT)) {
    error = error_text(::GetLastError());
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), p, part, &written, &at)) {
      error = error_text(::GetLastError());
      return false;
    }
    p += written;
    offset += written;
    size -= written;
  }
  ::SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN);
  return true;
}

bool OutputFile::sync(std::string& error) {
  if (!::FlushFileBuffers(as_handle(handle_))) {
    error = error_text(::GetLastError());
    return false;
  }
  return true;
}

bool OutputFile::close(std::string& error) {
  if (!is_open()) return true;
  const BOOL ok = ::CloseHandle(as_handle(handle_));
  handle_ = invalid_handle;
  if (!ok) {
    error = error_text(::GetLastError());
    return false;
  }
  return true;
}

bool replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
  std::string ignored;
  return replace_file_atomically(target, content, ignored);
}

static bool replace_file(const std::filesystem::path& target, std::string_view content, bool flush,
                         std::string& error) {
  // A short name of its own beside the target: a name derived from the target's
  // could pass the file system's length limit.
  const std::filesystem::path tmp = target.parent_path() / ("quorvel-" + unpredictable_suffix() + ".tmp");
  OutputFile file;
  bool ok = file.open(tmp, OutputFile::Mode::create_new, error) &&
            file.write(content.data(), content.size(), error) && (!flush || file.sync(error));
  ok = file.close(error) && ok;
  const DWORD through = flush ? MOVEFILE_WRITE_THROUGH : 0;
  if (ok) {
    // A virus scanner or the search indexer may hold the target for a moment
    // right after the previous save; such a refusal is worth a few short retries.
    for (int attempt = 0;; ++attempt) {
      if (::MoveFileExW(long_path(tmp).c_str(), long_path(target).c_str(), MOVEFILE_REPLACE_EXISTING | through)) {
        error.clear();
        return true;
      }
      const DWORD code = ::GetLastError();
      if (attempt >= 4 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) {
        error = error_text(code);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 << attempt));
    }
  }
  // The reason, naming the file the caller knows rather than the temporary one.
  const std::string tmp_text = ": " + path_to_utf8(tmp);
  if (error.size() >= tmp_text.size() && error.compare(error.size() - tmp_text.size(), tmp_text.size(), tmp_text) == 0) {
    error.resize(error.size() - tmp_text.size());
  }
  error += ": " + path_to_utf8(target);
  ::DeleteFileW(long_path(tmp).c_str());
  return false;
}

bool replace_file_atomically(const std::filesystem::path& target, std::string_view content, std::string& error) {
  return replace_file(target, content, true, error);
}

bool replace_file_unflushed(const std::filesystem::path& target, std::string_view content, std::string& error) {
  return replace_file(target, content, false, error);
}

// Windows flushes one file at a time (FlushFileBuffers); NTFS journals its
// names, and a rename that must be durable is made with MOVEFILE_WRITE_THROUGH,
// so folders need nothing here.
bool flush_files(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>&,
                 std::string& error) {
  for (const auto& f : files) {
    const HANDLE h = ::CreateFileW(long_path(f).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = error_text(::GetLastError()) + ": " + path_to_utf8(f);
      return false;
    }
    const bool ok = ::FlushFileBuffers(h) != 0;
    if (!ok) error = error_text(::GetLastError()) + ": " + path_to_utf8(f);
    ::CloseHandle(h);
    if (!ok) return false;
  }
  return true;
}

ProcessLock::~ProcessLock() {
  if (handle_ != invalid_handle) ::CloseHandle(as_handle(handle_));
}

namespace {
// The byte that is locked lies far beyond the holder's text, so that others can
// still read the text (a locked range cannot be read on Windows).
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFF;
}  // namespace

ProcessLock::Result ProcessLock::acquire(const std::filesystem::path& path, std::string_view owner,
                                         std::string& message) {
  if (handle_ != invalid_handle) return Result::acquired;
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    message = error_text(::GetLastError()) + ": " + path_to_utf8(path);
    return Result::error;
  }
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION || code == ERROR_IO_PENDING) {
      std::string text(512, '\0');
      DWORD n = 0;
      if (!::ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) n = 0;
      text.resize(n);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      message = text;
      ::CloseHandle(h);
      return Result::held;
    }
    message = error_text(code) + ": " + path_to_utf8(path);
    ::CloseHandle(h);
    return Result::error;
  }
  // Ours now: say who holds it. The text only informs; a failure to write it
  // does not give the lock up.
  const std::string text = std::string(owner) + "\r\n";
  DWORD written = 0;
  if (::SetEndOfFile(h)) ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return Result::acquired;
}

std::string process_description() {
  std::string name = "?";
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n > 0 && n < buffer.size()) {
    const auto exe = path_from_utf8(utf16_to_utf8(buffer.data(), static_cast<int>(n)));
    if (exe.has_filename()) name = path_to_utf8(exe.filename());
  }
  wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD host_len = MAX_COMPUTERNAME_LENGTH + 1;
  std::string host_text = "?";
  if (::GetComputerNameW(host, &host_len)) host_text = utf16_to_utf8(host, static_cast<int>(host_len));
  return name + " (pid " + std::to_string(::GetCurrentProcessId()) + ", host " + host_text + ")";
}

bool read_file(const std::filesystem::path& path, std::string& content) {
  // Full sharing, so that a read never blocks a concurrent save's rename.
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;  // missing, or a folder
  content.clear();
  std::string buffer(65536, '\0');
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buffer.data(), n);
  }
  ::CloseHandle(h);
  return ok;
}

bool remove_file(const std::filesystem::path& path) {
  // Deleting a file that a worker still holds open (it opened it with
  // FILE_SHARE_DELETE) only marks it for deletion: the name stays taken until
  // the handle closes, and a new download to the same name would fail. Renaming
  // it aside first frees the name at once, as unlink does on POSIX.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path aside = path;
  aside += ".removed-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
  const std::wstring name = long_path(path);
  const std::wstring aside_name = long_path(aside);
  if (::MoveFileExW(name.c_str(), aside_name.c_str(), 0)) {
    if (::DeleteFileW(aside_name.c_str())) return true;
    ::MoveFileExW(aside_name.c_str(), name.c_str(), 0);  // keep the user's file under its name
    return false;
  }
  return ::DeleteFileW(name.c_str()) != 0;
}

PowerOffCommand power_off_command() {
  return {"cmd", {"/c", "shutdown", "/s", "/t", "60"}, "如需取消，请运行 shutdown /a 命令。"};
}

namespace {

std::wstring utf8_to_utf16(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// WinHTTP hands out texts the caller frees with GlobalFree.
std::string take(LPWSTR& text) {
  std::string out = text ? utf16_to_utf8(text, static_cast<int>(std::wcslen(text))) : std::string();
  if (text) ::GlobalFree(text);
  text = nullptr;
  return out;
}

// Automatic detection that found no script is not tried again for a while: each
// try can cost seconds of DHCP and DNS queries, and it is asked once per link.
std::mutex auto_detect_lock;
std::chrono::steady_clock::time_point auto_detect_failed_at{};
bool auto_detect_failed = false;

}  // namespace

// Internet Options as the current user set them: a PAC script or automatic
// detection first (WinHTTP runs the script for each link), else the fixed
// proxy with its bypass list. Chosen per link, on the thread that starts it.
std::optional<SystemProxy> system_proxy_settings(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
  const std::string pac = take(ie.lpszAutoConfigUrl);
  const std::string fixed = take(ie.lpszProxy);
  const std::string bypass = take(ie.lpszProxyBypass);
  bool auto_detect = ie.fAutoDetect != FALSE;
  if (auto_detect) {
    std::lock_guard guard(auto_detect_lock);
    if (auto_detect_failed && std::chrono::steady_clock::now() - auto_detect_failed_at < std::chrono::minutes(5)) {
      auto_detect = false;
    }
  }
  if (auto_detect || !pac.empty()) {
    static const HINTERNET session =
        ::WinHttpOpen(L"Quorvel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session) {
      const std::wstring wide_pac = utf8_to_utf16(pac);
      const std::wstring wide_url = utf8_to_utf16(url);
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (!pac.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = wide_pac.c_str();
      }
      if (auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      if (::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info)) {
        const std::string list = take(info.lpszProxy);
        const std::string script_bypass = take(info.lpszProxyBypass);
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !list.empty()) {
          return SystemProxy{list, script_bypass};
        }
        return SystemProxy{};  // the script said DIRECT
      }
      if (auto_detect && pac.empty()) {
        std::lock_guard guard(auto_detect_lock);
        auto_detect_failed = true;
        auto_detect_failed_at = std::chrono::steady_clock::now();
      }
    }
    // No script, or it failed: the fixed settings below, as browsers fall back.
  }
  if (!fixed.empty()) return SystemProxy{fixed, bypass};
  return std::nullopt;
}

}  // namespace quorvel::platform
