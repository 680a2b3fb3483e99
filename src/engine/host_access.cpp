/*
 * Keeps one token and a table of connection caps, both tied to what origin_of makes of a link, so
 * all links of one origin share them. limit_connections records a cap, connections applies it on
 * top of the settings, and add_credentials compares origins before it attaches the token.
 */
#include "engine/host_access.h"

#include <algorithm>

#include "base/url.h"

namespace quorvel {

void HostAccess::set_token(const std::string& origin, const std::string& token) {
  std::lock_guard lock(_lock);
  _token_origin = token.empty() ? std::string() : origin_of(origin);
  // An empty origin drops the token too, so the two are either both set or both empty.
  _token = _token_origin.empty() ? std::string() : token;
}

void HostAccess::add_credentials(net::HttpRequest& request) const {
  std::lock_guard lock(_lock);
  if (_token.empty() || origin_of(request.url) != _token_origin) return;
  request.headers.emplace_back("Authorization", "Bearer " + _token);
}

int HostAccess::connections(const std::string& url) const {
  int most = static_cast<int>(
      std::clamp<std::int64_t>(_settings.connections_per_file.load(), 1, AppSettings::MAX_CONNECTIONS));
  const std::string origin = origin_of(url);
  std::lock_guard lock(_lock);
  if (const auto it = _caps.find(origin); it != _caps.end()) most = std::min(most, it->second);
  return most;
}

void HostAccess::limit_connections(const std::string& url, int working) {
  working = std::max(working, 1);
  const std::string origin = origin_of(url);
  std::lock_guard lock(_lock);
  const auto [it, added] = _caps.emplace(origin, working);
  // Caps only go down: after 4, a later 6 leaves 4.
  if (!added) it->second = std::min(it->second, working);
}

}  // namespace quorvel
