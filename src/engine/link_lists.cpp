/*
 * Turns the text of a link list into entries and entries back into text, and picks the folder an
 * entry is saved in. Parsing goes line by line: a link line appends an entry, and the option lines
 * after it change that last entry, so their order matters. An unusable out= does not stop the
 * parse but is recorded in its entry's problem. Choosing the folder is a separate step, and the
 * only one here that looks at the disk.
 */
#include "engine/link_lists.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/platform.h"

namespace quorvel::lists {

namespace {

bool is_option_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// out= as one name: its last part, whichever separator the list was written
// with. A ".." anywhere is refused rather than cut away: such a list means to
// write outside its folder.
void take_out(ListEntry& entry, std::string_view value) {
  // Both fields start afresh, so with several out= lines the last one decides, even after a
  // refused one.
  entry.out.clear();
  entry.problem = EntryProblem::none;
  if (value.empty()) return;
  if (has_control_character(value)) {
    entry.problem = EntryProblem::out_control_character;
    return;
  }
  std::string_view last;
  // Every part is checked, not just the last: "a/b\c.bin" gives "c.bin", while "a/../c.bin" is
  // refused at its second part.
  for (std::size_t start = 0;;) {
    const auto sep = value.find_first_of("/\\", start);
    const std::string_view part = value.substr(start, sep == std::string_view::npos ? value.npos : sep - start);
    if (trim(part, ASCII_SPACE) == "..") {
      entry.problem = EntryProblem::out_leaves_folder;
      return;
    }
    last = part;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // "sub/" arrives here with an empty last part, since the text after the final separator counts
  // as a part too.
  if (last.empty() || last == ".") {
    entry.problem = EntryProblem::out_not_a_name;
    return;
  }
  entry.out = std::string(last);
}

// Only `text` is folded, and only A to Z, so `suffix` must be given in lower case.
bool ends_with_folded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<ListEntry> parse_link_list(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<ListEntry> entries;
  // Options belong to the last link; an option line before any link has none.
  bool have_link = false;
  // Counts blank, comment and option lines too, so that an entry's line matches the list as an
  // editor shows it.
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view content = trim(line, ASCII_SPACE);
    if (content.empty() || content.front() == '#') continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented) {
      const auto eq = content.find('=');
      if (eq != std::string_view::npos && is_option_name(content.substr(0, eq))) {
        // Without a link there is no entry, and back() on an empty vector is undefined.
        if (!have_link) continue;
        const std::string_view name = content.substr(0, eq);
        const std::string_view value = trim(content.substr(eq + 1), ASCII_SPACE);
        if (name == "dir") {
          entries.back().dir = std::string(value);
        } else if (name == "out") {
          take_out(entries.back(), value);
        }
        continue;
      }
    }
    // Mirrors of the same file follow the first link after tabs.
    ListEntry entry;
    entry.url = std::string(trim(content.substr(0, content.find('\t')), ASCII_SPACE));
    entry.line = number;
    entries.push_back(std::move(entry));
    have_link = true;
  }
  return entries;
}

std::string write_link_list(const std::vector<ListEntry>& entries, ListFormat format) {
  const auto one_line = [](const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; };
  std::string text;
  for (const ListEntry& entry : entries) {
    text += entry.url;
    text += '\n';
    if (format != ListFormat::aria2) continue;
    // The leading space makes parse_link_list() read this as an option; at the line's start it
    // would be taken for a link.
    if (!entry.dir.empty() && one_line(entry.dir)) text += " dir=" + entry.dir + '\n';
    if (!entry.out.empty() && one_line(entry.out)) text += " out=" + entry.out + '\n';
  }
  return text;
}

ListFormat format_for_file_name(std::string_view name) {
  for (const std::string_view suffix : {".aria2", ".aria2.txt", ".aria2c"}) {
    if (ends_with_folded(name, suffix)) return ListFormat::aria2;
  }
  return ListFormat::plain;
}

std::string entry_folder(const ListEntry& entry, const std::string& fallback, bool& used_own) {
  used_own = false;
  if (entry.dir.empty() || has_control_character(entry.dir)) return fallback;
  const std::filesystem::path dir = platform::path_from_utf8(entry.dir).lexically_normal();
  if (!dir.is_absolute()) return fallback;
  // The worker makes missing folders: the nearest one that exists decides.
  std::error_code error;
  std::filesystem::path existing = dir;
  while (!std::filesystem::exists(existing, error)) {
    // A root has no relative path and is its own parent, so without this check a missing root
    // would loop forever.
    if (error || !existing.has_relative_path()) return fallback;
    existing = existing.parent_path();
  }
  if (!platform::is_writable_dir(existing)) return fallback;
  used_own = true;
  std::string folder = platform::path_to_utf8(dir);
  // "/a/b/" and "/a/b" are one folder, as typed into a folder field.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') &&
         platform::path_from_utf8(folder).has_relative_path()) {
    folder.pop_back();
  }
  return folder;
}

}  // namespace quorvel::lists
