#pragma once
// The program's own files (settings.json, tasks.json) when they cannot be read
// whole: how they are damaged, what of them can still be read, and a copy of
// the damaged file kept beside it before anything is written over it.
//
// Also the bounds every JSON text from outside is held to before a parser sees
// it (the hub's listings too): a text of a few hundred thousand "[" overflows
// the parser's stack and ends the program.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Whether `text` is nested no deeper than `depth` and holds at most `values`
// JSON values, looked at before the parser builds anything. Strings are
// skipped whole; the text need not be valid JSON.
bool json_within(std::string_view text, int depth, std::size_t values);

// How a file that could not be read whole is damaged.
enum class FileDamage {
  none,
  unreadable,    // there, but it cannot be read (its rights); nothing is kept or written
  too_large,     // above what such a file ever holds
  too_deep,      // nested deeper than such a file ever is
  nul_byte,      // holds a NUL byte
  invalid_utf8,  // not UTF-8 text
  cut_short,     // ends inside a string or with brackets left open
  not_json,      // some other text that is not JSON
  wrong_shape,   // JSON, but not of the file's shape ("tasks" an object, ...)
};

// What loading one of these files found. A missing (or empty) file is no damage:
// it is a first start.
struct FileLoadReport {
  FileDamage damage = FileDamage::none;
  // The damaged file's copy, beside it; empty when none could be made, and the
  // file is then never written (keep_error says why).
  std::filesystem::path kept_as;
  std::string keep_error;
  // Entries (tasks, or settings' members and rules) that could not be read and
  // are left out: they live on in the copy only.
  std::size_t skipped = 0;
  // Entries that were read but are no task (tasks.json only): kept in the file
  // as they are, for a later version or a person to look at.
  std::size_t kept_as_is = 0;

  bool damaged() const { return damage != FileDamage::none; }
};

// What a damaged text is: the first that applies of NUL byte, invalid UTF-8,
// too deep (beyond `depth`), cut short, and not JSON. For a text the parser
// refused.
FileDamage damage_of(std::string_view text, int depth);

// Whether the text holds anything but white space.
bool has_content(std::string_view text);

// The items of a JSON array or object text as far as they go, without parsing
// them: for an object each member's key (its raw text between the quotes) and
// value text, for an array each element's text with an empty key. Tolerant of
// damage: a text cut short gives its last item as far as it goes, and a stray
// byte spoils only the item it stands in. Leading white space is skipped; a
// text that is no array or object gives nothing.
struct JsonItem {
  std::string_view key;
  std::string_view value;
};
std::vector<JsonItem> json_items(std::string_view text);

// Copies `file` to "<name>.damaged-<date>-<time>" beside it, made durable,
// before anything writes over it. A byte-identical copy already there (an
// earlier start that found the same damage) is used instead of a new one.
// False with `error` when no copy could be made.
bool keep_damaged_copy(const std::filesystem::path& file, std::filesystem::path& kept_as, std::string& error);

}  // namespace quorvel::platform
