// Header lookup.
#include "net/http_transport.h"

namespace quorvel::net {

// Scans in arrival order, so a repeated header yields a copy of its earliest value.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace quorvel::net
