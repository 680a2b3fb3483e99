// Text helpers shared by every layer.
#include "base/text.h"

#include <algorithm>

namespace quorvel {
namespace {

// Compares, trims and cleans byte strings without a locale. decode_utf8 is the one judge of UTF-8:
// valid_utf8, make_valid_utf8 and printable_text walk a text by its verdict, and since it reports
// a length of at least 1 their loops move on even over broken bytes. utf8_prefix does not decode
// and relies on its input being valid. The replacement mark takes three bytes, so cleaned text can
// be longer than what came in.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Code points that would let a server move the cursor, clear a terminal, break a
// line of the task file or make the text read differently from what it holds.
bool is_unprintable(char32_t cp) {
  // Tab and newline lie below 0x20 and count too, so printable_text leaves no line breaks.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

}  // namespace

std::string_view trim(std::string_view text, std::string_view space) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // Some character outside `space` exists by now, so the search from the end succeeds as well: "
  // ab " gives first 1, last 2, length 2.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_control_byte(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and pass as below 0x20 without
  // this cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool has_control_character(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control_byte); }

CodePoint decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, smallest = 0x10000;
  } else {
    return {};  // a stray continuation byte or a lead no UTF-8 uses
  }
  // A sequence cut off by the end of the text is refused before the loop could read past it.
  if (at + length > text.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation(text[at + k])) return {};
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
  }
  // The byte patterns alone let some bad values through: E0 80 80 decodes to 0, below the 0x800 a
  // three-byte form must reach, and F4 90 80 80 to 0x110000.
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length, true};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text, i);
    if (!cp.valid) return false;
    i += cp.length;
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text, i);
    if (cp.valid) {
      out.append(text.substr(i, cp.length));
      i += cp.length;
      continue;
    }
    // E2 82 41 becomes one mark and "A" here; printable_text, going byte by byte, gives two marks
    // and "A".
    out += REPLACEMENT;
    // The continuation bytes of this broken sequence go with it.
    for (++i; i < text.size() && is_continuation(text[i]);) ++i;
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text, i);
    if (cp.valid && !is_unprintable(cp.value)) {
      out.append(text.substr(i, cp.length));
    } else {
      out += REPLACEMENT;
    }
    // An unprintable code point is skipped whole for its one mark, an invalid byte alone.
    i += cp.length;
  }
  return out;
}

}  // namespace quorvel
