#pragma once
// The user's settings and the link-rewriting rules, kept in "settings.json".
//
// One instance is shared by reference between the window, the settings dialog and
// the engine. The numbers are read by worker threads on every chunk and on
// every start decision, so they are atomic; the texts and rules belong to the
// thread that owns the record (the interface thread) and are never read by workers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "net/proxy.h"
#include "platform/state_file.h"
#include "settings/schedule.h"

namespace quorvel {

struct UrlReplacement {
  std::string from;
  std::string to;
  bool operator==(const UrlReplacement&) const = default;
};

// Where the main window was and how wide its list columns were, kept for the
// next start. A width of 0 means no placement was saved; an empty list keeps the
// columns' default widths.
struct WindowLayout {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  std::vector<int> column_widths;
  // The task details below the list: whether shown, and its height (0: not
  // yet set by the user).
  bool details_shown = false;
  int details_height = 0;
  bool operator==(const WindowLayout&) const = default;
};

// Which way the window's transfers go (设置 › 代理). The proxy's user and password
// are secrets: the window keeps them in the system's secret store, never here.
struct ProxySetting {
  enum class Mode { system, none, manual };
  Mode mode = Mode::system;
  std::string url;          // manual: "http://host:port", "socks5h://host:port"; empty: direct
  std::string storage_url;  // manual: for the storage hosts only; empty: as the rest
  bool operator==(const ProxySetting&) const = default;
};

class AppSettings {
 public:
  static constexpr const char* DEFAULT_HUB = "https://huggingface.co/";
  static constexpr const char* DEFAULT_MIRROR = "https://hf-mirror.com/";
  static constexpr std::int64_t DEFAULT_CONNECTIONS = 4;
  static constexpr std::int64_t MAX_CONNECTIONS = 16;
  // Beyond these a settings file is taken as damaged: this program writes a
  // few kilobytes, three levels deep.
  static constexpr std::int64_t MAX_FILE_SIZE = 16 << 20;
  static constexpr int MAX_DEPTH = 64;

  // `file` defaults to SETTINGS_FILE, "settings.json" in platform::data_dir().
  AppSettings();
  explicit AppSettings(std::filesystem::path file);

  AppSettings(const AppSettings& other);
  AppSettings& operator=(const AppSettings& other);

  std::string default_save_dir;
  std::vector<UrlReplacement> url_replacements;
  std::atomic<std::int64_t> speed_limit{0};           // KB/s; 0 or less: no limit
  std::atomic<std::int64_t> max_concurrent_tasks{3};  // 0 or less: no limit
  // Connections one download may open at once, 1 to MAX_CONNECTIONS.
  std::atomic<std::int64_t> connections_per_file{DEFAULT_CONNECTIONS};
  // The desktop program starts the waiting tasks of its list when it starts
  // (paused ones stay paused); off: they wait for the user.
  bool resume_unfinished_on_start = false;
  // Written and read by the desktop program's interface thread only.
  WindowLayout window_layout;
  // The interface thread's; the transfers see it through proxy_config().
  ProxySetting proxy;
  // 监视剪贴板: the desktop program offers hub and mirror links copied anywhere.
  // The interface thread's; kept in the file only when on.
  bool watch_clipboard = false;
  // 计划: limit windows and the download window. The interface thread's; the
  // engine reads it on the ticks that thread gives it (apply_schedule).
  Schedule schedule;

  // What the transfers follow, with the secret store's user and password. An
  // address that is not usable (a hand-edited file) counts as not given.
  net::ProxyConfig proxy_config(const std::string& user, const std::string& password) const;

  std::string apply_replacements(const std::string& url) const;

  // Silent on failure, as the user can do nothing about it. save() returns
  // whether the file was written, for callers that care.
  bool save() const;
  // Fills the fields from the file; a missing file leaves them as they are.
  // A file that cannot be read whole (cut short, not UTF-8, not of this shape,
  // too deep or too large) is damaged: a copy is kept beside it first (the
  // report names it; when none can be made, save() never writes the file),
  // then what can be read of it is taken and the rest has its defaults.
  platform::FileLoadReport load();

  const std::filesystem::path& file() const { return file_; }
  static std::filesystem::path SETTINGS_FILE();

 private:
  std::filesystem::path file_;
  bool hold_ = false;  // the file is damaged and could not be kept aside
};

// Plain, case-sensitive, non-overlapping, left-to-right replacement.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

}  // namespace quorvel
