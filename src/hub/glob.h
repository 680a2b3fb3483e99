#pragma once
// Include and exclude patterns for the files of a repository, with the rules of
// the hub's own tool: the pattern matches the whole path, case-sensitively;
// "*" matches any run of characters, "/" included ("data/*.json" takes
// "data/a/b.json"); "?" matches one character; "[abc]", "[a-z]" and "[!abc]"
// match one character of (or not of) a set; any other character, "\" included,
// matches itself. A pattern ending in "/" takes everything below that folder.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Whether `path` (UTF-8) matches `pattern` (UTF-8). Characters are code points.
bool glob_match(std::string_view pattern, std::string_view path);

struct FileFilter {
  std::vector<std::string> include;  // empty: every file
  std::vector<std::string> exclude;

  // A file is taken when it matches some include pattern (or there are none)
  // and no exclude pattern.
  bool accepts(std::string_view path) const;
};

}  // namespace quorvel
