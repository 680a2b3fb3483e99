#include "platform/state_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "platform/platform.h"

namespace quorvel::platform {

bool json_within(std::string_view text, int depth, std::size_t values) {
  int level = 0;
  std::size_t count = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++level > depth) return false;
        [[fallthrough]];
      case ',':
        // Every value but the first of a container follows a comma, and every
        // container counts: twice this bounds the values.
        if (++count > values / 2) return false;
        break;
      case ']':
      case '}': --level; break;
      default: break;
    }
  }
  return true;
}

bool has_content(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

namespace {

// Whether the text ends inside a string or with a bracket still open.
bool open_at_end(std::string_view text) {
  long level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++level;
    if (c == ']' || c == '}') --level;
  }
  return in_string || level > 0;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

// Where the value starting at `at` ends: at the first ',' or closing bracket
// outside strings and nested brackets, or at the end of the text.
std::size_t value_end(std::string_view text, std::size_t at) {
  long level = 0;
  bool in_string = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': ++level; break;
      case ']':
      case '}':
        if (level == 0) return at;
        --level;
        break;
      case ',':
        if (level == 0) return at;
        break;
      default: break;
    }
  }
  return std::min(at, text.size());
}


}  // namespace

FileDamage damage_of(std::string_view text, int depth) {
  if (text.find('\0') != std::string_view::npos) return FileDamage::nul_byte;
  if (!valid_utf8(text)) return FileDamage::invalid_utf8;
  if (!json_within(text, depth, static_cast<std::size_t>(-1))) return FileDamage::too_deep;
  if (open_at_end(text)) return FileDamage::cut_short;
  return FileDamage::not_json;
}

std::vector<JsonItem> json_items(std::string_view text) {
  std::vector<JsonItem> items;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || (text[at] != '[' && text[at] != '{')) return items;
  const bool object = text[at] == '{';
  ++at;
  while (at < text.size()) {
    at = skip_space(text, at);
    if (at >= text.size() || text[at] == ']' || text[at] == '}') break;
    if (text[at] == ',') {  // an empty item (",,"): nothing in it
      ++at;
      continue;
    }
    JsonItem item;
    if (object) {
      // The key: a string up to its closing quote, then the colon.
      if (text[at] == '"') {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        item.key = text.substr(at + 1, std::min(end, text.size()) - at - 1);
        at = skip_space(text, std::min(end + 1, text.size()));
        if (at < text.size() && text[at] == ':') ++at;
      }
    }
    const std::size_t end = value_end(text, at);
    item.value = trim(text.substr(at, end - at), JSON_SPACE);
    items.push_back(item);
    at = end;
    if (at < text.size() && text[at] == ',') ++at;
    else break;  // the closing bracket, or the end of a text cut short
  }
  return items;
}

namespace {

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  // Windows' C runtime keeps this per thread.
  if (const std::tm* local = std::localtime(&now)) parts = *local;
#else
  localtime_r(&now, &parts);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &parts);
  return buf;
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 65536> ba{};
  std::array<char, 65536> bb{};
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    const auto na = fa.gcount();
    if (na != fb.gcount() || std::string_view(ba.data(), na) != std::string_view(bb.data(), na)) return false;
    if (na == 0 || !fa || !fb) return !fa.bad() && !fb.bad() && fa.eof() == fb.eof();
  }
}

// Writes a copy of `from` at `to`, a new name, and flushes it to the device.
bool copy_new(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    error = "cannot read " + path_to_utf8(from);
    return false;
  }
  OutputFile out;
  // A new name only: nothing already there is ever written over.
  if (!out.open(to, OutputFile::Mode::create_new, error)) return false;
  std::array<char, 65536> buf{};
  bool ok = true;
  while (ok && in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) ok = out.write(buf.data(), static_cast<std::size_t>(in.gcount()), error);
  }
  if (ok && in.bad()) {
    error = "cannot read " + path_to_utf8(from);
    ok = false;
  }
  ok = ok && out.sync(error) && out.close(error);
  if (!ok) {
    std::string ignored;
    out.close(ignored);
    remove_file(to);
  }
  return ok;
}

}  // namespace

bool keep_damaged_copy(const std::filesystem::path& file, std::filesystem::path& kept_as, std::string& error) {
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const std::string prefix = path_to_utf8(file.filename()) + ".damaged-";
  const FileInfo info = file_info(file);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& candidate = it->path();
    if (!path_to_utf8(candidate.filename()).starts_with(prefix)) continue;
    const FileInfo other = file_info(candidate);
    if (other.kind == FileKind::regular && other.size == info.size && same_bytes(file, candidate)) {
      kept_as = candidate;
      return true;
    }
  }
  const std::string stamp = local_time_stamp();
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path target = folder / path_from_utf8(prefix + stamp + (n > 1 ? "-" + std::to_string(n) : ""));
    if (file_info(target).kind != FileKind::missing) continue;
    if (!copy_new(file, target, error)) return false;
    // The name too, before the original is ever written over.
    if (!flush_files({}, {folder}, error)) return false;
    kept_as = std::move(target);
    return true;
  }
  error = "no free name for a copy beside " + path_to_utf8(file);
  return false;
}

}  // namespace quorvel::platform
