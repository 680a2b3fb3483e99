#include <algorithm>
#include "settings/app_settings.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/state_file.h"

namespace quorvel {

using json = nlohmann::ordered_json;

namespace {

std::vector<UrlReplacement> default_rules() {
  return {{AppSettings::DEFAULT_HUB, AppSettings::DEFAULT_MIRROR}, {"", ""}, {"", ""}};
}

// A rule that is not an object, lacks a member or holds a non-string keeps empty
// texts where it is broken, so one bad rule never discards the others.
UrlReplacement rule_from_json(const json& value) {
  UrlReplacement rule;
  if (!value.is_object()) return rule;
  if (auto it = value.find("from"); it != value.end() && it->is_string()) rule.from = it->get<std::string>();
  if (auto it = value.find("to"); it != value.end() && it->is_string()) rule.to = it->get<std::string>();
  return rule;
}

// Integers only: a float, a string or a number beyond 64 bits leaves `out` as it was.
bool read_integer(const json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// A pixel count within what any screen can show; anything else is not trusted.
bool read_pixels(const json& obj, const char* key, int& out) {
  const auto it = obj.find(key);
  std::int64_t value = 0;
  if (it == obj.end() || !read_integer(*it, value) || value < -100000 || value > 100000) return false;
  out = static_cast<int>(value);
  return true;
}

// All or nothing: a placement missing a member, or of no size, is dropped.
WindowLayout layout_from_json(const json& doc) {
  WindowLayout layout;
  if (auto it = doc.find("window"); it != doc.end() && it->is_object()) {
    WindowLayout w;
    const bool whole = read_pixels(*it, "x", w.x) && read_pixels(*it, "y", w.y) &&
                       read_pixels(*it, "width", w.width) && read_pixels(*it, "height", w.height) &&
                       w.width > 0 && w.height > 0;
    if (whole) {
      layout = w;
      if (auto m = it->find("maximized"); m != it->end() && m->is_boolean()) layout.maximized = m->get<bool>();
    }
  }
  if (auto it = doc.find("column_widths"); it != doc.end() && it->is_array()) {
    std::vector<int> widths;
    for (const auto& value : *it) {
      std::int64_t w = 0;
      if (!read_integer(value, w) || w <= 0 || w > 100000) {
        widths.clear();
        break;
      }
      widths.push_back(static_cast<int>(w));
    }
    layout.column_widths = std::move(widths);
  }
  if (auto it = doc.find("details"); it != doc.end() && it->is_object()) {
    int height = 0;
    const auto shown = it->find("shown");
    if (shown != it->end() && shown->is_boolean() && read_pixels(*it, "height", height) && height >= 0) {
      layout.details_shown = shown->get<bool>();
      layout.details_height = height;
    }
  }
  return layout;
}

// The members of a settings text that does not parse whole, each as far as it
// can be read: a member whose value is damaged keeps the elements (or members)
// of it that are whole; what cannot be read is counted in `skipped`.
json salvage_settings(std::string_view content, std::size_t& skipped) {
  const auto parse = [](std::string_view text, json& out) {
    // The parser would take a NUL byte for the end of the text.
    if (text.find('\0') != std::string_view::npos ||
        !platform::json_within(text, AppSettings::MAX_DEPTH, static_cast<std::size_t>(-1))) {
      return false;
    }
    try {
      out = json::parse(text);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  json doc = json::object();
  for (const auto& member : platform::json_items(content)) {
    json key;
    if (!parse("\"" + std::string(member.key) + "\"", key) || !key.is_string()) {
      ++skipped;
      continue;
    }
    json value;
    if (parse(member.value, value)) {
      doc[key.get<std::string>()] = std::move(value);
      continue;
    }
    const bool array = member.value.starts_with('[');
    if (!array && !member.value.starts_with('{')) {
      ++skipped;
      continue;
    }
    json whole = array ? json::array() : json::object();
    for (const auto& item : platform::json_items(member.value)) {
      json inner;
      json inner_key;
      if (!parse(item.value, inner) || (!array && (!parse("\"" + std::string(item.key) + "\"", inner_key) ||
                                                   !inner_key.is_string()))) {
        ++skipped;
        continue;
      }
      if (array) {
        whole.push_back(std::move(inner));
      } else {
        whole[inner_key.get<std::string>()] = std::move(inner);
      }
    }
    // Nothing of it whole: the member is left out, and the field keeps what it
    // holds (the default rules rather than none).
    if (!whole.empty()) doc[key.get<std::string>()] = std::move(whole);
  }
  return doc;
}

// A time of day stored as "HH:MM" under `key` of `obj`.
bool clock_member(const json& obj, const char* key, int& minute) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() && parse_clock(it->get<std::string>(), minute);
}

// 计划, from "speed_schedule" and "download_window". Each window that cannot be
// read whole is left out; a download window that cannot be read restricts
// nothing.
Schedule schedule_from_json(const json& doc) {
  Schedule schedule;
  if (auto it = doc.find("speed_schedule"); it != doc.end() && it->is_array()) {
    for (const auto& w : *it) {
      LimitWindow window;
      if (!w.is_object() || !clock_member(w, "start", window.start) || !clock_member(w, "end", window.end)) continue;
      const auto limit = w.find("limit");
      if (limit == w.end() || !read_integer(*limit, window.limit_kb) || window.limit_kb < 0) continue;
      if (valid_time_window(window.start, window.end)) schedule.limits.push_back(window);
    }
  }
  if (auto it = doc.find("download_window"); it != doc.end() && it->is_object()) {
    DownloadWindow d;
    const auto enabled = it->find("enabled");
    if (enabled != it->end() && enabled->is_boolean() && clock_member(*it, "start", d.start) &&
        clock_member(*it, "stop", d.stop)) {
      d.enabled = enabled->get<bool>();
      schedule.downloads = d;
    }
  }
  return schedule;
}

// Only what is set: a file that never had a schedule keeps its members.
void schedule_to_json(const Schedule& schedule, json& doc) {
  if (!schedule.limits.empty()) {
    json windows = json::array();
    for (const auto& w : schedule.limits) {
      windows.push_back({{"start", format_clock(w.start)}, {"end", format_clock(w.end)}, {"limit", w.limit_kb}});
    }
    doc["speed_schedule"] = std::move(windows);
  }
  const DownloadWindow& d = schedule.downloads;
  if (!(d == DownloadWindow{})) {
    doc["download_window"] = {{"enabled", d.enabled}, {"start", format_clock(d.start)}, {"stop", format_clock(d.stop)}};
  }
}

// The settings a parsed file gives; members it lacks take their defaults, and
// values of the wrong type leave the field as it was.
void apply_settings(AppSettings& s, const json& doc) {
  if (auto it = doc.find("default_save_dir"); it == doc.end()) {
    s.default_save_dir.clear();
  } else if (it->is_string()) {
    s.default_save_dir = it->get<std::string>();
  }
  if (auto it = doc.find("url_replacements"); it != doc.end() && it->is_array()) {
    s.url_replacements.clear();
    for (const auto& value : *it) s.url_replacements.push_back(rule_from_json(value));
  }
  while (s.url_replacements.size() < 3) s.url_replacements.push_back({});

  std::int64_t number = 0;
  if (auto it = doc.find("speed_limit"); it == doc.end()) {
    s.speed_limit = 0;
  } else if (read_integer(*it, number)) {
    s.speed_limit = number;
  }
  if (auto it = doc.find("max_concurrent_tasks"); it == doc.end()) {
    s.max_concurrent_tasks = 3;
  } else if (read_integer(*it, number)) {
    s.max_concurrent_tasks = number;
  }
  if (auto it = doc.find("connections_per_file"); it == doc.end()) {
    s.connections_per_file = AppSettings::DEFAULT_CONNECTIONS;
  } else if (read_integer(*it, number)) {
    s.connections_per_file = std::clamp<std::int64_t>(number, 1, AppSettings::MAX_CONNECTIONS);
  }
  if (auto it = doc.find("resume_unfinished_on_start"); it == doc.end()) {
    s.resume_unfinished_on_start = false;
  } else if (it->is_boolean()) {
    s.resume_unfinished_on_start = it->get<bool>();
  }
  s.window_layout = layout_from_json(doc);
  s.proxy = {};
  if (auto it = doc.find("proxy"); it != doc.end() && it->is_object()) {
    const auto text = [&](const char* key) {
      const auto m = it->find(key);
      return m != it->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    const std::string mode = text("mode");
    s.proxy.mode = mode == "none" ? ProxySetting::Mode::none
                 : mode == "manual" ? ProxySetting::Mode::manual
                                    : ProxySetting::Mode::system;
    s.proxy.url = text("url");
    s.proxy.storage_url = text("storage_url");
  }
  if (auto it = doc.find("watch_clipboard"); it == doc.end()) {
    s.watch_clipboard = false;
  } else if (it->is_boolean()) {
    s.watch_clipboard = it->get<bool>();
  }
  s.schedule = schedule_from_json(doc);
}

}  // namespace

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::filesystem::path AppSettings::SETTINGS_FILE() { return platform::data_dir() / "settings.json"; }

AppSettings::AppSettings() : AppSettings(SETTINGS_FILE()) {}

AppSettings::AppSettings(std::filesystem::path file)
    : url_replacements(default_rules()), file_(std::move(file)) {}

AppSettings::AppSettings(const AppSettings& other)
    : default_save_dir(other.default_save_dir),
      url_replacements(other.url_replacements),
      speed_limit(other.speed_limit.load()),
      max_concurrent_tasks(other.max_concurrent_tasks.load()),
      connections_per_file(other.connections_per_file.load()),
      resume_unfinished_on_start(other.resume_unfinished_on_start),
      window_layout(other.window_layout),
      proxy(other.proxy),
      watch_clipboard(other.watch_clipboard),
      schedule(other.schedule),
      file_(other.file_),
      hold_(other.hold_) {}

AppSettings& AppSettings::operator=(const AppSettings& other) {
  if (this != &other) {
    default_save_dir = other.default_save_dir;
    url_replacements = other.url_replacements;
    speed_limit = other.speed_limit.load();
    max_concurrent_tasks = other.max_concurrent_tasks.load();
    connections_per_file = other.connections_per_file.load();
    resume_unfinished_on_start = other.resume_unfinished_on_start;
    window_layout = other.window_layout;
    proxy = other.proxy;
    watch_clipboard = other.watch_clipboard;
    schedule = other.schedule;
    file_ = other.file_;
    hold_ = other.hold_;
  }
  return *this;
}

std::string AppSettings::apply_replacements(const std::string& url) const {
  std::string result = replace_all(url, "/blob/main/", "/resolve/main/");
  for (const auto& rule : url_replacements) {
    const std::string from(trim(rule.from, ASCII_SPACE));
    const std::string to(trim(rule.to, ASCII_SPACE));
    if (!from.empty() && !to.empty()) result = replace_all(result, from, to);
  }
  return result;
}

bool AppSettings::save() const {
  // A damaged file that could not be kept aside is never written over.
  if (hold_) return false;
  json doc = json::object();
  doc["default_save_dir"] = default_save_dir;
  json rules = json::array();
  for (const auto& rule : url_replacements) {
    json r = json::object();
    r["from"] = rule.from;
    r["to"] = rule.to;
    rules.push_back(std::move(r));
  }
  doc["url_replacements"] = std::move(rules);
  doc["speed_limit"] = speed_limit.load();
  doc["max_concurrent_tasks"] = max_concurrent_tasks.load();
  doc["connections_per_file"] = connections_per_file.load();
  // Only once the desktop program has placed its window, so a file that never
  // saw a window keeps exactly the five members.
  if (window_layout.width > 0 && window_layout.height > 0) {
    doc["window"] = {{"x", window_layout.x},
                     {"y", window_layout.y},
                     {"width", window_layout.width},
                     {"height", window_layout.height},
                     {"maximized", window_layout.maximized}};
  }
  if (!window_layout.column_widths.empty()) doc["column_widths"] = window_layout.column_widths;
  if (window_layout.details_shown || window_layout.details_height > 0) {
    doc["details"] = {{"shown", window_layout.details_shown}, {"height", window_layout.details_height}};
  }
  // Only when set: a file that never changed them keeps its members as they were.
  if (resume_unfinished_on_start) doc["resume_unfinished_on_start"] = true;
  if (!(proxy == ProxySetting{})) {
    const char* mode = proxy.mode == ProxySetting::Mode::none ? "none"
                       : proxy.mode == ProxySetting::Mode::manual ? "manual"
                                                                  : "system";
    doc["proxy"] = {{"mode", mode}, {"url", proxy.url}, {"storage_url", proxy.storage_url}};
  }
  if (watch_clipboard) doc["watch_clipboard"] = true;
  schedule_to_json(schedule, doc);
  std::string text;
  try {
    // Invalid UTF-8 typed into a field is replaced rather than failing the save.
    text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  return platform::replace_file_atomically(file_, text);
}

platform::FileLoadReport AppSettings::load() {
  platform::FileLoadReport report;
  hold_ = false;
  // Missing (or empty, below): a first start.
  const platform::FileInfo info = platform::file_info(file_);
  if (info.kind == platform::FileKind::missing) return report;
  std::string content;
  if (info.size > MAX_FILE_SIZE) {
    report.damage = platform::FileDamage::too_large;
  } else if (!platform::read_file(file_, content)) {
    // There, but not for us to read (its rights): not ours to replace either.
    if (info.kind == platform::FileKind::regular) {
      report.damage = platform::FileDamage::unreadable;
      report.keep_error = "cannot read " + platform::path_to_utf8(file_);
      hold_ = true;
    }
    return report;
  } else if (!platform::has_content(content)) {
    return report;
  }
  json doc;
  if (!report.damaged()) {
    // Bounded before the parser sees it: deep nesting overflows its stack.
    bool parsed = false;
    // Nor would the parser see a NUL byte: it takes one for the end of the text.
    if (content.find('\0') == std::string::npos &&
        platform::json_within(content, MAX_DEPTH, static_cast<std::size_t>(-1))) {
      try {
        doc = json::parse(content);
        parsed = true;
      } catch (const std::exception&) {
      }
    }
    report.damage = !parsed            ? platform::damage_of(content, MAX_DEPTH)
                    : doc.is_object() ? platform::FileDamage::none
                                      : platform::FileDamage::wrong_shape;
  }
  if (report.damaged()) {
    // Kept beside it before the next save can write over it; a file that
    // cannot be kept is never written.
    if (!platform::keep_damaged_copy(file_, report.kept_as, report.keep_error)) hold_ = true;
    if (report.damage == platform::FileDamage::wrong_shape || report.damage == platform::FileDamage::too_large) {
      report.skipped = 1;
      return report;
    }
    doc = salvage_settings(content, report.skipped);
  }
  apply_settings(*this, doc);
  return report;
}

net::ProxyConfig AppSettings::proxy_config(const std::string& user, const std::string& password) const {
  using Mode = net::ProxyConfig::Mode;
  net::ProxyConfig config;
  switch (proxy.mode) {
    case ProxySetting::Mode::system:
      config.mode = Mode::system;
      break;
    case ProxySetting::Mode::none:
      config.mode = Mode::none;
      break;
    case ProxySetting::Mode::manual:
      config.mode = Mode::manual;
      if (net::proxy_url_problem(proxy.url).empty()) {
        config.url = proxy.url;
        config.user = user;
        config.password = password;
      }
      if (net::proxy_url_problem(proxy.storage_url).empty()) config.storage_url = proxy.storage_url;
      break;
  }
  return config;
}

}  // namespace quorvel
