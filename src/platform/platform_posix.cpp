#include <fcntl.h>
#include <locale.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/platform.h"

namespace quorvel::platform {
namespace {

// The system's text, after what it means in the program's language.
std::string errno_text(int err) {
  const char* reason = nullptr;
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      reason = "磁盘空间不足";
      break;
    case EACCES:
    case EPERM:
      reason = "没有权限";
      break;
    case EROFS:
      reason = "磁盘或文件夹是只读的";
      break;
    case ENOENT:
      reason = "文件或文件夹不存在";
      break;
    case ENAMETOOLONG:
      reason = "文件名过长";
      break;
    case EFBIG:
      reason = "文件超过了文件系统允许的大小";
      break;
    case EIO:
      reason = "磁盘读写出错";
      break;
    default:
      break;
  }
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      note_file_fault(FileFault::disk_full);
      break;
    case EACCES:
    case EPERM:
      note_file_fault(FileFault::permission_denied);
      break;
    case EROFS:
      note_file_fault(FileFault::read_only);
      break;
    default:
      note_file_fault(FileFault::other);
  }
  const std::string detail = std::system_category().message(err);
  return reason ? std::string(reason) + " (" + detail + ")" : detail;
}

}  // namespace

std::filesystem::path program_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return std::filesystem::current_path(ec);
}

std::filesystem::path user_data_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The base directory rules ignore a relative value.
  if (config && config[0] == '/') return std::filesystem::path(config) / "quorvel";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = ::getpwuid(::geteuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return {};
  return std::filesystem::path(home) / ".config" / "quorvel";
}

std::string environment_variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = ::getpwuid(::geteuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return {};
  return std::filesystem::path(home);
}

bool is_writable_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Checked for the effective user; a read-only mount fails here too.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

void init_process() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool socket_ports(std::intptr_t socket, long& local_port, long& remote_port) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  const int fd = static_cast<int>(socket);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    return false;
  }
  const auto port = [](const sockaddr_storage& a) -> long {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  local_port = port(local);
  remote_port = port(remote);
  return local_port >= 0 && remote_port >= 0;
}

void acknowledge_now(std::intptr_t socket) {
#ifdef TCP_QUICKACK
  // Also sends at once the acknowledgement already owed. It holds until the
  // connection next looks interactive (we send soon after receiving).
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
  (void)socket;
#endif
}

Utf8ThreadLocale::Utf8ThreadLocale() {
  // Made once from the process locale as it is at the first use, with only the
  // character type replaced (messages keep the user's language). Never freed.
  static const locale_t utf8 = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
      if (base == locale_t{}) return locale_t{};
      if (const locale_t made = ::newlocale(LC_CTYPE_MASK, name, base); made != locale_t{}) return made;
      ::freelocale(base);
    }
    return locale_t{};
  }();
  if (utf8 != locale_t{}) previous_ = ::uselocale(utf8);
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
  if (previous_) ::uselocale(static_cast<locale_t>(previous_));
}

OutputFile::~OutputFile() {
  if (is_open()) ::close(static_cast<int>(handle_));
}

bool OutputFile::open(const std::filesystem::path& path, Mode mode, std::string& error) {
  std::string ignored;
  if (is_open()) close(ignored);
  const auto failed = [&](int err) {
    error = (err == ELOOP ? std::string("是符号链接，拒绝写入") : errno_text(err)) + ": " + path_to_utf8(path);
    return false;
  };
  if (mode == Mode::create_new) {
    // O_EXCL fails on any name that exists, a link or a FIFO too: what opens is
    // a new, empty regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return failed(errno);
    handle_ = fd;
    return true;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a reader; it is refused below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "不是普通文件: " + path_to_utf8(path);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (::lseek(fd, 0, SEEK_END) < 0) {
    error = errno_text(errno) + ": " + path_to_utf8(path);
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

bool OutputFile::truncate(std::int64_t size, std::string& error) {
  const int fd = static_cast<int>(handle_);
  // A file already of that size is not cut: on ext4 a cut to 0 marks the file
  // as replaced, and its close then writes the whole file out on this thread.
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(size);
  if ((!same && ::ftruncate(fd, static_cast<off_t>(size)) != 0) || ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
    error = errno_text(errno);
    return false;
  }
  return true;
}

void make_folders(const std::filesystem::path& dir, std::error_code& ec) {
  std::filesystem::create_directories(dir, ec);
}

FileInfo file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return {FileKind::other, 0};
  return {FileKind::regular, static_cast<std::int64_t>(st.st_size)};
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::filesystem::path real_path(const std::filesystem::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::filesystem::path resolved(real);
  ::free(real);
  return resolved;
}

bool links_to_file(const std::filesystem::path& link, const std::filesystem::path& file) {
  struct stat through {}, own {};
  return is_link(link) && ::stat(link.c_str(), &through) == 0 && ::stat(file.c_str(), &own) == 0 &&
         S_ISREG(through.st_mode) && through.st_dev == own.st_dev && through.st_ino == own.st_ino;
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, std::string& error) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return true;
  error = errno_text(errno) + ": " + path_to_utf8(link);
  return false;
}

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                 std::string& error) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno_text(errno) + ": " + path_to_utf8(to);
    return false;
  }
#ifdef __linux__
  // One step: killed half-way, a link and an unlink would leave both names.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    error = "文件已存在: " + path_to_utf8(to);
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    error = errno_text(errno) + ": " + path_to_utf8(to);
    return false;
  }
#endif
  // A hard link fails when the name is taken, where rename would replace it.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  const int err = errno;
  if (err == EEXIST) {
    error = "文件已存在: " + path_to_utf8(to);
    return false;
  }
  // File systems without hard links: check, then rename (a narrow window).
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      error = "文件已存在: " + path_to_utf8(to);
      return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
  }
  error = errno_text(errno) + ": " + path_to_utf8(to);
  return false;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  _written(static_cast<std::size_t>(p - static_cast<const char*>(data)));
  return true;
}

void OutputFile::_written(std::size_t size) {
  if (unsent_.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size) < WRITEBACK_EVERY) return;
  unsent_ = 0;
#ifdef __linux__
  // Starts writing the dirty pages out, without waiting for them.
  ::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool OutputFile::write_at(std::int64_t offset, const void* data, std::size_t size, std::string& error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(static_cast<int>(handle_), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text(errno);
      return false;
    }
    p += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  _written(static_cast<std::size_t>(p - static_cast<const char*>(data)));
  return true;
}

bool OutputFile::sync(std::string& error) {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    error = errno_text(errno);
    return false;
  }
  return true;
}

bool OutputFile::close(std::string& error) {
  if (!is_open()) return true;
#ifdef __linux__
  // The rest goes out while other files download: a batch of small files
  // flushed together then waits for little more than the last of them.
  if (unsent_ > 0) ::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  const int rc = ::close(static_cast<int>(handle_));
  handle_ = invalid_handle;
  if (rc != 0) {
    error = errno_text(errno);
    return false;
  }
  return true;
}

bool replace_file_atomically(const std::filesystem::path& target, std::string_view content) {
  std::string ignored;
  return replace_file_atomically(target, content, ignored);
}

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool fsync_path(const std::filesystem::path& path, bool folder, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) {
    error = errno_text(errno) + ": " + path_to_utf8(path);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) error = errno_text(errno) + ": " + path_to_utf8(path);
  ::close(fd);
  return ok;
}

bool replace_file(const std::filesystem::path& target, std::string_view content, bool flush, std::string& error) {
  // A short name of its own beside the target: a name derived from the target's
  // could pass the file system's length limit.
  const std::filesystem::path tmp = target.parent_path() / ("quorvel-" + unpredictable_suffix() + ".tmp");
  OutputFile file;
  bool ok = file.open(tmp, OutputFile::Mode::create_new, error) &&
            file.write(content.data(), content.size(), error) && (!flush || file.sync(error));
  ok = file.close(error) && ok;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) {
    // Make the rename itself durable.
    if (flush) {
      std::string ignored;
      fsync_path(folder_of(target), true, ignored);
    }
    error.clear();
    return true;
  }
  if (ok) error = errno_text(errno);
  // The reason, naming the file the caller knows rather than the temporary one.
  if (const auto at = error.find(": "); at != std::string::npos) error.resize(at);
  error += ": " + path_to_utf8(target);
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

bool replace_file_atomically(const std::filesystem::path& target, std::string_view content, std::string& error) {
  return replace_file(target, content, true, error);
}

bool replace_file_unflushed(const std::filesystem::path& target, std::string_view content, std::string& error) {
  return replace_file(target, content, false, error);
}

namespace {
// Each folder once, however many names in it changed.
bool fsync_folders(const std::vector<std::filesystem::path>& folders, std::string& error) {
  std::vector<std::filesystem::path> seen;
  for (const auto& d : folders) {
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    if (!fsync_path(d, true, error)) return false;
    seen.push_back(d);
  }
  return true;
}
}  // namespace

bool flush_files(const std::vector<std::filesystem::path>& files, const std::vector<std::filesystem::path>& folders,
                 std::string& error) {
#ifdef __linux__
  // Names alone: an fsync of each folder commits them, without writing out
  // every dirty page of the file system as syncfs() would.
  if (files.empty()) return fsync_folders(folders, error);
  // syncfs() writes out and flushes the whole file system once, and since
  // Linux 5.8 reports a write-back error no one has seen yet, ours included.
  std::vector<dev_t> done;
  const auto flush_fs = [&](const std::filesystem::path& path, bool folder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      error = errno_text(errno) + ": " + path_to_utf8(path);
      return false;
    }
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::syncfs(fd) != 0) {
      error = errno_text(errno) + ": " + path_to_utf8(path);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    done.push_back(st.st_dev);
    return true;
  };
  for (const auto& f : files) {
    if (!flush_fs(f, false)) return false;
  }
  for (const auto& d : folders) {
    if (!flush_fs(d, true)) return false;
  }
  return true;
#else
  for (const auto& f : files) {
    if (!fsync_path(f, false, error)) return false;
  }
  return fsync_folders(folders, error);
#endif
}

ProcessLock::~ProcessLock() {
  if (handle_ != invalid_handle) ::close(static_cast<int>(handle_));
}

ProcessLock::Result ProcessLock::acquire(const std::filesystem::path& path, std::string_view owner,
                                         std::string& message) {
  if (handle_ != invalid_handle) return Result::acquired;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    message = errno_text(errno) + ": " + path_to_utf8(path);
    return Result::error;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    message = "not a regular file: " + path_to_utf8(path);
    ::close(fd);
    return Result::error;
  }
  // flock() belongs to this open file, so a second open in this same process is
  // refused too (fcntl locks would let it through).
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      message.clear();
      std::array<char, 512> buf{};
      const ssize_t n = ::pread(fd, buf.data(), buf.size() - 1, 0);
      if (n > 0) message.assign(buf.data(), static_cast<std::size_t>(n));
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
      ::close(fd);
      return Result::held;
    }
    message = errno_text(err) + ": " + path_to_utf8(path);
    ::close(fd);
    return Result::error;
  }
  // Ours now: say who holds it. The holder's text only informs; a failure to
  // write it does not give the lock up.
  if (::ftruncate(fd, 0) == 0) {
    const std::string text = std::string(owner) + "\n";
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  }
  handle_ = fd;
  return Result::acquired;
}

std::string process_description() {
  std::string name = "?";
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_filename()) name = path_to_utf8(exe.filename());
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return name + " (pid " + std::to_string(::getpid()) + ", host " + (host[0] ? host.data() : "?") + ")";
}

bool read_file(const std::filesystem::path& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  content.clear();
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool remove_file(const std::filesystem::path& path) {
  // Looked up first: unlinking a missing name still takes its folder's lock
  // for writing, which every other task creating files there waits on.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

PowerOffCommand power_off_command() {
  return {"shutdown", {"-P", "+1"}, "如需取消，请运行 shutdown -c 命令。"};
}

// The desktop's own proxy settings (GNOME's, KDE's) are not read: libcurl's
// environment variables are what the system's own command-line tools follow.
std::optional<SystemProxy> system_proxy_settings(const std::string&) { return std::nullopt; }

}  // namespace quorvel::platform
