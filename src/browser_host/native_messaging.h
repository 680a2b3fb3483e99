#pragma once
// The browsers' native messaging, as the helper speaks it: each message is a
// 4-byte length in the machine's byte order followed by that many bytes of
// UTF-8 JSON, on standard input (from the extension) and standard output (to
// it). What arrives is outside input: bounded, and refused rather than trusted.
// Standard C++ and nlohmann/json only.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::browser_host {

// The extension's messages are tiny; a browser may send up to 4 GiB.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 1 << 20;
// Deeper JSON than this is no message of ours (and is never handed to the parser).
inline constexpr int MAX_JSON_DEPTH = 16;

enum class Frame {
  message,    // `message` holds one whole message
  end,        // the browser closed the channel between messages
  too_large,  // the length is above MAX_MESSAGE_BYTES: nothing was read past it
  truncated,  // the channel closed inside a length or a message
};
Frame read_frame(std::istream& in, std::string& message);
// Writes one message and flushes; false when the channel is gone.
bool write_frame(std::ostream& out, std::string_view json);

// What the extension asks:
//   {"links": ["https://...", ...]}  hand the links to the program
//   {"ping": true}                   say whether the helper is there
struct Request {
  enum class Kind { links, ping, bad };
  Kind kind = Kind::bad;
  std::vector<std::string> links;  // as sent; the caller judges each one
};
Request parse_request(std::string_view json);

// The answer to each message: {"ok": true, "sent": N, "refused": N} or
// {"ok": false, "error": "<code>"}.
std::string ok_reply(std::size_t sent, std::size_t refused);
std::string error_reply(std::string_view code);

}  // namespace quorvel::browser_host
