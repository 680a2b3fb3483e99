/*
 * Turns repositories held in memory into HTTP routes that answer like a model hub. add() builds
 * the listing once, then registers handlers that keep the repository alive through shared pointers
 * and run later, once per request. A client goes from branch to commit, from commit to tree pages,
 * and from a listed path to its resolve address, which sends a small file directly and redirects a
 * large one to the second server. Handlers read the guarded strings and atomic counters on each
 * request, while link lifetime, storage rate and range switch are fixed when add() runs.
 */
#include "hub_stand_in.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <memory>
#include <nlohmann/json.hpp>

namespace quorvel::test {
namespace {

// Each byte gives two lower-case digits, high half first: 0xAF becomes "af". A SHA-1 therefore
// gives 40 characters and a SHA-256 gives 64.
std::string digest_hex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

// A target without a cursor is the first page, so it starts at entry 0. Parsing skips the seven
// characters of "cursor=" and stops at the first non-digit: "cursor=50" gives 50.
std::size_t cursor_of(const std::string& target) {
  const auto at = target.find("cursor=");
  return at == std::string::npos ? 0 : std::stoul(target.substr(at + 7));
}

}  // namespace

HubStandIn::HubStandIn(std::size_t page_size) : page_size_(page_size) {}

std::string HubStandIn::sha256_hex(const std::string& content) { return digest_hex(EVP_sha256(), content); }

// Git hashes a header before the content: "hello" is hashed as "blob 5", a zero byte, then
// "hello". The zero byte needs the counted string constructor, since a "\0" literal would append
// nothing.
std::string HubStandIn::git_blob_hex(const std::string& content) {
  return digest_hex(EVP_sha1(), "blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
}

std::string HubStandIn::encode(const std::string& path) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // A plain char may be negative for UTF-8 bytes, which would break both isalnum and the digit
    // lookups below. A space becomes "%20", while "/" is kept so the path keeps its segments.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string HubStandIn::endpoint() const { return api_.url("/"); }

void HubStandIn::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void HubStandIn::busy_tree_pages(int count, std::string rate_limit) {
  {
    std::lock_guard lock(mutex_);
    busy_rate_limit_ = std::move(rate_limit);
  }
  // Stored after the header text, so a request that sees the new count also finds the new header.
  // The count replaces whatever was left of an earlier one.
  busy_pages_ = count;
}

void HubStandIn::cut_tree_page_heads(int count, HeadCut at) {
  // The cut position goes in before the count that activates it, otherwise a request in between
  // could be cut at the old position.
  cut_pages_at_ = at;
  cut_pages_ = count;
}

// add() copies this value into its handlers, so a later call affects only repositories added
// afterwards. The same holds for the range switch and the storage rate below.
void HubStandIn::set_link_lifetime(std::chrono::milliseconds lifetime) { link_lifetime_ = lifetime; }

void HubStandIn::set_small_files_ignore_range(bool ignore) { small_files_ignore_range_ = ignore; }

void HubStandIn::set_storage_rate(std::int64_t bytes_per_second) { storage_rate_ = bytes_per_second; }

void HubStandIn::set_resolve_rate_limit(std::string value) {
  std::lock_guard lock(mutex_);
  resolve_rate_limit_ = std::move(value);
}

void HubStandIn::set_next_link_origin(std::string origin) {
  std::lock_guard lock(mutex_);
  next_link_origin_ = std::move(origin);
}

bool HubStandIn::allowed(const HubRepo& repo, const RecordedRequest& request) const {
  if (!repo.gated) return true;
  std::lock_guard lock(mutex_);
  // With no token set, a gated repository refuses everyone; without the empty check, a bare
  // "Bearer " would match.
  return !token_.empty() && request.header("authorization") == "Bearer " + token_;
}

void HubStandIn::refuse(const HubRepo& repo, Connection& conn) const {
  send_response(conn, 401, "{\"error\":\"Access to model " + repo.id + " is restricted.\"}",
                {{"X-Error-Code", "GatedRepo"}, {"X-Error-Message", "Access to this repository is restricted."}},
                "application/json");
}

std::string HubStandIn::add(HubRepo input) {
  // The commit is filled in before the repository becomes const, and the handlers then share that
  // one copy. A made-up commit is the first 40 digits of a hash over kind and id, so the same
  // repository gets the same commit on every run.
  auto repo = std::make_shared<const HubRepo>([&] {
    if (input.commit.empty()) {
      input.commit = sha256_hex(input.kind + "/" + input.id).substr(0, 40);
    }
    return input;
  }());
  const std::string api_base = "/api/" + repo->kind + "/" + repo->id;
  // Models have no kind in their download path: "/org/name/resolve/..." against
  // "/datasets/org/name/resolve/...".
  const std::string page_prefix = repo->kind == "models" ? "/" : "/" + repo->kind + "/";

  const Handler revision = [this, repo](const RecordedRequest& request, Connection& conn) {
    if (!allowed(*repo, request)) return refuse(*repo, conn);
    nlohmann::json doc = {{"id", repo->id}, {"sha", repo->commit}, {"private", false}, {"gated", repo->gated ? "manual" : "false"}};
    doc["siblings"] = nlohmann::json::array();  // cut short, as for large repositories
    send_response(conn, 200, doc.dump(), {}, "application/json");
  };
  // Branch and commit both lead here, but tree and resolve routes exist only under the commit, so
  // a client that knows just the branch has to read "sha" from this answer first.
  api_.route(api_base + "/revision/" + repo->branch, revision);
  api_.route(api_base + "/revision/" + repo->commit, revision);

  // Folders first, then files, as flat entries; paged by a cursor in the query.
  auto entries = std::make_shared<nlohmann::json>(nlohmann::json::array());
  std::vector<std::string> folders;
  for (const auto& file : repo->files) {
    // For "a/b/c.txt" this yields "a" and then "a/b". A folder is entered once, when the first
    // file below it is met.
    for (auto slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      const std::string folder = file.path.substr(0, slash);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
        entries->push_back({{"type", "directory"}, {"oid", std::string(40, '0')}, {"size", 0}, {"path", folder}});
      }
    }
    // Only the listing can be made to claim another size; the served content and X-Linked-Size
    // keep the real one.
    const std::uint64_t size = file.listed_size ? file.listed_size : file.content.size();
    nlohmann::json entry = {{"type", "file"}, {"size", size}, {"path", file.path}};
    if (file.lfs) {
      entry["oid"] = git_blob_hex("pointer of " + file.path);  // the small pointer file's id, not the content's
      entry["lfs"] = {{"oid", sha256_hex(file.content)}, {"size", size}, {"pointerSize", 134}};
      entry["xetHash"] = std::string(64, '*');
    } else {
      entry["oid"] = git_blob_hex(file.content);
    }
    entries->push_back(entry);
  }
  // The whole tree, and the tree below each folder (its own paths in full).
  const auto tree = [this, repo, api_base](std::shared_ptr<nlohmann::json> entries, std::string page_path) -> Handler {
    return [this, repo, entries, page_path](const RecordedRequest& request, Connection& conn) {
    if (!allowed(*repo, request)) return refuse(*repo, conn);
    // fetch_sub returns the value before the decrement, so a count of 2 makes two requests busy
    // and the third normal. Refused requests have already left and use up nothing, and a busy
    // answer does not use up a cut.
    if (busy_pages_.fetch_sub(1) > 0) {
      std::string limit;
      {
        std::lock_guard lock(mutex_);
        limit = busy_rate_limit_;
      }
      send_response(conn, 429, "Too Many Requests", {{"RateLimit", limit}});
      return;
    }
    // The cursor is an index into the entries. With 120 entries and pages of 50, the pages start
    // at 0, 50 and 100, and the last one carries no Link header.
    const std::size_t from = cursor_of(request.target);
    const std::size_t to = std::min(entries->size(), from + page_size_);
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = from; i < to; ++i) page.push_back((*entries)[i]);
    HeaderList headers;
    if (to < entries->size()) {
      std::string origin;
      {
        std::lock_guard lock(mutex_);
        origin = next_link_origin_;
      }
      // page_path begins with a slash, so the origin must not end in one. Using this route's own
      // path keeps a folder's later pages inside that folder.
      const std::string next = origin.empty() ? api_.url(page_path) : origin + page_path;
      headers.emplace_back("Link", "<" + next + "?recursive=true&expand=false&cursor=" + std::to_string(to) +
                                       ">; rel=\"next\"");
    }
    const std::string body = page.dump();
    if (cut_pages_.fetch_sub(1) > 0) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n";
      for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
      return send_cut_head(conn, head + "\r\n", cut_pages_at_);
    }
    send_response(conn, 200, body, headers, "application/json");
    };
  };
  const std::string tree_path = api_base + "/tree/" + repo->commit;
  api_.route(tree_path, tree(entries, tree_path));
  for (const auto& folder : folders) {
    auto below = std::make_shared<nlohmann::json>(nlohmann::json::array());
    for (const auto& entry : *entries) {
      // The added slash keeps folder "a" from matching "ab/x" and leaves out the folder's own
      // entry.
      if (entry["path"].get<std::string>().starts_with(folder + "/")) below->push_back(entry);
    }
    const std::string path = tree_path + "/" + encode(folder);
    api_.route(path, tree(below, path));
  }

  for (const auto& file : repo->files) {
    const std::string resolve = page_prefix + repo->id + "/resolve/" + repo->commit + "/" + encode(file.path);
    if (file.lfs) {
      const std::string sha = sha256_hex(file.content);
      FileBehaviour storage;
      // The rate is copied into the handler here, so it stays fixed for this file.
      storage.bytes_per_second = storage_rate_;
      const Handler serve = file_handler(file.content, storage);
      const auto lifetime = link_lifetime_;
      // A signed link carries its deadline (steady clock, milliseconds).
      cdn_.route("/cdn/" + sha, [serve, lifetime](const RecordedRequest& request, Connection& conn) {
        if (lifetime.count() > 0) {
          const auto at = request.target.find("?expires=");
          // A link without a deadline counts as 0 and is treated as expired. The check is made
          // once, before serving, so a transfer already under way is not cut off by its deadline.
          const long long deadline = at == std::string::npos ? 0 : std::atoll(request.target.c_str() + at + 9);
          const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
          if (now > deadline) {
            send_response(conn, 403, "Request has expired", {});
            return;
          }
        }
        serve(request, conn);
      });
      api_.route(resolve, [this, repo, sha, lifetime, size = file.content.size()](const RecordedRequest& request,
                                                                                  Connection& conn) {
        if (!allowed(*repo, request)) return refuse(*repo, conn);
        std::string location = cdn_.url("/cdn/" + sha);
        if (lifetime.count() > 0) {
          // Each resolve request signs a new deadline, so asking again renews an expired link.
          // With a lifetime of 500, a link given out at 10000 carries 10500: it still works at
          // 10500 and gets 403 from 10501.
          const auto deadline = std::chrono::steady_clock::now() + lifetime;
          location += "?expires=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline.time_since_epoch())
                                                       .count());
        }
        HeaderList headers = {{"Location", location},
                              {"X-Linked-Etag", "\"" + sha + "\""},
                              {"X-Linked-Size", std::to_string(size)},
                              {"X-Repo-Commit", repo->commit}};
        {
          std::lock_guard lock(mutex_);
          if (!resolve_rate_limit_.empty()) headers.emplace_back("RateLimit", resolve_rate_limit_);
        }
        send_response(conn, 302, "", headers);
      });
    } else {
      const Handler serve = file_handler(file.content, [&] {
        FileBehaviour b;
        // The ETag is the same git blob id that the listing gives as "oid", so a client can match
        // the two.
        b.extra_headers = {{"ETag", "\"" + git_blob_hex(file.content) + "\""}, {"X-Repo-Commit", repo->commit}};
        b.honor_range = !small_files_ignore_range_;
        return b;
      }());
      api_.route(resolve, [this, repo, serve](const RecordedRequest& request, Connection& conn) {
        if (!allowed(*repo, request)) return refuse(*repo, conn);
        serve(request, conn);
      });
    }
  }
  return repo->commit;
}

}  // namespace quorvel::test
