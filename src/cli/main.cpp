// quorvel-cli: the download engine without a window, for servers and scripts.
//
// Threads: the main thread parses the command line, adds the tasks and then only
// waits for wake-ups and redraws. Workers (the engine's) notify through an
// observer that wakes the main thread; with --tasks the engine saves the task
// file on its own thread at most every 5 s. Interrupt handlers only set a flag
// and wake it (console.h).

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/display.h"
#include "cli/export.h"
#include "cli/link_input.h"
#include "cli/repo.h"
#include "engine/download_manager.h"
#include "engine/format.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "settings/app_settings.h"

namespace {

using quorvel::DownloadManager;
using quorvel::TaskStatus;
namespace fs = std::filesystem;

constexpr const char* USAGE_LINE =
    "Usage: quorvel-cli [-d DIR] [-j N] [--limit KBPS] [--limit-per-task KBPS] [--connections N] [--settings FILE]\n"
    "                   [--tasks FILE] [--redownload] [-i FILE] [URL ...]\n"
    "       quorvel-cli --repo REPO [--revision REV] [--include GLOB]... [--exclude GLOB]... [--dry-run]\n"
    "                   [--layout folder|hub-cache] [-d DIR] [-j N] [--limit KBPS] [--limit-per-task KBPS]\n"
    "                   [--connections N] [--settings FILE] [--tasks FILE]\n"
    "       either form also takes [--proxy URL|none] [--proxy-user USER] [--storage-proxy URL] [--salvage]\n"
    "       quorvel-cli --export FILE [--format plain|aria2] [--tasks FILE] [--salvage]\n";

constexpr const char* HELP_TEXT =
    "Downloads the given links with the Quorvel engine.\n"
    "\n"
    "  -d DIR           folder to save into (default: the settings' default folder,\n"
    "                   else the current folder)\n"
    "  -j N             most downloads at once, for this run only (0: no limit)\n"
    "  --limit KBPS     shared speed limit in KB/s, for this run only (0: none)\n"
    "  --limit-per-task KBPS\n"
    "                   each task this run adds keeps to KBPS KB/s of its own,\n"
    "                   within the shared limit (0: none); kept in --tasks FILE\n"
    "  --connections N  connections per file, 1 to 16, for this run only\n"
    "                   (default: the settings' value, else 4)\n"
    "  --settings FILE  settings file (default: settings.json beside the program,\n"
    "                   or in ~/.config/quorvel when that folder is read-only)\n"
    "  --tasks FILE     task list: resumed at start, kept up to date while running;\n"
    "                   run the same command again to finish an interrupted job\n"
    "  --redownload     with --tasks: failed tasks of the list start over from\n"
    "                   nothing (their partial files dropped, a file in the way\n"
    "                   replaced) instead of going on from their partial files\n"
    "  --salvage        go on when the task list or the settings file is damaged\n"
    "                   (cut short, not JSON, not UTF-8), with what can be read of\n"
    "                   it; a copy of the damaged file is kept beside it first\n"
    "  -i FILE          read links from FILE (\"-\": standard input): one per line,\n"
    "                   or aria2's input file, where indented dir=FOLDER and\n"
    "                   out=NAME lines after a link give its folder and file name\n"
    "  --repo REPO      every file of a repository of the hub: org/name,\n"
    "                   datasets/org/name or its page link (.../tree/REV/FOLDER);\n"
    "                   files go to DIR/name/<path in the repository>\n"
    "  --revision REV   branch, tag or commit (default: main, or the link's)\n"
    "  --include GLOB   only files matching GLOB (repeatable; see README)\n"
    "  --exclude GLOB   no files matching GLOB (repeatable)\n"
    "  --dry-run        list the chosen files with sizes and a total; download nothing\n"
    "  --layout L       folder (default): as above; hub-cache: the hub's own cache\n"
    "                   layout, where its tools, transformers and vLLM find the files\n"
    "                   (DIR, else HF_HUB_CACHE, else HF_HOME/hub, else\n"
    "                   ~/.cache/huggingface/hub); a new revision fetches only\n"
    "                   the files that changed\n"
    "  --proxy URL      proxy for this run: http://host:port, socks5h://host:port\n"
    "                   (socks5, socks4, socks4a, https too), or none for no proxy;\n"
    "                   without it the environment applies as in curl (https_proxy,\n"
    "                   HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY, no_proxy)\n"
    "  --proxy-user U   user name for --proxy; the password comes from\n"
    "                   QUORVEL_PROXY_PASSWORD (never on the command line)\n"
    "  --storage-proxy URL  proxy for the storage hosts only: the hosts the endpoint\n"
    "                   redirects file downloads to (a peer-to-peer cache, see\n"
    "                   docs/cluster.md); the token and API calls never pass it\n"
    "  --export FILE    write the task list (--tasks FILE, else the desktop\n"
    "                   program's) to FILE (\"-\": standard output) as a list of\n"
    "                   links and end, downloading nothing: aria2's input file for\n"
    "                   names ending .aria2, .aria2.txt or .aria2c, else one link a\n"
    "                   line; no token goes into it\n"
    "  --format F       plain or aria2: the format --export writes, whatever the name\n"
    "  -h, --help       show this text\n"
    "\n"
    "Links are rewritten by the settings' rules; the hub's API is asked at the hub's\n"
    "address rewritten the same way. The token for gated and private repositories\n"
    "comes from HF_TOKEN, else $HF_HOME/token (~/.cache/huggingface/token).\n"
    "Exit status: 0 when every task completed, 1 when any failed, a link was\n"
    "refused, a repository could not be listed (no access, not found) or no file of\n"
    "it was chosen, the task list could not be saved or is in use by another\n"
    "process, or it or the settings file is damaged (without --salvage), 2 for\n"
    "bad usage, 130 when interrupted.\n";

constexpr double SAVE_INTERVAL = 5.0;  // seconds between two saves of a changed list
constexpr int FRAME_MS = 200;          // live display redraw period
constexpr double MIN_REST_MS = 2.0;    // least time between two looks at the list

struct Source {
  bool is_file;       // -i FILE, else a link
  std::string value;
};

struct Args {
  std::optional<std::string> dir;
  std::optional<std::int64_t> jobs;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> limit_per_task;
  std::optional<std::int64_t> connections;
  std::optional<std::string> settings_file;
  std::optional<std::string> tasks_file;
  std::vector<Source> sources;
  quorvel::cli::RepoOptions repo;
  std::optional<std::string> proxy;  // "none" or an address
  std::optional<std::string> proxy_user;
  std::optional<std::string> storage_proxy;
  std::optional<std::string> export_file;
  std::optional<quorvel::lists::ListFormat> export_format;
  bool redownload = false;
  bool salvage = false;
  bool help = false;
};

struct UsageError {
  std::string message;
};

bool parse_count(const std::string& text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// An option that takes a value, with that value (not empty).
void take_option(const std::string& arg, const std::string& value, Args& args) {
  if (arg == "-d") {
    args.dir = value;
  } else if (arg == "-i") {
    args.sources.push_back({true, value});
  } else if (arg == "--settings") {
    args.settings_file = value;
  } else if (arg == "--tasks") {
    args.tasks_file = value;
  } else if (arg == "--repo") {
    if (args.repo.repo) throw UsageError{"one --repo at a time"};
    args.repo.repo = value;
  } else if (arg == "--revision") {
    args.repo.revision = value;
  } else if (arg == "--layout") {
    if (value == "folder") {
      args.repo.layout = quorvel::hub::Layout::folder;
    } else if (value == "hub-cache") {
      args.repo.layout = quorvel::hub::Layout::hub_cache;
    } else {
      throw UsageError{"option --layout takes folder or hub-cache"};
    }
    args.repo.layout_given = true;
  } else if (arg == "--proxy" || arg == "--storage-proxy") {
    if (!(arg == "--proxy" && value == "none")) {
      if (const std::string problem = quorvel::net::proxy_url_problem(value); !problem.empty()) {
        throw UsageError{"option " + arg + ": " + problem};
      }
    }
    (arg == "--proxy" ? args.proxy : args.storage_proxy) = value;
  } else if (arg == "--proxy-user") {
    args.proxy_user = value;
  } else if (arg == "--export") {
    args.export_file = value;
  } else if (arg == "--format") {
    args.export_format = quorvel::cli::list_format_named(value);
    if (!args.export_format) throw UsageError{"option --format takes plain or aria2"};
  } else if (arg == "--include") {
    args.repo.include.push_back(value);
  } else if (arg == "--exclude") {
    args.repo.exclude.push_back(value);
  } else if (arg == "--connections") {
    std::int64_t n = 0;
    if (!parse_count(value, n) || n < 1 || n > quorvel::AppSettings::MAX_CONNECTIONS) {
      throw UsageError{"option --connections needs a whole number from 1 to " +
                       std::to_string(quorvel::AppSettings::MAX_CONNECTIONS) + ", not " + value};
    }
    args.connections = n;
  } else if (arg == "--limit-per-task") {
    std::int64_t n = 0;
    // KB/s; far past any link, and no product overflows.
    if (!parse_count(value, n) || n > (std::int64_t{1} << 30)) {
      throw UsageError{"option --limit-per-task needs a whole number of KB/s, 0 or more, not " + value};
    }
    args.limit_per_task = n;
  } else {
    std::int64_t n = 0;
    if (!parse_count(value, n)) throw UsageError{"option " + arg + " needs a whole number of 0 or more, not " + value};
    (arg == "-j" ? args.jobs : args.limit) = n;
  }
}

// Options that only make sense together.
void check_combinations(const Args& args) {
  if (args.help) return;
  const bool repo_only = args.repo.revision || !args.repo.include.empty() || !args.repo.exclude.empty() ||
                         args.repo.dry_run || args.repo.layout_given;
  if (repo_only && !args.repo.repo) throw UsageError{"--revision, --include, --exclude, --layout and --dry-run go with --repo"};
  if (args.proxy_user && (!args.proxy || *args.proxy == "none")) {
    throw UsageError{"--proxy-user goes with --proxy URL"};
  }
  if (args.redownload && !args.tasks_file) throw UsageError{"--redownload goes with --tasks"};
  if (args.repo.dry_run && !args.sources.empty()) throw UsageError{"--dry-run lists a repository only, no links"};
  if (args.export_format && !args.export_file) throw UsageError{"--format goes with --export"};
  if (args.export_file && (!args.sources.empty() || args.repo.repo)) {
    throw UsageError{"--export writes out a task list; it takes no links or --repo"};
  }
  if (args.sources.empty() && !args.tasks_file && !args.repo.repo && !args.export_file) {
    throw UsageError{"no links given"};
  }
}

Args parse_args(const std::vector<std::string>& argv) {
  Args args;
  bool options_done = false;
  const std::size_t argc = argv.size();
  for (std::size_t i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      args.sources.push_back({false, arg});
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      args.help = true;
      continue;
    }
    if (arg == "--dry-run") {
      args.repo.dry_run = true;
      continue;
    }
    if (arg == "--redownload") {
      args.redownload = true;
      continue;
    }
    if (arg == "--salvage") {
      args.salvage = true;
      continue;
    }
    // "--name=value" is accepted for the long options, "-j3" for the short ones.
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (arg.size() > 2) {
      inline_value = arg.substr(2);
      arg.resize(2);
    }
    const bool known = arg == "-d" || arg == "-j" || arg == "-i" || arg == "--limit" || arg == "--limit-per-task" ||
                       arg == "--connections" ||
                       arg == "--settings" || arg == "--tasks" || arg == "--repo" || arg == "--revision" ||
                       arg == "--include" || arg == "--exclude" || arg == "--layout" || arg == "--proxy" ||
                       arg == "--proxy-user" || arg == "--storage-proxy" || arg == "--export" || arg == "--format";
    if (!known) throw UsageError{"unknown option " + arg};
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw UsageError{"option " + arg + " needs a value"};
    }
    if (value.empty()) throw UsageError{"option " + arg + " needs a value"};
    take_option(arg, value, args);
  }
  check_combinations(args);
  return args;
}

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Tasks the run waits for. A task paused in the window stays paused: nothing
// here resumes it, so the run does not wait for it.
bool is_active(TaskStatus s) { return s == TaskStatus::waiting || s == TaskStatus::downloading; }

using quorvel::cli::printable;

// Progress of adding a long list, on standard error: redrawn in place on a
// terminal, else a line a second. Nothing for a list that is added at once.
class AddProgress {
 public:
  AddProgress(std::size_t total, bool terminal) : total_(total), terminal_(terminal), start_(seconds_now()) {}
  void step(std::size_t done) {
    if ((done & 255) != 0) return;  // the clock is read every 256 links
    const double now = seconds_now();
    if (now - start_ < 0.2 || now - last_ < (terminal_ ? 0.2 : 1.0)) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, terminal_ ? "\radding links: %zu/%zu" : "adding links: %zu/%zu\n", done, total_);
    std::fflush(stderr);
  }
  void finish(std::size_t added, std::size_t refused) {
    if (!shown_) return;
    std::fprintf(stderr, "%sadded %zu links (%zu not added) in %.1f s\n", terminal_ ? "\r\x1b[K" : "", added, refused,
                 seconds_now() - start_);
  }

 private:
  std::size_t total_;
  bool terminal_;
  double start_;
  double last_ = 0.0;
  bool shown_ = false;
};

const char* damage_words(quorvel::platform::FileDamage damage) {
  using D = quorvel::platform::FileDamage;
  switch (damage) {
    case D::none: break;
    case D::unreadable: return "cannot be read";
    case D::too_large: return "is too large";
    case D::too_deep: return "is nested too deeply";
    case D::nul_byte: return "holds a NUL byte";
    case D::invalid_utf8: return "is not UTF-8 text";
    case D::cut_short: return "is cut short";
    case D::not_json: return "is not JSON";
    case D::wrong_shape: return "is not of the expected shape";
  }
  return "is damaged";
}

// One line on a damaged settings file or task list. Without --salvage the run
// stops there (status 1), before anything is started or written.
bool go_on_after(const quorvel::platform::FileLoadReport& report, const char* what, const std::string& file,
                 bool salvage) {
  if (!report.damaged()) return true;
  std::string line = std::string("quorvel-cli: the ") + what + " " + printable(file) + " " + damage_words(report.damage);
  if (!report.kept_as.empty()) {
    line += "; a copy is kept as " + printable(quorvel::platform::path_to_utf8(report.kept_as));
  } else {
    line += "; no copy could be kept (" + printable(report.keep_error) + "), so it is not written over";
  }
  if (report.skipped > 0) line += "; " + std::to_string(report.skipped) + " entries could not be read";
  line += salvage ? "; going on with what could be read"
                  : "; nothing was started (run again with --salvage to go on with what can be read)";
  std::fprintf(stderr, "%s\n", line.c_str());
  return salvage;
}

// The command line; a status to exit with at once for bad usage and --help.
std::optional<int> read_command_line(int argc, char** argv, Args& args) {
  try {
    args = parse_args(quorvel::cli::utf8_arguments(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "quorvel-cli: %s\n%sTry 'quorvel-cli --help' for more.\n", e.message.c_str(), USAGE_LINE);
    return 2;
  }
  if (args.help) {
    std::fputs(USAGE_LINE, stdout);
    std::fputs(HELP_TEXT, stdout);
    return 0;
  }
  return std::nullopt;
}

// --export: the task list of --tasks, else the desktop program's, written out
// as a list of links. Nothing is started, and the task list is only read.
int export_task_list(const Args& args) {
  DownloadManager::Options options;
  options.tasks_file = args.tasks_file ? quorvel::platform::path_from_utf8(*args.tasks_file) : DownloadManager::TASKS_FILE();
  const std::string tasks_name = args.tasks_file ? *args.tasks_file : quorvel::platform::path_to_utf8(options.tasks_file);
  if (quorvel::platform::file_info(options.tasks_file).kind == quorvel::platform::FileKind::missing) {
    std::fprintf(stderr, "quorvel-cli: there is no task list %s\n", printable(tasks_name).c_str());
    return 1;
  }
  quorvel::AppSettings settings;
  DownloadManager manager(settings, options);
  quorvel::platform::FileLoadReport report;
  manager.load_tasks(report);
  if (!go_on_after(report, "task list", tasks_name, args.salvage)) return 1;
  return quorvel::cli::write_task_links(manager, *args.export_file,
                                        quorvel::cli::export_format(*args.export_file, args.export_format));
}

// The links of the command line and of the -i files, in their order. False
// (after a line on standard error) when a file cannot be read.
bool read_sources(const Args& args, std::vector<quorvel::lists::ListEntry>& links) {
  for (const auto& source : args.sources) {
    if (!source.is_file) {
      links.push_back({source.value});
    } else if (!quorvel::cli::read_link_list(source.value, links)) {
      std::fprintf(stderr, "quorvel-cli: cannot read %s\n%s", source.value.c_str(), USAGE_LINE);
      return false;
    }
  }
  return true;
}

// The settings file with this run's overrides; null when a damaged file stops the run.
std::unique_ptr<quorvel::AppSettings> load_settings(const Args& args) {
  auto settings = args.settings_file
                      ? std::make_unique<quorvel::AppSettings>(quorvel::platform::path_from_utf8(*args.settings_file))
                      : std::make_unique<quorvel::AppSettings>();
  if (!go_on_after(settings->load(), "settings file", quorvel::platform::path_to_utf8(settings->file()), args.salvage)) {
    return nullptr;
  }
  // Overrides for this run only: the settings file is never written.
  if (args.jobs) settings->max_concurrent_tasks = *args.jobs;
  if (args.limit) settings->speed_limit = *args.limit;
  if (args.connections) settings->connections_per_file = *args.connections;
  return settings;
}

// Every transport of this run (the listing's, the manager's) follows this.
void set_proxy(const Args& args) {
  quorvel::net::ProxyConfig proxy;
  if (args.proxy) {
    proxy.mode = *args.proxy == "none" ? quorvel::net::ProxyConfig::Mode::none : quorvel::net::ProxyConfig::Mode::manual;
    if (proxy.mode == quorvel::net::ProxyConfig::Mode::manual) proxy.url = *args.proxy;
    if (args.proxy_user) {
      proxy.user = *args.proxy_user;
      proxy.password = quorvel::platform::environment_variable("QUORVEL_PROXY_PASSWORD");
    }
  }
  if (args.storage_proxy) proxy.storage_url = *args.storage_proxy;
  quorvel::net::default_proxy_source().set(proxy);
}

// The folder new tasks are saved in: -d, the hub's cache, the settings' default
// folder or the current one. Absolute, so that a task file stays valid when the
// next run starts elsewhere.
fs::path save_folder(const Args& args, const quorvel::AppSettings& settings) {
  std::error_code ec;
  const bool hub_cache = args.repo.layout == quorvel::hub::Layout::hub_cache;
  fs::path dir = args.dir ? quorvel::platform::path_from_utf8(*args.dir)
                 : hub_cache ? quorvel::hub::cache_root()
                 : !settings.default_save_dir.empty() ? quorvel::platform::path_from_utf8(settings.default_save_dir)
                                                      : fs::current_path(ec);
  return fs::absolute(dir, ec).lexically_normal();
}

DownloadManager::Options manager_options(const Args& args) {
  std::error_code ec;
  const bool keep_task_file = args.tasks_file.has_value();
  DownloadManager::Options options;
  // Without --tasks nothing is ever saved; the path only keeps the manager away
  // from the desktop program's own "tasks.json".
  options.tasks_file = keep_task_file ? quorvel::platform::path_from_utf8(*args.tasks_file)
                                      : fs::temp_directory_path(ec) / "quorvel-cli-unsaved-tasks.json";
  options.remember_tasks = keep_task_file;
  // The list is saved while it changes, by the manager on its own thread.
  if (keep_task_file) options.save_interval = SAVE_INTERVAL;
  return options;
}

// The task list's lock and the manager's callbacks. False (after a line on
// standard error) when another process uses the task list.
bool connect_manager(DownloadManager& manager, const Args& args, const quorvel::AppSettings& settings,
                     std::atomic<long>& ended) {
  if (args.tasks_file) {
    std::string holder;
    if (!manager.lock_tasks_file(holder)) {
      std::fprintf(stderr, "quorvel-cli: the task list %s is in use by %s; not started\n", args.tasks_file->c_str(),
                   printable(holder).c_str());
      return false;
    }
  }
  // One line per save that failed; the final save's outcome decides the exit status.
  manager.on_save_failed = [](const std::string& reason) {
    std::fprintf(stderr, "quorvel-cli: cannot save the task list: %s\n", printable(reason).c_str());
  };
  manager.add_observer([] { quorvel::cli::wake(); });
  manager.on_task_finished = [&ended] {
    ended.fetch_add(1);
    quorvel::cli::wake();
  };
  // Downloads from the hub's (rewritten) address carry the hub's token, if any.
  manager.set_access_token(quorvel::hub::endpoint_for(settings), quorvel::cli::hub_token());
  return true;
}

// Loads the task list of --tasks and goes on with it. False when its damage stops the run.
bool resume_task_list(DownloadManager& manager, const Args& args) {
  quorvel::cli::set_exit_at_once(true);
  quorvel::platform::FileLoadReport report;
  manager.load_tasks(report);
  quorvel::cli::set_exit_at_once(false);
  if (!go_on_after(report, "task list", *args.tasks_file, args.salvage)) return false;
  // Waiting and failed tasks of an earlier run go on from their partial
  // files; with --redownload failed ones start over. Paused ones stay paused.
  std::size_t paused = 0;
  for (const auto& [task_id, status] : manager.statuses()) {
    if (quorvel::cli::interrupted()) break;
    paused += status == TaskStatus::paused;
    if (status == TaskStatus::failed && args.redownload) {
      manager.redownload_task(task_id);
    } else if (status == TaskStatus::waiting || status == TaskStatus::failed) {
      manager.start_or_queue_task(task_id);
    }
  }
  if (paused > 0) std::fprintf(stderr, "quorvel-cli: %zu paused tasks in the list stay paused\n", paused);
  return true;
}

// A line on a link that was not added; whether that makes the run fail (a
// link already in the list does not).
bool report_refusal(const DownloadManager& manager, const quorvel::AddOutcome& outcome, const std::string& link) {
  switch (outcome.refusal) {
    case quorvel::AddRefusal::none:
      return false;
    case quorvel::AddRefusal::duplicate:
      std::fprintf(stderr, "quorvel-cli: already in the task list, not added again: %s\n", link.c_str());
      return false;
    case quorvel::AddRefusal::same_output: {
      const auto other = manager.snapshot(outcome.other_task_id);
      std::fprintf(stderr, "quorvel-cli: task #%lld already writes %s; not added: %s\n",
                   static_cast<long long>(outcome.other_task_id),
                   other ? printable(other->save_path).c_str() : "the same file", link.c_str());
      return true;
    }
    case quorvel::AddRefusal::invalid_link:
      std::fprintf(stderr, "quorvel-cli: not a valid link (control characters); not added: %s\n",
                   printable(link).c_str());
      return true;
  }
  return true;
}

// Adds the links as tasks. Returns whether any will not be downloaded (another
// task writes their file, or they are not links): that makes the run fail.
bool add_links(DownloadManager& manager, const std::vector<quorvel::lists::ListEntry>& links,
               const std::string& save_dir) {
  bool refused = false;
  AddProgress progress(links.size(), quorvel::cli::is_live_terminal(stderr));
  std::size_t added = 0;
  std::size_t done = 0;
  for (const auto& entry : links) {
    if (quorvel::cli::interrupted()) break;
    const std::optional<quorvel::AddOutcome> added_as = quorvel::cli::add_list_entry(manager, entry, save_dir);
    progress.step(++done);
    if (!added_as) {
      refused = true;
      continue;
    }
    if (added_as->refusal == quorvel::AddRefusal::none) ++added;
    if (report_refusal(manager, *added_as, entry.url)) refused = true;
  }
  progress.finish(added, done - added);
  return refused;
}

// Saves the list once more and ends the process at once: workers are
// abandoned mid-transfer, as when the desktop program closes.
[[noreturn]] void stop_interrupted(DownloadManager& manager, quorvel::cli::Display& display, bool keep_task_file) {
  display.finish();
  std::fprintf(stderr, "quorvel-cli: interrupted; partial files are kept\n");
  std::fflush(nullptr);
  if (keep_task_file) {
    quorvel::cli::set_exit_at_once(true);
    manager.save_tasks(true);
  }
  quorvel::cli::exit_now(130);
}

// Shows the tasks until none is waiting or downloading (an interrupt ends the
// process in here).
void wait_for_tasks(DownloadManager& manager, const std::atomic<long>& ended, bool keep_task_file) {
  quorvel::cli::Display display(stdout, quorvel::cli::is_live_terminal(stdout));
  double last_frame = 0.0;
  for (;;) {
    if (quorvel::cli::interrupted()) stop_interrupted(manager, display, keep_task_file);
    const double scan_start = seconds_now();
    const long ended_before = ended.load();
    long active_count = 0;
    const auto statuses = manager.statuses();
    for (const auto& entry : statuses) active_count += is_active(entry.status);
    const bool active = active_count > 0;
    if (!display.live()) {
      display.report_changes(manager, statuses);
    } else if (const double now = seconds_now(); !active || now - last_frame >= FRAME_MS / 1000.0) {
      display.update(manager.snapshot(), manager.totals());
      last_frame = now;
    }
    if (!active) break;
    // Notifications gather for ten times as long as a look through the list
    // took (a long list takes a while), and at least MIN_REST_MS (small files
    // finish by the hundred a second), so the loop never takes more than about
    // a tenth of a core. Signals still wake it at once.
    const double scan_ms = (seconds_now() - scan_start) * 1000.0;
    const double rest_until = seconds_now() + std::clamp(scan_ms * 10.0, MIN_REST_MS, 500.0) / 1000.0;

    int timeout = 1000;
    if (display.live()) timeout = std::max(1, FRAME_MS - static_cast<int>((seconds_now() - last_frame) * 1000));
    quorvel::cli::wait_for_wake(timeout);
    while (!quorvel::cli::interrupted()) {
      const int wait_ms = static_cast<int>((rest_until - seconds_now()) * 1000.0);
      // Once every task that was active may have ended, the list is looked at
      // at once (at worst one look too many).
      if (wait_ms <= 0 || ended.load() - ended_before >= active_count) break;
      quorvel::cli::wait_for_wake(wait_ms);
    }
  }
  display.finish();
}

// The last save, the checked files and the failures; the exit status.
int finish_run(DownloadManager& manager, bool refused, bool keep_task_file) {
  bool saved = true;
  if (keep_task_file) {
    quorvel::cli::set_exit_at_once(true);
    saved = manager.save_tasks(true);
    quorvel::cli::set_exit_at_once(false);
  }
  int status = refused || !saved ? 1 : 0;
  bool hint_redownload = false;
  for (const auto& row : manager.snapshot()) {
    // Files the server published a SHA-256 for were checked against it.
    if (row.status == TaskStatus::completed && !row.verified_sha256.empty()) {
      std::printf("sha256 OK  %s  %s\n", row.verified_sha256.c_str(), row.save_path.c_str());
    }
    if (row.status != TaskStatus::failed) continue;
    std::fprintf(stderr, "quorvel-cli: failed: %s: %s\n", row.url.c_str(), format_error(row.error).c_str());
    status = 1;
    hint_redownload = true;
  }
  // The window's 重新下载 (which its messages name) is --redownload here.
  if (hint_redownload) {
    std::fprintf(stderr, "quorvel-cli: run the same command again with --tasks FILE to go on from the partial files, "
                         "or add --redownload to start failed tasks over (重新下载)\n");
  }
  std::fflush(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::platform::init_process();

  Args args;
  if (const std::optional<int> status = read_command_line(argc, argv, args)) return *status;
  if (args.export_file) return export_task_list(args);
  std::vector<quorvel::lists::ListEntry> links;
  if (!read_sources(args, links)) return 2;
  const std::unique_ptr<quorvel::AppSettings> settings = load_settings(args);
  if (!settings) return 1;
  set_proxy(args);

  const fs::path dir = save_folder(args, *settings);
  const std::string save_dir = quorvel::platform::path_to_utf8(dir);
  if (args.repo.layout == quorvel::hub::Layout::hub_cache && dir.empty()) {
    std::fprintf(stderr, "quorvel-cli: no folder for the hub's cache: give -d DIR or set HF_HUB_CACHE\n");
    return 2;
  }
  const bool keep_task_file = args.tasks_file.has_value();
  const DownloadManager::Options options = manager_options(args);

  if (!quorvel::cli::init_console()) return 1;

  // A repository is listed before anything is written: a dry run ends here.
  quorvel::cli::RepoJob repo_job;
  if (args.repo.repo) {
    if (const int status = quorvel::cli::list_repository(args.repo, *settings, repo_job); status != 0) return status;
    if (args.repo.dry_run) {
      quorvel::cli::print_files(repo_job, stdout);
      return 0;
    }
  }

  // Tasks that ended, so that the loop's rest ends as soon as the last one has;
  // declared first, as the manager's workers may count until it is gone.
  std::atomic<long> ended{0};
  DownloadManager manager(*settings, options);
  if (args.limit_per_task) manager.set_added_task_speed_limit(*args.limit_per_task * 1024);
  if (!connect_manager(manager, args, *settings, ended)) return 1;
  if (keep_task_file && !resume_task_list(manager, args)) return 1;
  bool refused = add_links(manager, links, save_dir);
  if (args.repo.repo && !quorvel::cli::interrupted() &&
      !quorvel::cli::add_repository(manager, repo_job, save_dir, args.repo.layout)) {
    refused = true;
  }
  std::vector<quorvel::lists::ListEntry>().swap(links);  // a long list's texts now live in the tasks

  wait_for_tasks(manager, ended, keep_task_file);
  return finish_run(manager, refused, keep_task_file);
}
