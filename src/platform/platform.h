#pragma once
// Operating-system services the core needs, one implementation file per system
// (platform_posix.cpp, platform_win32.cpp). Every text crossing this header is UTF-8.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Builds a path from UTF-8 text. Never goes through the narrow code page, so a
// Chinese folder name stays intact on Windows.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The folder holding the running program (not the working folder). Falls back
// to the working folder when the system cannot tell.
std::filesystem::path program_dir();

// Where settings.json, tasks.json and the desktop program's lock live: the
// program's own folder while files can be created in it (a portable copy, or a
// build tree) and no INSTALLED_MARKER lies beside the program, else the user's data folder, created when missing. Decided once
// per process, so every caller gets the same folder.
std::filesystem::path data_dir();
// The same decision for a given program folder.
std::filesystem::path data_dir_for(const std::filesystem::path& program_folder);
// Left beside the program by the Windows installer (packaging/windows/).
inline constexpr const char* INSTALLED_MARKER = "quorvel-installed";
// The user's data folder for Quorvel: %APPDATA%\Quorvel on Windows,
// $XDG_CONFIG_HOME/quorvel (else ~/.config/quorvel) elsewhere. Empty when the
// system names no such place. Not created here.
std::filesystem::path user_data_dir();
// An environment variable's value as UTF-8; empty when it is not set.
std::string environment_variable(const char* name);
// What the system names as the proxy for a link, as plain text for net/ to
// read (net::system_proxy_for): its proxy list ("host:port", or
// "http=host:port;https=host:port;socks=host:port"; empty for a direct
// connection) and its bypass list. Windows asks WinHTTP (Internet Options, the
// PAC script, automatic detection) for each link; elsewhere, and where Windows
// names nothing at all, there is no answer and the environment's variables apply.
struct SystemProxy {
  std::string list;
  std::string bypass;
};
std::optional<SystemProxy> system_proxy_settings(const std::string& url);
// The wall clock's local time of day, in minutes since midnight (0 to 1439),
// read afresh on each call, so a change of the system's time or zone shows.
int local_minute_of_day();
// The user's home folder: %USERPROFILE% on Windows, $HOME (else the password
// database) elsewhere. Empty when the system names none.
std::filesystem::path home_dir();

// Whether this process may create files in `dir`.
bool is_writable_dir(const std::filesystem::path& dir);

// Process-wide set-up: ignores SIGPIPE and SIGXFSZ on POSIX so that a closed
// socket or a file-size limit becomes an error code instead of killing us.
void init_process();

// The local and remote ports of a connected socket, in host order. False when
// it is no connected socket, or on a system where nothing asks (Windows).
bool socket_ports(std::intptr_t socket, long& local_port, long& remote_port);

// Has the system acknowledge at once what arrives on a TCP connection, until
// it next sends (Linux: TCP_QUICKACK; elsewhere nothing).
void acknowledge_now(std::intptr_t socket);

// While one lives, the calling thread reads multibyte text as UTF-8 whatever the
// process locale says (POSIX: a thread locale with a UTF-8 character type; Windows:
// nothing to do). Libraries that decode text through the locale, such as libcurl
// turning an international host name into its ASCII form, then read our UTF-8
// as UTF-8 even under the "C" locale or a GB18030 one.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale();
  ~Utf8ThreadLocale();
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  void* previous_ = nullptr;
};

// What the last file operation that failed on this thread ran into, for a
// caller that names the failure by its kind rather than by its text. Reading
// it clears it. The implementations note it where they make an error text.
enum class FileFault { none, disk_full, permission_denied, read_only, other };
FileFault take_file_fault();
void note_file_fault(FileFault fault);

// A file opened for writing. Not copyable; closes itself. Errors are reported as
// texts from the operating system, in UTF-8. Never follows a symbolic link and
// accepts only regular files, so a link or a pipe planted at a download's name
// can neither redirect the bytes elsewhere nor block the worker.
class OutputFile {
 public:
  enum class Mode {
    create_new,  // a new file; fails when anything already has the name
    existing,    // an existing regular file, written from its end
  };
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Returns false and fills `error` on failure.
  bool open(const std::filesystem::path& path, Mode mode, std::string& error);
  bool write(const void* data, std::size_t size, std::string& error);
  // Writes at `offset` without moving the position write() goes on from;
  // several handles of one file may do so at once, at different offsets.
  bool write_at(std::int64_t offset, const void* data, std::size_t size, std::string& error);
  // Cuts the file to `size` bytes; later writes go on from there.
  bool truncate(std::int64_t size, std::string& error);
  bool sync(std::string& error);  // flushes to the device
  bool close(std::string& error);
  bool is_open() const { return handle_ != invalid_handle; }

 private:
  static constexpr std::intptr_t invalid_handle = -1;
  // Written bytes are handed to the device this often while a download runs,
  // and what is left when the file is closed (where the system can start that
  // without waiting), so the flush at the end finds little left to write.
  static constexpr std::int64_t WRITEBACK_EVERY = 16 << 20;
  void _written(std::size_t size);
  std::intptr_t handle_ = invalid_handle;
  std::atomic<std::int64_t> unsent_{0};  // written since the last writeback began
};

// What a name in the file system is, without following a symbolic link.
enum class FileKind { missing, regular, other };
struct FileInfo {
  FileKind kind = FileKind::missing;
  std::int64_t size = 0;  // regular files only
};
FileInfo file_info(const std::filesystem::path& path);

// Whether the name `path` is itself a symbolic link (on Windows any reparse
// point, a junction too), not what it leads to.
bool is_link(const std::filesystem::path& path);

// `path` absolute with every link on the way resolved (on Windows junctions
// too); empty when it does not exist, leads nowhere or cannot be read.
std::filesystem::path real_path(const std::filesystem::path& path);

// Whether `link` is a symbolic link leading to the very file `file` (not a
// copy of it): some systems report a link made that is not there.
bool links_to_file(const std::filesystem::path& link, const std::filesystem::path& file);

// Makes the folder `dir` and every missing folder above it, as
// std::filesystem::create_directories does; on Windows past MAX_PATH too.
void make_folders(const std::filesystem::path& dir, std::error_code& ec);

// Renames `from` to `to`. With `replace` false it fails when `to` exists, so a
// file the user put there is never overwritten.
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                 std::string& error);

// Makes `link` a symbolic link to `target` (relative to the link's folder).
// On Windows it needs developer mode or the right to make links; false with
// `error` when the system refuses, so a caller can fall back to the file itself.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, std::string& error);

// Writes `content` to a new temporary file beside `target` (an unpredictable name,
// created exclusively), flushes it to disk and renames it over `target`, so a crash mid-write leaves either the old or the new
// file, never a truncated one. Returns false (target untouched) on failure.
bool replace_file_atomically(const std::filesystem::path& target, std::string_view content);
// The same; on failure `error` says why (the system's words and the file).
bool replace_file_atomically(const std::filesystem::path& target, std::string_view content, std::string& error);

// As replace_file_atomically, but nothing is flushed: a later flush_files()
// that names `target` and its folder makes the new content and name durable.
// Until then a crash may leave the old file, the new one, or an empty one.
bool replace_file_unflushed(const std::filesystem::path& target, std::string_view content, std::string& error);

// Makes the contents of `files` and the names in `folders` durable, together:
// on Linux one syncfs() per file system they are on (one flush whatever their
// number, where an fsync each costs a disk flush each), or with no files an
// fsync of each folder; elsewhere an fsync of each (Windows: FlushFileBuffers;
// folders there need none, its renames write through). False with `error` when any of it failed; a caller that must know
// which one asks again file by file.
bool flush_files(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
                 std::string& error);

// An exclusive lock on a file, held by one process at a time: a second process
// (or a second ProcessLock in the same process) is refused. The system drops it
// when the process ends, however it ends. The file holds the holder's
// description, so that the refused one can name it. Released by the destructor.
class ProcessLock {
 public:
  enum class Result { acquired, held, error };
  ProcessLock() = default;
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // `owner` is written into the file for others to read. On `held`, `message`
  // is the holder's description (empty when it has not written it yet); on
  // `error`, the reason.
  Result acquire(const std::filesystem::path& path, std::string_view owner, std::string& message);

 private:
  static constexpr std::intptr_t invalid_handle = -1;
  std::intptr_t handle_ = invalid_handle;
};

// "NAME (pid N, host H)": this program's file name, process id and computer.
std::string process_description();

// Random letters for temporary names that another local user cannot predict.
std::string unpredictable_suffix();

// Reads a whole file; false when it is missing or unreadable.
bool read_file(const std::filesystem::path& path, std::string& content);

// Deletes a file; false when it could not be deleted. The name is free at once
// even while a worker still holds the file open (on Windows the file is renamed
// aside first, and its data goes when the worker's handle closes).
bool remove_file(const std::filesystem::path& path);

// The command line that powers the computer off one minute from now, and the
// sentence telling the user how to cancel it.
struct PowerOffCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::string cancel_hint;
};
PowerOffCommand power_off_command();

// Whether this build follows Windows' file-name rules.
constexpr bool windows_paths =
#ifdef _WIN32
    true;
#else
    false;
#endif

}  // namespace quorvel::platform
