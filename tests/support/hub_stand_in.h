#pragma once
// A stand-in for the model hub on loopback, built on TestHttpServer: the API
// and "/resolve/" on one server, and a second server as the storage ("CDN")
// that large files redirect to, as the real hub does. Every request is
// recorded by its server.
//
// Repositories are set up before the test sends requests; the switches below
// (token, busy answers, rate-limit header) may change at any time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "test_http_server.h"

namespace quorvel::test {

struct HubFile {
  std::string path;     // in the repository
  std::string content;
  bool lfs = false;     // large-file storage: redirected to the CDN, with a SHA-256
  std::uint64_t listed_size = 0;  // non-zero: the size the listing claims instead
};

struct HubRepo {
  std::string kind = "models";  // "models", "datasets" or "spaces"
  std::string id;               // "org/name"
  std::string branch = "main";
  std::string commit;           // 40 hex digits; made up from the id when empty
  std::vector<HubFile> files;
  bool gated = false;           // needs the stand-in's token
};

class HubStandIn {
 public:
  // Tree listings come in pages of `page_size` entries, linked by "Link: rel=next".
  explicit HubStandIn(std::size_t page_size = 50);

  // Serves a repository; returns its commit.
  std::string add(HubRepo repo);

  // "http://127.0.0.1:PORT/": what the settings' rule turns the hub's address into.
  std::string endpoint() const;
  TestHttpServer& api() { return api_; }
  TestHttpServer& cdn() { return cdn_; }

  // Gated repositories answer only requests with "Authorization: Bearer <token>".
  void set_token(std::string token);
  // The next `count` requests for tree pages answer 429 with this RateLimit header.
  void busy_tree_pages(int count, std::string rate_limit = "\"api\";r=0;t=2");
  // The next `count` requests for tree pages have their answer's head cut at `at`.
  void cut_tree_page_heads(int count, HeadCut at);
  // Every "/resolve/" answer carries this RateLimit header (empty: none).
  void set_resolve_rate_limit(std::string value);
  // Next links of tree pages name this origin ("https://huggingface.co", as the
  // mirror passes the hub's header on) instead of the stand-in's own.
  void set_next_link_origin(std::string origin);
  // Storage links signed to expire this long after "/resolve/" gave them out;
  // the storage answers an expired one 403, as the CDN does (0: never expire).
  // Set before add().
  void set_link_lifetime(std::chrono::milliseconds lifetime);
  // Files outside large-file storage answer a Range with the whole file (200).
  // Set before add().
  void set_small_files_ignore_range(bool ignore);
  // The body of every storage answer at this many bytes a second (0: unthrottled).
  // Set before add().
  void set_storage_rate(std::int64_t bytes_per_second);

  // What the real listing publishes, for checking against.
  static std::string sha256_hex(const std::string& content);
  static std::string git_blob_hex(const std::string& content);
  // Each "/"-separated segment percent-encoded, as links carry them.
  static std::string encode(const std::string& path);

 private:
  bool allowed(const HubRepo& repo, const RecordedRequest& request) const;
  void refuse(const HubRepo& repo, Connection& conn) const;

  TestHttpServer api_;
  TestHttpServer cdn_;
  std::size_t page_size_;
  mutable std::mutex mutex_;
  std::string token_;               // guarded by mutex_
  std::string resolve_rate_limit_;  // guarded by mutex_
  std::string busy_rate_limit_;     // guarded by mutex_
  std::string next_link_origin_;    // guarded by mutex_
  std::chrono::milliseconds link_lifetime_{0};
  bool small_files_ignore_range_ = false;
  std::int64_t storage_rate_ = 0;
  std::atomic<int> busy_pages_{0};
  std::atomic<int> cut_pages_{0};
  std::atomic<HeadCut> cut_pages_at_{HeadCut::none};
};

}  // namespace quorvel::test
