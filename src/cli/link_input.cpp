/*
 * Reads lists of links and hands their entries to the download manager one at a time.
 * read_link_list() only collects parsed entries; add_list_entry() later reports a refused one or
 * picks its folder and adds it. Text taken from a list goes through printable() before it is shown
 * in these messages.
 */
#include "cli/link_input.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/text.h"
#include "platform/platform.h"

namespace quorvel::cli {

std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (is_control_byte(c)) {
      char buf[8];
      // The cast stops a negative char from being widened to a value like FFFFFF9B; an escape byte
      // comes out as the four characters \x1B.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

const char* problem_text(lists::EntryProblem problem) {
  switch (problem) {
    case lists::EntryProblem::none: break;
    case lists::EntryProblem::out_control_character: return "out= holds control characters";
    case lists::EntryProblem::out_leaves_folder: return "out= leads out of the folder";
    case lists::EntryProblem::out_not_a_name: return "out= names no file";
  }
  return "";
}

}  // namespace

bool read_link_list(const std::string& name, std::vector<lists::ListEntry>& entries) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (name != "-") {
    // Binary mode keeps Windows from translating line ends or stopping at a Ctrl-Z byte.
    file.open(platform::path_from_utf8(name), std::ios::binary);
    if (!file) return false;
    in = &file;
  }
  const std::string text{std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
  if (in->bad()) return false;
  auto read = lists::parse_link_list(text);
  // Appends, so entries from several sources stay in the order they were read.
  entries.insert(entries.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

std::optional<AddOutcome> add_list_entry(DownloadManager& manager, const lists::ListEntry& entry,
                                         const std::string& save_dir) {
  // Checked before a folder is chosen, so a refused entry never reaches the manager.
  if (entry.problem != lists::EntryProblem::none) {
    std::fprintf(stderr, "quorvel-cli: line %zu: %s; not added: %s\n", entry.line, problem_text(entry.problem),
                 printable(entry.url).c_str());
    return std::nullopt;
  }
  bool own = false;
  const std::string folder = lists::entry_folder(entry, save_dir, own);
  // An entry without dir= uses `save_dir` silently; only a folder that was asked for and not used
  // is worth a message.
  if (!entry.dir.empty() && !own) {
    std::fprintf(stderr, "quorvel-cli: line %zu: dir=%s is not an absolute folder that can be written; saving in %s\n",
                 entry.line, printable(entry.dir).c_str(), save_dir.c_str());
  }
  return manager.add_named_task(entry.url, folder, entry.out);
}

}  // namespace quorvel::cli
