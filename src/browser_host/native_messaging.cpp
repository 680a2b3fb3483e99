/*
 * Reads and writes length-prefixed JSON messages on streams and turns an incoming one into a
 * Request. read_frame cuts one message out of the stream, parse_request judges its text, and the
 * text made by ok_reply or error_reply goes back through write_frame. The only state between calls
 * is the stream's position: after too_large or truncated it no longer stands at the start of a
 * message, so reading cannot go on.
 */
#include "browser_host/native_messaging.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quorvel::browser_host {

namespace {

// The deepest nesting of `json`'s arrays and objects, counted outside strings;
// stops counting once past `limit`.
int nesting_depth(std::string_view json, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit is all the caller needs to refuse, so the rest is not scanned.
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool read_exactly(std::istream& in, char* data, std::size_t size) {
  in.read(data, static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

Frame read_frame(std::istream& in, std::string& message) {
  message.clear();
  char head[4];
  in.read(head, 4);
  // No byte at all is a close between messages; one to three bytes are a length cut short.
  if (in.gcount() == 0) return Frame::end;
  if (in.gcount() != 4) return Frame::truncated;
  std::uint32_t length = 0;
  std::memcpy(&length, head, 4);  // the machine's own byte order
  // Checked before the resize, so an announced length cannot make the helper allocate gigabytes.
  if (length > MAX_MESSAGE_BYTES) return Frame::too_large;
  message.resize(length);
  if (!read_exactly(in, message.data(), length)) {
    message.clear();
    return Frame::truncated;
  }
  return Frame::message;
}

bool write_frame(std::ostream& out, std::string_view json) {
  const auto length = static_cast<std::uint32_t>(json.size());
  char head[4];
  std::memcpy(head, &length, 4);
  out.write(head, 4);
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  out.flush();
  return static_cast<bool>(out);
}

Request parse_request(std::string_view json) {
  const Request bad;
  if (json.size() > MAX_MESSAGE_BYTES || nesting_depth(json, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) return bad;
  // JSON has no raw NUL anywhere; the parser would take one for the end of its input.
  if (json.find('\0') != std::string_view::npos) return bad;
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON comes back as a discarded value, which is no object
  // either.
  if (!value.is_object()) return bad;
  // "ping" counts only as the sole member and exactly true; otherwise the object is judged by its
  // "links".
  if (const auto ping = value.find("ping"); ping != value.end() && *ping == true && value.size() == 1) {
    return {Request::Kind::ping, {}};
  }
  const auto links = value.find("links");
  if (links == value.end() || !links->is_array() || links->empty()) return bad;
  Request request{Request::Kind::links, {}};
  for (const nlohmann::json& link : *links) {
    // One entry that is not a string spoils the whole request, and the links gathered so far are
    // dropped.
    if (!link.is_string()) return bad;
    request.links.push_back(link.get<std::string>());
  }
  return request;
}

std::string ok_reply(std::size_t sent, std::size_t refused) {
  return nlohmann::json{{"ok", true}, {"sent", sent}, {"refused", refused}}.dump();
}

std::string error_reply(std::string_view code) {
  // dump() throws on text that is not UTF-8, so `code` must be valid.
  return nlohmann::json{{"ok", false}, {"error", std::string(code)}}.dump();
}

}  // namespace quorvel::browser_host
