#pragma once
// Lists of links to and from other tools: plain text, one link a line, and
// aria2's input file, where a link line may be followed by indented option
// lines (" dir=<folder>", " out=<file name>"). Both front ends read lists
// through parse_link_list() and hand each entry to the manager with the folder
// entry_folder() chooses and the name in `out`.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::lists {

enum class ListFormat {
  plain,  // one link a line
  aria2,  // a link line, then " dir=" and " out=" lines
};

// Why an entry of a list is not added.
enum class EntryProblem {
  none,
  out_control_character,  // out= holds a control character
  out_leaves_folder,      // out= holds a ".." part: it would leave the folder
  out_not_a_name,         // out= ends in a separator, or is "." (no file name in it)
};

struct ListEntry {
  std::string url{};      // the line's first link (aria2 puts mirrors after a tab)
  std::string dir{};      // dir= as written, trimmed; empty: none
  std::string out{};      // out= as one file name (its last part); empty: none
  std::size_t line = 0;   // where the link stands, from 1; 0 for entries not read from text
  EntryProblem problem = EntryProblem::none;
};

// The entries of a list in either format, in order. Blank lines and lines
// starting with "#" are skipped; an indented "name=value" line after a link is
// one of its options (dir= and out= are taken, others ignored; before any link
// it is ignored); any other line is a link. Line ends may be "\n" or "\r\n", and
// a UTF-8 byte order mark at the start is skipped. Links are kept as written,
// control characters included: adding refuses those as it refuses typed ones.
std::vector<ListEntry> parse_link_list(std::string_view text);

// The list as text in `format`: one line per entry for plain; for aria2 each
// link followed by " dir=" and " out=" lines for the fields that are set (a
// value holding a line break is left out, as it would break the list).
std::string write_link_list(const std::vector<ListEntry>& entries, ListFormat format);

// aria2's input file for names ending ".aria2", ".aria2.txt" or ".aria2c"
// (any letter case), plain text otherwise.
ListFormat format_for_file_name(std::string_view name);

// The folder an entry is saved in: its dir= when that is an absolute path the
// user may write in (an existing folder, or one that can be made inside the
// nearest existing one), in its normal form; else `fallback`. `used_own` tells
// whether dir= was taken; it is false too when the entry has none.
std::string entry_folder(const ListEntry& entry, const std::string& fallback, bool& used_own);

}  // namespace quorvel::lists
