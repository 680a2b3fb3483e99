#pragma once
// Internal to the engine, not for front ends; no header is installed.
// Percent-encoding in links (RFC 3986), shared by file names and hub references.

#ifndef QUORVEL_INTERNAL
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif

#include <string>
#include <string_view>

namespace quorvel {

// The value of one hexadecimal digit, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns every "%XY" into its byte; a "%" without two hex digits stays as it is.
// The result is bytes: it may not be valid UTF-8.
inline std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

}  // namespace quorvel
