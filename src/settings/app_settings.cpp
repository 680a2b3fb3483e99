#include <algorithm>
#include "settings/app_settings.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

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

std::string trim(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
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
      window_layout(other.window_layout),
      proxy(other.proxy),
      file_(other.file_) {}

AppSettings& AppSettings::operator=(const AppSettings& other) {
  if (this != &other) {
    default_save_dir = other.default_save_dir;
    url_replacements = other.url_replacements;
    speed_limit = other.speed_limit.load();
    max_concurrent_tasks = other.max_concurrent_tasks.load();
    connections_per_file = other.connections_per_file.load();
    window_layout = other.window_layout;
    proxy = other.proxy;
    file_ = other.file_;
  }
  return *this;
}

std::string AppSettings::apply_replacements(const std::string& url) const {
  std::string result = replace_all(url, "/blob/main/", "/resolve/main/");
  for (const auto& rule : url_replacements) {
    const std::string from = trim(rule.from);
    const std::string to = trim(rule.to);
    if (!from.empty() && !to.empty()) result = replace_all(result, from, to);
  }
  return result;
}

bool AppSettings::save() const {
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
  // Only when set: a file that never changed it keeps its members as they were.
  if (!(proxy == ProxySetting{})) {
    const char* mode = proxy.mode == ProxySetting::Mode::none ? "none"
                       : proxy.mode == ProxySetting::Mode::manual ? "manual"
                                                                  : "system";
    doc["proxy"] = {{"mode", mode}, {"url", proxy.url}, {"storage_url", proxy.storage_url}};
  }
  std::string text;
  try {
    // Invalid UTF-8 typed into a field is replaced rather than failing the save.
    text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return false;
  }
  return platform::replace_file_atomically(file_, text);
}

void AppSettings::load() {
  std::string content;
  if (!platform::read_file(file_, content)) return;
  json doc;
  try {
    doc = json::parse(content);
  } catch (const std::exception&) {
    return;
  }
  if (!doc.is_object()) return;

  if (auto it = doc.find("default_save_dir"); it == doc.end()) {
    default_save_dir.clear();
  } else if (it->is_string()) {
    default_save_dir = it->get<std::string>();
  }
  if (auto it = doc.find("url_replacements"); it != doc.end() && it->is_array()) {
    url_replacements.clear();
    for (const auto& value : *it) url_replacements.push_back(rule_from_json(value));
  }
  while (url_replacements.size() < 3) url_replacements.push_back({});

  std::int64_t number = 0;
  if (auto it = doc.find("speed_limit"); it == doc.end()) {
    speed_limit = 0;
  } else if (read_integer(*it, number)) {
    speed_limit = number;
  }
  if (auto it = doc.find("max_concurrent_tasks"); it == doc.end()) {
    max_concurrent_tasks = 3;
  } else if (read_integer(*it, number)) {
    max_concurrent_tasks = number;
  }
  if (auto it = doc.find("connections_per_file"); it == doc.end()) {
    connections_per_file = DEFAULT_CONNECTIONS;
  } else if (read_integer(*it, number)) {
    connections_per_file = std::clamp<std::int64_t>(number, 1, MAX_CONNECTIONS);
  }
  window_layout = layout_from_json(doc);
  proxy = {};
  if (auto it = doc.find("proxy"); it != doc.end() && it->is_object()) {
    const auto text = [&](const char* key) {
      const auto m = it->find(key);
      return m != it->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    const std::string mode = text("mode");
    proxy.mode = mode == "none" ? ProxySetting::Mode::none
                 : mode == "manual" ? ProxySetting::Mode::manual
                                    : ProxySetting::Mode::system;
    proxy.url = text("url");
    proxy.storage_url = text("storage_url");
  }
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
