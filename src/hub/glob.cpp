#include "hub/glob.h"

#include <cstdint>

#include "base/text.h"

namespace quorvel {
namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// itself, so any input can be matched.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text, i);
    // A lone byte, never equal to a real character.
    out.push_back(cp.valid ? cp.value : 0xDC00 + static_cast<unsigned char>(text[i]));
    i += cp.length;
  }
  return out;
}

// A "[...]" set starting at p[at]. Returns the index after its "]", or
// npos when the set is not closed (then "[" is an ordinary character).
std::size_t match_set(const std::u32string& p, std::size_t at, char32_t c, bool& matched) {
  std::size_t i = at + 1;
  bool negate = false;
  if (i < p.size() && p[i] == U'!') {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  for (; i < p.size(); first = false) {
    // A "]" right after "[" or "[!" belongs to the set.
    if (p[i] == U']' && !first) {
      matched = found != negate;
      return i + 1;
    }
    if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
      if (p[i] <= c && c <= p[i + 2]) found = true;
      i += 3;
    } else {
      if (p[i] == c) found = true;
      ++i;
    }
  }
  return std::u32string::npos;
}

bool match(const std::u32string& p, const std::u32string& s) {
  std::size_t pi = 0, si = 0;
  // Where to go on after the last "*": the pattern just past it, and the
  // text position it is currently taken to reach.
  std::size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      if (p[pi] == U'*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (p[pi] == U'?') {
        ++pi, ++si;
        continue;
      }
      if (p[pi] == U'[') {
        bool matched = false;
        const std::size_t next = match_set(p, pi, s[si], matched);
        if (next != std::u32string::npos) {
          if (matched) {
            pi = next, ++si;
            continue;
          }
        } else if (s[si] == U'[') {
          ++pi, ++si;
          continue;
        }
      } else if (p[pi] == s[si]) {
        ++pi, ++si;
        continue;
      }
    }
    // A mismatch: let the last "*" take one more character, if there is one.
    if (star_p == std::u32string::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  std::string full(pattern);
  if (!full.empty() && full.back() == '/') full += '*';
  return match(code_points(full), code_points(path));
}

bool FileFilter::accepts(std::string_view path) const {
  bool taken = include.empty();
  for (const auto& pattern : include) {
    if (glob_match(pattern, path)) {
      taken = true;
      break;
    }
  }
  if (!taken) return false;
  for (const auto& pattern : exclude) {
    if (glob_match(pattern, path)) return false;
  }
  return true;
}

}  // namespace quorvel
