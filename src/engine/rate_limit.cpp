#include "engine/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "base/url.h"

namespace quorvel {
namespace {


bool parse_size(std::string_view text, std::int64_t& out) {
  text = trim(text, HTTP_SPACE);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim(text, HTTP_SPACE);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  text = trim(text.substr(comma + 1), HTTP_SPACE);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned m = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (iequals(month, months[i])) m = i + 1;
  }
  if (m == 0 || day < 1 || day > 31 || year < 1970 || year > 9999 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return days_from_civil(year, m, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
}

// The value of `name` ("r", "t") among the ";"-separated parameters of `value`.
std::optional<std::int64_t> parameter(std::string_view value, std::string_view name) {
  std::size_t at = 0;
  while ((at = value.find(';', at)) != std::string_view::npos) {
    std::string_view rest = trim(value.substr(++at), HTTP_SPACE);
    if (rest.size() > name.size() && rest.substr(0, name.size()) == name && rest[name.size()] == '=') {
      rest = rest.substr(name.size() + 1);
      std::int64_t n = 0;
      if (parse_size(rest.substr(0, rest.find(';')), n)) return n;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> server_wait(const net::HttpHeaders& headers) {
  if (const auto limit = headers.get("ratelimit")) {
    if (const auto t = parameter(*limit, "t")) return static_cast<double>(*t) + 1.0;
  }
  if (const auto retry = headers.get("retry-after")) {
    std::int64_t seconds = 0;
    if (parse_size(*retry, seconds)) return static_cast<double>(seconds);
    if (const auto when = parse_http_date(*retry)) {
      // Against the server's own clock when it sent one, so a wrong local clock
      // does not matter.
      std::optional<std::int64_t> now;
      if (const auto date = headers.get("date")) now = parse_http_date(*date);
      if (!now) {
        now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
      }
      return static_cast<double>(std::max<std::int64_t>(0, *when - *now));
    }
  }
  return std::nullopt;
}

std::optional<RateLimitInfo> parse_rate_limit(const net::HttpHeaders& headers) {
  const auto limit = headers.get("ratelimit");
  if (!limit) return std::nullopt;
  const auto r = parameter(*limit, "r");
  const auto t = parameter(*limit, "t");
  if (!r || !t) return std::nullopt;
  return RateLimitInfo{*r, *t};
}

namespace {

// Where a Location sends a request that went to `origin`.
std::string origin_after(const std::string& origin, const std::string& location) {
  if (location.starts_with("//")) return origin_of(origin.substr(0, origin.find("://") + 1) + location);
  const std::string target = origin_of(location);
  return target.empty() ? origin : target;
}

}  // namespace

void StartPacer::observe(const std::string& url, const net::HttpResponseHead& head, double now) {
  std::string origin = origin_of(url);
  for (const auto& redirect : head.redirects) {
    observe_origin(origin, redirect, now);
    if (const auto location = redirect.get("location")) origin = origin_after(origin, *location);
  }
  observe_origin(origin, head.headers, now);
}

void StartPacer::observe_origin(const std::string& origin, const net::HttpHeaders& headers, double now) {
  const auto info = parse_rate_limit(headers);
  if (!info || origin.empty()) return;
  std::lock_guard lock(mutex_);
  _forget_ended(now);
  Window& w = hosts_[origin];
  // A header may claim any time; no window of the hub is longer than this.
  const double reset_at = now + std::min(static_cast<double>(info->reset), LONGEST_WINDOW);
  // Within one window the count only goes down; an answer that left earlier
  // may arrive later with a higher one.
  if (w.remaining >= 0 && now < w.reset_at && reset_at <= w.reset_at + 1.0) {
    w.remaining = std::min(w.remaining, info->remaining);
  } else {
    w.remaining = info->remaining;
  }
  w.reset_at = reset_at;
}

void StartPacer::_forget_ended(double now) {
  // Hosts whose window is over and whose turns have all come: a long run over
  // many storage hosts keeps only the current ones.
  std::erase_if(hosts_, [now](const auto& entry) {
    const Window& w = entry.second;
    return now >= w.reset_at + 1.0 && now >= w.next_slot;
  });
}

double StartPacer::reserve(const std::string& url, double now) {
  const std::string origin = origin_of(url);
  std::lock_guard lock(mutex_);
  const auto it = hosts_.find(origin);
  if (it == hosts_.end()) return 0.0;
  Window& w = it->second;
  if (w.remaining < 0 || w.remaining > LOW_REMAINING) {
    if (w.remaining > 0) --w.remaining;
    return 0.0;
  }
  if (now >= w.reset_at) {
    // The window is over: a fresh one starts with its full quota.
    hosts_.erase(it);
    return 0.0;
  }
  // What is left is spread evenly over the rest of the window; with nothing
  // left, starts wait for the window's end plus a second, as a 429 would ask.
  double slot = 0.0;
  if (w.remaining == 0) {
    slot = std::max(w.next_slot, w.reset_at + 1.0);
    w.next_slot = slot;
  } else {
    slot = std::max(now, w.next_slot);
    w.next_slot = slot + std::max(0.0, w.reset_at - slot) / static_cast<double>(w.remaining + 1);
    --w.remaining;
  }
  return std::min(slot - now, LONGEST_WINDOW);
}

}  // namespace quorvel
