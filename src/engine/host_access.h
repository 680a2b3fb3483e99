// Internal to the engine, not for front ends; no header is installed.
// What the engine knows of the hosts it downloads from, for the rest of the
// run: the access token and the origin it goes to, the pacing of request
// starts that a hub low on requests asks for, and how many connections per
// file each origin serves. Any thread.
//
// Lock: _lock guards the token and the connection caps; it is a leaf, held
// for a lookup only, never while another lock is taken. The pacer has a lock
// of its own, also a leaf.

// Checked at every inclusion: download_manager.h reaches it for the manager's
// members, a front end never directly.
#if !defined(QUORVEL_INTERNAL) && !defined(QUORVEL_MANAGER_PARTS)
#error "Internal to the engine: front ends include its public headers (engine/download_manager.h and the like)"
#endif
#ifndef QUORVEL_ENGINE_HOST_ACCESS_H
#define QUORVEL_ENGINE_HOST_ACCESS_H

#include <map>
#include <mutex>
#include <string>

#include "engine/rate_limit.h"
#include "net/http_transport.h"
#include "settings/app_settings.h"

namespace quorvel {

class HostAccess {
 public:
  explicit HostAccess(const AppSettings& settings) : _settings(settings) {}

  // The token for links on `origin` ("https://host[:port]", origin_of),
  // kept in memory only; an empty token sends none.
  void set_token(const std::string& origin, const std::string& token);
  // Adds "Authorization: Bearer" to a request on the token's origin only.
  void add_credentials(net::HttpRequest& request) const;

  // Connections a download from `url` may use now: the settings, lowered for
  // an origin that refused extra connections earlier in this run.
  int connections(const std::string& url) const;
  // An origin answered only `working` of a download's connections: later
  // downloads from it use no more.
  void limit_connections(const std::string& url, int working);

  // The RateLimit headers of an answer to a request for `url` (StartPacer::observe).
  void observe(const std::string& url, const net::HttpResponseHead& head, double now) {
    _pacer.observe(url, head, now);
  }
  // Seconds to wait before a request for `url` starts (StartPacer::reserve).
  double start_delay(const std::string& url, double now) { return _pacer.reserve(url, now); }

 private:
  const AppSettings& _settings;
  mutable std::mutex _lock;
  std::string _token_origin;         // guarded by _lock
  std::string _token;                // guarded by _lock
  std::map<std::string, int> _caps;  // by origin; guarded by _lock
  StartPacer _pacer;
};

}  // namespace quorvel

#endif  // QUORVEL_ENGINE_HOST_ACCESS_H
