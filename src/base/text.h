#pragma once
// Text helpers every layer shares: white space, ASCII case, control
// characters and UTF-8. Bytes in, bytes out; no locale is consulted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// White space as a text field or a list of links holds it.
inline constexpr std::string_view ASCII_SPACE = " \t\r\n\f\v";
// HTTP's optional white space around header values.
inline constexpr std::string_view HTTP_SPACE = " \t";
// JSON's white space.
inline constexpr std::string_view JSON_SPACE = " \t\r\n";

// `text` without the characters of `space` (one of the sets above) at either end.
std::string_view trim(std::string_view text, std::string_view space);

// ASCII letters in lower case; every other byte as it is.
char lower(char c);
std::string lower(std::string_view text);
// Whether two texts are equal without regard to ASCII case (header names,
// schemes, tokens); other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// A raw control byte: below 0x20, or 0x7F.
bool is_control_byte(char c);
// Whether `text` holds one.
bool has_control_character(std::string_view text);

// One code point read from UTF-8 text.
struct CodePoint {
  char32_t value = 0;      // valid only
  std::size_t length = 1;  // bytes taken when valid; 1 when not
  bool valid = false;
};
// The code point starting at `text[at]` (at < size): a shortest-form sequence
// of 1 to 4 bytes naming a scalar value (no surrogates, nothing past U+10FFFF).
// Anything else is invalid, one byte long, so that what follows is read afresh.
CodePoint decode_utf8(std::string_view text, std::size_t at);

// Whether the whole text is UTF-8 (decode_utf8 finds nothing invalid).
bool valid_utf8(std::string_view text);
// UTF-8 with each broken sequence (a byte that starts none, with the
// continuation bytes after it) replaced by one U+FFFD.
std::string make_valid_utf8(std::string_view text);
// The first `count` code points of UTF-8 text, never cutting one in two.
std::string utf8_prefix(std::string_view text, std::size_t count);
// Text fit to show or store when it came from outside (a server, a file):
// invalid UTF-8 (each byte of it), control characters (C0, DEL, C1) and the
// invisible ones that reorder or break lines (bidirectional overrides and
// isolates, line and paragraph separators) each become U+FFFD.
std::string printable_text(std::string_view text);

}  // namespace quorvel
