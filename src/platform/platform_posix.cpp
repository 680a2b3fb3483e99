#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/platform.h"

namespace quorvel::platform {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

std::filesystem::path program_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return std::filesystem::current_path(ec);
}

void init_process() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::~OutputFile() {
  if (is_open()) ::close(static_cast<int>(handle_));
}

bool OutputFile::open(const std::filesystem::path& path, Mode mode, std::string& error) {
  std::string ignored;
  if (is_open()) close(ignored);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    error = errno_text(errno) + ": " + path_to_utf8(path);
    return false;
  }
  handle_ = fd;
  return true;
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

bool replace_file_atomically(const std::filesystem::path& target, std::string_view content, std::string& error) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  OutputFile file;
  bool ok = file.open(tmp, OutputFile::Mode::truncate, error) &&
            file.write(content.data(), content.size(), error) && file.sync(error);
  ok = file.close(error) && ok;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) {
    // Make the rename itself durable.
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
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

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

PowerOffCommand power_off_command() {
  return {"shutdown", {"-P", "+1"}, "如需取消，请运行 shutdown -c 命令。"};
}

}  // namespace quorvel::platform
