#pragma once
// What busy servers ask of us: how long to wait after a 429 or 5xx, and how to
// spread requests out when the hub says few are left in its current window.
// Shared by the download worker and the repository listing.

#include <cstdint>
#include <mutex>
#include <optional>

#include "net/http_transport.h"

namespace quorvel {

// Bounds for waiting out a busy server (429, 502, 503, 504) that names no time:
// 5 s doubling up to 5 minutes, at most 20 waits in a row.
inline constexpr double FIRST_SERVER_BACKOFF = 5.0;
inline constexpr double LONGEST_SERVER_WAIT = 300.0;
inline constexpr int MOST_SERVER_WAITS = 20;

// How long a busy server asks us to wait: the hub's RateLimit "t" (seconds
// until its window resets) plus one, else Retry-After in seconds or as a date.
std::optional<double> server_wait(const net::HttpHeaders& headers);

// The hub's "RateLimit" header: "<bucket>";r=<remaining>;t=<seconds to reset>.
struct RateLimitInfo {
  std::int64_t remaining = 0;
  std::int64_t reset = 0;  // seconds
};
std::optional<RateLimitInfo> parse_rate_limit(const net::HttpHeaders& headers);

// Spreads the starts of requests over what is left of the hub's window once it
// reports few requests left, so a long list of small files slows down before
// it is refused with 429. Thread-safe.
class StartPacer {
 public:
  // At or below this many requests left, starts are spread out.
  static constexpr std::int64_t LOW_REMAINING = 50;

  // Takes note of a response's RateLimit header, if it has one.
  void observe(const net::HttpHeaders& headers, double now);
  // Seconds the caller should wait before its request; takes its place in the
  // spread, so callers at the same moment get successive times.
  double reserve(double now);

 private:
  std::mutex mutex_;
  double reset_at_ = 0.0;         // when the hub's window ends
  std::int64_t remaining_ = -1;   // requests left in it; -1: no word from the hub
  double next_slot_ = 0.0;        // earliest time of the next start while pacing
};

}  // namespace quorvel
