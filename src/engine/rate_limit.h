#pragma once
// What busy servers ask of us: how long to wait after a 429 or 5xx, and how to
// spread requests out when the hub says few are left in its current window.
// Shared by the download worker and the repository listing.

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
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

// How long one requester waits out a busy server: what the server asks, else
// FIRST_SERVER_BACKOFF doubling with each wait; never over LONGEST_SERVER_WAIT.
class BusyBackoff {
 public:
  // `asked`: what server_wait() read from the busy answer.
  double next(std::optional<double> asked) {
    if (asked) return std::min(*asked, LONGEST_SERVER_WAIT);
    const double wait = next_;
    next_ = std::min(next_ * 2, LONGEST_SERVER_WAIT);
    return wait;
  }

 private:
  double next_ = FIRST_SERVER_BACKOFF;
};

// The busy-server waits of one download or listing: the one past
// MOST_SERVER_WAITS fails it. Requests waiting at the same time are one wait.
// Not thread-safe: the caller serialises.
class ServerWaits {
 public:
  // False when this wait is one too many.
  bool begin() {
    if (waiting_ == 0 && ++count_ > MOST_SERVER_WAITS) return false;
    ++waiting_;
    return true;
  }
  void end() { --waiting_; }

 private:
  int count_ = 0;
  int waiting_ = 0;
};

// The hub's "RateLimit" header: "<bucket>";r=<remaining>;t=<seconds to reset>.
struct RateLimitInfo {
  std::int64_t remaining = 0;
  std::int64_t reset = 0;  // seconds
};
std::optional<RateLimitInfo> parse_rate_limit(const net::HttpHeaders& headers);

// Spreads the starts of requests to a host over what is left of its window
// once it reports few requests left, so a long list of small files slows down
// before the hub refuses it with 429. Each host (scheme, host and port) keeps
// its own window, kept by the headers that host sent: one server's header never
// holds up requests to another. Windows and pauses are bounded by the hub's
// five minutes, whatever a header claims. Thread-safe.
class StartPacer {
 public:
  // At or below this many requests left, starts are spread out.
  static constexpr std::int64_t LOW_REMAINING = 50;
  // The longest window a header may announce, and the longest single pause.
  static constexpr double LONGEST_WINDOW = LONGEST_SERVER_WAIT;

  // Takes note of the RateLimit headers of the answer to a request for `url`:
  // each redirect's head belongs to the host that sent it (the first to `url`'s,
  // the next to where its Location led), the final head to the last one's.
  void observe(const std::string& url, const net::HttpResponseHead& head, double now);
  // One host's header; `origin` as origin_of gives it.
  void observe_origin(const std::string& origin, const net::HttpHeaders& headers, double now);
  // Seconds the caller should wait before its request for `url`; takes its
  // place in that host's spread, so callers at the same moment get successive
  // times. Never more than LONGEST_WINDOW.
  double reserve(const std::string& url, double now);

 private:
  struct Window {
    double reset_at = 0.0;        // when the host's window ends
    std::int64_t remaining = -1;  // requests left in it; -1: no word from the host
    double next_slot = 0.0;       // earliest time of the next start while pacing
  };
  void _forget_ended(double now);

  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> hosts_;  // by origin
};

}  // namespace quorvel
