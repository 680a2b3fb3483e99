#pragma once
// Repositories on the hub: references to them, and the listing of their files
// through the hub's API. No Qt; everything blocks on the calling thread, so a
// front end runs it on a worker thread of its own and stops it through
// Options::cancelled.
//
// Every request goes to the endpoint: the hub's address passed through the
// user's rewriting rules (endpoint_for), so by default the mirror answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "net/http_transport.h"
#include "settings/app_settings.h"

namespace quorvel::hub {

enum class RepoKind { model, dataset, space };

struct RepoRef {
  RepoKind kind = RepoKind::model;
  std::string id;                 // "org/name"
  std::string revision = "main";  // a branch, tag or commit
  std::string folder;             // a folder the link pointed at; empty: the whole repository

  // The part of the id after "/": the folder the files go into.
  std::string name() const;
  // "org/name", "datasets/org/name" or "spaces/org/name", as users write it.
  std::string display() const;
  bool operator==(const RepoRef&) const = default;
};

// Reads "org/name", "datasets/org/name", "spaces/org/name", or the link of a
// repository's page on the hub, the mirror or the endpoint's host
// ("https://huggingface.co/org/name", optionally followed by "/tree/<rev>" or
// "/tree/<rev>/<folder>"; a "/" inside the revision is written "%2F").
// Returns nothing for anything else, the links of single files included.
std::optional<RepoRef> parse_repo_ref(std::string_view text, std::string_view endpoint = {});

// The hub's address passed through the user's rules, ending in "/".
std::string endpoint_for(const AppSettings& settings);
// Each "/"-separated segment percent-encoded (all but A-Z a-z 0-9 - . _ ~).
std::string encode_path(std::string_view path);
// All but A-Z a-z 0-9 - . _ ~ percent-encoded, "/" included (a revision such as
// "refs/pr/1" in an API path).
std::string encode_component(std::string_view text);

// One file of a repository, as the tree listing gives it.
struct RepoFile {
  std::string path;        // inside the repository, "/"-separated, UTF-8
  std::int64_t size = 0;
  std::string git_sha1;    // git blob id ("oid"), lower-case hex
  std::string sha256;      // lower-case hex, for files in large-file storage; else empty
};

enum class ListError {
  none,
  cancelled,
  gated,               // needs access that this token (or none) does not have
  not_found,           // no such repository, or a private one without access
  revision_not_found,
  folder_not_found,
  refused,             // another refusal (HTTP status without a known code)
  busy,                // still rate-limited after every wait
  network,             // the connection failed, also after retries
  bad_answer,          // not the JSON the API gives, or a listing past the bounds below
};

// Bounds of one listing, far above any real repository (the hub's pages hold
// about 1,000 entries; 100,000 files make about 100 pages and some 30 MB of JSON),
// so that a hostile or broken hub ends the listing with a message instead of
// taking the machine's memory or running on for ever.
struct ListLimits {
  int pages = 10000;                                 // tree pages followed
  std::size_t entries = 1000000;                     // files and folders listed
  std::size_t page_bytes = std::size_t{16} << 20;    // one answer
  std::size_t total_bytes = std::size_t{1} << 30;    // every answer of the listing together
  int depth = 16;                                    // nesting of arrays and objects in one answer
  std::size_t page_values = 500000;                  // JSON values in one answer
};

struct Listing {
  ListError error = ListError::none;
  // For the user, in Chinese: names the repository and says what to do. Never
  // holds the token.
  std::string message;
  std::string commit;           // the revision's commit (40 hex digits)
  std::vector<RepoFile> files;  // every file below the chosen folder, in the hub's order
  bool ok() const { return error == ListError::none; }
};

struct ListProgress {
  int pages = 0;          // answers of the tree listing received
  std::size_t files = 0;  // files found so far
};

class HubClient {
 public:
  struct Options {
    std::shared_ptr<net::HttpTransport> transport;  // required
    std::string endpoint;                           // ends in "/"
    // Sent as "Authorization: Bearer" to the endpoint's host only; empty: none.
    std::string token;
    // Polled while waiting and during transfers; true stops the listing.
    std::function<bool()> cancelled;
    // After each page of the listing, on the calling thread.
    std::function<void(const ListProgress&)> on_progress;
    // Waits of the rate limit and of retries; the default sleeps in short
    // steps while not cancelled. Tests record them instead.
    std::function<void(double seconds)> sleep;
    double connect_timeout = 30.0;
    double read_timeout = 60.0;
    ListLimits limits;
  };

  explicit HubClient(Options options);

  // Resolves the reference's revision to its commit, then lists every file of
  // that commit (below the reference's folder), page after page. A 429 or 503
  // is waited out as the hub asks; transient failures are tried three times.
  Listing list(const RepoRef& ref);

 private:
  struct Answer;
  bool _get(const std::string& url, Answer& answer, Listing& listing, const RepoRef& ref);
  // The page a next link names, on the endpoint; nothing for another host.
  std::optional<std::string> _next_page(std::string_view target) const;
  bool _cancelled() const;
  void _sleep(double seconds);

  Options _options;
  std::string _origin;
  std::size_t _total_bytes = 0;  // of every answer of the current listing
};

}  // namespace quorvel::hub
