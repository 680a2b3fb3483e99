// Repository references and the hub's tree listing.

#include "hub/hub_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "base/url.h"
#include "engine/format.h"
#include "engine/percent.h"
#include "engine/rate_limit.h"
#include "platform/state_file.h"

namespace quorvel::hub {
namespace {


constexpr int MAX_TRIES = 3;  // for transient failures, waiting 2 and 4 seconds

// Empty pieces are dropped, so "/org//name/" gives "org" and "name", and the leading slash of a
// link's path does no harm.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto piece = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!piece.empty()) parts.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

// The hub's names of organisations and repositories.
bool is_name(std::string_view text) {
  // "." and ".." consist of allowed characters, so they need their own refusal before a name goes
  // into a URL or a folder name.
  if (text.empty() || text.size() > 96 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Host of a link, lower case, without port and user info.
std::string host_of(std::string_view link) {
  const auto origin = origin_of(link);
  std::string_view rest(origin);
  rest.remove_prefix(rest.find("://") + 3);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// `parts` after an optional kind prefix: org, name, then nothing or
// "tree", revision, folder...
std::optional<RepoRef> ref_from_parts(std::vector<std::string> parts) {
  // "datasets/org/name/tree/main/data/x" becomes a dataset "org/name" at revision "main" with
  // folder "data/x". `i` moves past each part as it is used up.
  RepoRef ref;
  std::size_t i = 0;
  if (!parts.empty() && (parts[0] == "datasets" || parts[0] == "spaces")) {
    ref.kind = parts[0] == "datasets" ? RepoKind::dataset : RepoKind::space;
    i = 1;
  }
  if (parts.size() < i + 2 || !is_name(parts[i]) || !is_name(parts[i + 1])) return std::nullopt;
  ref.id = parts[i] + "/" + parts[i + 1];
  i += 2;
  // With no "tree" part, the revision and folder stay as RepoRef sets them.
  if (i == parts.size()) return ref;
  // Other pages of a repository are refused, and so is "tree" with no revision after it.
  if (parts[i] != "tree" || i + 1 == parts.size()) return std::nullopt;
  // Decoded after the split, so an encoded slash stays within the revision: "refs%2Fpr%2F1" gives
  // "refs/pr/1".
  ref.revision = percent_decode(parts[i + 1]);
  if (ref.revision.empty() || has_control_character(ref.revision)) return std::nullopt;
  std::string folder;
  for (std::size_t k = i + 2; k < parts.size(); ++k) {
    const std::string piece = percent_decode(parts[k]);
    // Tested in decoded form, since "%2E%2E" becomes ".." only then.
    if (piece.empty() || piece == "." || piece == ".." || has_control_character(piece)) return std::nullopt;
    folder += (folder.empty() ? "" : "/") + piece;
  }
  ref.folder = folder;
  return ref;
}

// Unlike display(), models have a prefix here too: the API path is "api/models/...".
const char* api_kind(RepoKind kind) {
  switch (kind) {
    case RepoKind::dataset: return "datasets";
    case RepoKind::space: return "spaces";
    case RepoKind::model: break;
  }
  return "models";
}

// Callers lower-case the text first, so a hash that passes is stored in the one spelling the cache
// accepts.
bool is_hex(const std::string& text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// The target of `Link: <url>; rel="next"`, if the header has one.
std::optional<std::string> next_link(const net::HttpHeaders& headers) {
  // Takes the header entry by entry. In `<a?x=1,2>; rel="prev", <b>; rel="next"` the first target
  // is removed up to its ">" before the comma is looked for, so the comma in the URL does not
  // split it; the second round returns "b".
  for (const auto& [name, value] : headers.fields) {
    if (!iequals(name, "link")) continue;
    std::string_view rest(value);
    while (!rest.empty()) {
      const auto open = rest.find('<');
      const auto close = rest.find('>', open == std::string_view::npos ? 0 : open);
      if (open == std::string_view::npos || close == std::string_view::npos) break;
      const std::string_view target = rest.substr(open + 1, close - open - 1);
      rest.remove_prefix(close + 1);
      const auto next_entry = rest.find(',');
      const std::string params = lower(rest.substr(0, next_entry));
      if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos) {
        return std::string(target);
      }
      if (next_entry == std::string_view::npos) break;
      rest.remove_prefix(next_entry + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// Without a "/" find gives npos, npos + 1 wraps to 0, and the whole id is returned.
std::string RepoRef::name() const { return id.substr(id.find('/') + 1); }

// The text for messages; parse_repo_ref reads it back as the same kind and id.
std::string RepoRef::display() const {
  switch (kind) {
    case RepoKind::dataset: return "datasets/" + id;
    case RepoKind::space: return "spaces/" + id;
    case RepoKind::model: break;
  }
  return id;
}

std::optional<RepoRef> parse_repo_ref(std::string_view text, std::string_view endpoint) {
  text = trim(text, ASCII_SPACE);
  if (text.empty() || has_control_character(text)) return std::nullopt;
  std::string_view path = text;
  if (const auto origin = origin_of(text); !origin.empty()) {
    const std::string host = host_of(text);
    // A link to an unknown host is refused outright, even when its path looks like a repository.
    // The host of the configured endpoint counts as known, so links copied from a mirror work.
    const bool known = host == "huggingface.co" || host == "www.huggingface.co" || host == "hf-mirror.com" ||
                       (!endpoint.empty() && host == host_of(endpoint));
    if (!known) return std::nullopt;
    path = text.substr(text.find("://") + 3);
    // A link with no path leaves an empty view, which ref_from_parts refuses for having too few
    // parts.
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    // Drops query and fragment, so "/org/name/tree/main?x=1#top" is read as "/org/name/tree/main".
    // With neither present, npos keeps the whole path.
    path = path.substr(0, path.find_first_of("?#"));
  } else if (text.find("://") != std::string_view::npos) {
    // Has a scheme but no origin that origin_of accepts; without this it would be split as if it
    // were a plain "org/name".
    return std::nullopt;
  }
  return ref_from_parts(split_path(path));
}

std::string endpoint_for(const AppSettings& settings) {
  std::string endpoint = settings.apply_replacements(AppSettings::DEFAULT_HUB);
  // list() appends "api/..." directly, so the slash must be there.
  if (endpoint.empty() || endpoint.back() != '/') endpoint += '/';
  return endpoint;
}

// Slashes stay as separators and the names between them are encoded: "data/a b.json" becomes
// "data/a%20b.json". Empty segments are kept as they are.
std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto slash = path.find('/', at);
    out += encode_component(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    out += '/';
    at = slash + 1;
  }
}

// A slash is encoded as well, which lets a revision fill a single URL segment: "refs/pr/1" becomes
// "refs%2Fpr%2F1".
std::string encode_component(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index before `digits`. As
    // unsigned, 0xE4 gives digits[14] and digits[4], "%E4".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// One answer of the API, its body kept whole.
struct HubClient::Answer : net::HttpReceiver {
  const HubClient& client;
  net::HttpResponseHead head;
  std::string body;
  std::size_t most_bytes = 0;  // of this answer: the page's bound, or what the listing has left
  bool too_large = false;

  explicit Answer(const HubClient& c) : client(c) {}
  bool on_head(const net::HttpResponseHead& h) override {
    // A further head starts over, so `body` holds just what followed the last one.
    head = h;
    body.clear();
    return true;
  }
  bool on_body(const char* data, std::size_t size) override {
    // Written as a subtraction so that a huge `size` cannot overflow a sum. It does not wrap,
    // because bytes are appended only after this test and `body` therefore stays within
    // most_bytes.
    if (size > most_bytes - body.size()) {
      too_large = true;
      // The chunk is dropped and the transfer stopped; too_large tells _get that the stop was ours
      // and not a network failure.
      return false;
    }
    body.append(data, size);
    return !client._cancelled();
  }
  bool keep_going() override { return !client._cancelled(); }
};

HubClient::HubClient(Options options) : _options(std::move(options)) {
  if (_options.endpoint.empty() || _options.endpoint.back() != '/') _options.endpoint += '/';
  // The yardstick for whether a URL may carry the token and whether a next page is on the same
  // server.
  _origin = origin_of(_options.endpoint);
  // A caller may supply its own wait. The default one wakes every 100 ms to look for cancellation,
  // so a long wait ends soon after the user gives up. It captures `this`, so it must not be used
  // once the client is gone.
  if (!_options.sleep) {
    _options.sleep = [this](double seconds) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (!_cancelled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
  }
}

// With no callback set, the work counts as not cancelled.
bool HubClient::_cancelled() const { return _options.cancelled && _options.cancelled(); }

void HubClient::_sleep(double seconds) {
  if (seconds > 0) _options.sleep(seconds);
}

// Fetches `url` into `answer`, waiting out busy answers and retrying transient
// failures. False with `listing` describing the failure.
bool HubClient::_get(const std::string& url, Answer& answer, Listing& listing, const RepoRef& ref) {
  const std::string who = ref.display();
  // `tries` counts transient transport failures, while `waits` and `backoff` deal with busy
  // answers. They are separate, so a busy server does not use up the tries. They start afresh for
  // each URL.
  int tries = 0;
  ServerWaits waits;
  BusyBackoff backoff;
  for (;;) {
    if (_cancelled()) {
      listing.error = ListError::cancelled;
      listing.message = "已取消";
      return false;
    }
    net::HttpRequest request;
    request.url = url;
    request.connect_timeout = _options.connect_timeout;
    request.read_timeout = _options.read_timeout;
    request.headers.emplace_back("Accept", "application/json");
    // Only ever to the endpoint; the transport keeps it from any redirect's
    // other host.
    if (!_options.token.empty() && origin_of(url) == _origin) {
      request.headers.emplace_back("Authorization", "Bearer " + _options.token);
    }
    // One Answer serves all pages and retries. Without the reset, a transfer that fails before its
    // head arrives would leave the previous status in place.
    answer.head = {};
    answer.body.clear();
    answer.too_large = false;
    // The test before subtracting keeps the unsigned difference from wrapping once the total is
    // used up. With a page bound of 10 and a total of 25, two full pages leave 5, and the third
    // answer may have 5 bytes.
    const std::size_t total_left =
        _options.limits.total_bytes > _total_bytes ? _options.limits.total_bytes - _total_bytes : 0;
    answer.most_bytes = std::min(_options.limits.page_bytes, total_left);
    const net::TransferResult result = _options.transport->get(request, answer);
    // Failed and repeated attempts count as well, so retries cannot get round the total.
    _total_bytes += answer.body.size();
    // Looked at before the result, because cancelling makes the receiver stop the transfer, which
    // could otherwise be reported as a network failure.
    if (_cancelled()) {
      listing.error = ListError::cancelled;
      listing.message = "已取消";
      return false;
    }
    // Comes before the result for the same reason. A bound smaller than page_bytes means the
    // listing's total was the limit, and that picks the message.
    if (answer.too_large) {
      listing.error = ListError::bad_answer;
      listing.message = answer.most_bytes < _options.limits.page_bytes
                            ? "服务器对仓库 " + who + " 的文件列表过大 (超过 " +
                                  std::to_string(_options.limits.total_bytes >> 20) + " MiB)，已停止列出"
                            : "服务器对仓库 " + who + " 的应答过大 (一页超过 " +
                                  std::to_string(_options.limits.page_bytes >> 20) + " MiB)，已停止列出";
      return false;
    }
    if (result.kind != net::TransferResult::Kind::ok) {
      // ++tries runs for transient failures only. The first failure makes it 1 and waits 2
      // seconds, the second makes it 2 and waits 4, and the third reaches MAX_TRIES and is
      // reported.
      if (result.kind == net::TransferResult::Kind::transient && ++tries < MAX_TRIES) {
        _sleep(std::pow(2.0, tries));
        continue;
      }
      listing.error = ListError::network;
      // Prefers the classified failure, then the transport's own text, then a fixed phrase, so the
      // message does not end in nothing.
      const std::string why = result.failure.kind != ErrorKind::none ? format_error(result.failure)
                              : result.error.empty()                     ? std::string("连接失败")
                                                                         : result.error;
      listing.message = "无法列出仓库 " + who + " 的文件: " + why;
      return false;
    }
    const int code = answer.head.status;
    // These statuses are taken as "come back later". The loop goes on until waits.begin() refuses
    // another wait; the wait the server asked for, if its headers name one, is passed to the
    // backoff.
    if (code == 429 || code == 502 || code == 503 || code == 504) {
      if (!waits.begin()) {
        listing.error = ListError::busy;
        listing.message = "服务器持续繁忙 (HTTP " + std::to_string(code) + ")，无法列出仓库 " + who + " 的文件，请稍后再试";
        return false;
      }
      _sleep(backoff.next(server_wait(answer.head.headers)));
      waits.end();
      continue;
    }
    if (code == 200) return true;

    // Refusals are told apart by the hub's error code, not the status.
    const std::string error_code = answer.head.headers.get("x-error-code").value_or("");
    // Order matters from here on: the named codes come before the bare statuses. A 404 without a
    // code means a missing repository only if no folder was asked for; with a folder, it falls to
    // the folder branch further down.
    if (error_code == "GatedRepo") {
      listing.error = ListError::gated;
      listing.message = _options.token.empty()
                            ? "仓库 " + who + " 需要访问权限：请先在网站上申请访问，再设置访问令牌"
                            : "仓库 " + who + " 需要访问权限：当前的访问令牌尚未获准访问，请先在网站上申请访问";
    } else if (error_code == "RepoNotFound" || (error_code.empty() && code == 404 && ref.folder.empty())) {
      listing.error = ListError::not_found;
      listing.message = _options.token.empty()
                            ? "找不到仓库 " + who + "；如果它是私有仓库，需要有访问权限的访问令牌"
                            : "找不到仓库 " + who + "，或当前的访问令牌没有访问权限";
    } else if (error_code == "RevisionNotFound") {
      listing.error = ListError::revision_not_found;
      listing.message = "仓库 " + who + " 中没有版本 " + printable_text(ref.revision);
    } else if (error_code == "EntryNotFound" || code == 404) {
      listing.error = ListError::folder_not_found;
      listing.message = "仓库 " + who + " 中没有文件夹 " + printable_text(ref.folder);
    } else if (code == 401 || code == 403) {
      listing.error = ListError::gated;
      listing.message = "仓库 " + who + " 需要访问权限和访问令牌 (HTTP " + std::to_string(code) + ")";
    } else {
      listing.error = ListError::refused;
      listing.message = "无法列出仓库 " + who + " 的文件: HTTP " + std::to_string(code);
    }
    return false;
  }
}

std::optional<std::string> HubClient::_next_page(std::string_view target) const {
  while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
  // A fragment is not part of a request and would also make one page look like two to the loop
  // check in list().
  target = target.substr(0, target.find('#'));
  // A path alone belongs to the endpoint's server. "//host/x" is left out because it names another
  // host.
  if (target.starts_with("/") && !target.starts_with("//")) return _origin + std::string(target);
  const std::string origin = origin_of(target);
  if (origin.empty()) return std::nullopt;
  std::string_view rest = target.substr(target.find("://") + 3);
  const auto path_at = rest.find_first_of("/?");
  rest = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // Rebuilt from _origin instead of passed on, so what is requested starts with exactly the origin
  // that the token check compares.
  if (origin == _origin) return _origin + std::string(rest);
  // The mirror passes the hub's Link header on unchanged, so its next pages
  // name the hub, which many users cannot reach: they are asked of the
  // endpoint, as the first page was.
  if (origin == origin_of(AppSettings::DEFAULT_HUB)) {
    if (rest.starts_with("/")) rest.remove_prefix(1);
    return _options.endpoint + std::string(rest);
  }
  return std::nullopt;
}

Listing HubClient::list(const RepoRef& ref) {
  Listing listing;
  const std::string who = ref.display();
  const std::string base = _options.endpoint + "api/" + api_kind(ref.kind) + "/" + encode_path(ref.id);
  const ListLimits& limits = _options.limits;
  // The byte total covers one listing: the revision answer, its pages and their retries.
  _total_bytes = 0;
  Answer answer(*this);
  // Both helpers empty the file list before returning, so a caller cannot take half a listing for
  // a whole one, and the returned copy costs little.
  const auto bad_answer = [&](const std::string& what) {
    listing.error = ListError::bad_answer;
    listing.message = "服务器对仓库 " + who + " 的应答无法识别 (" + what + ")";
    std::vector<RepoFile>().swap(listing.files);
    return listing;
  };
  const auto too_much = [&](const std::string& what) {
    listing.error = ListError::bad_answer;
    listing.message = "仓库 " + who + " 的文件列表" + what + "，已停止列出";
    std::vector<RepoFile>().swap(listing.files);
    return listing;
  };
  // Looked at before parsing, which would build a tree of any depth and size.
  const auto parse = [&](const std::string& body) -> std::optional<nlohmann::json> {
    if (!platform::json_within(body, limits.depth, limits.page_values)) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which is neither object nor
    // array and so fails the type checks that follow.
    return nlohmann::json::parse(body, nullptr, false);
  };
  const std::string nesting_text = "嵌套过深或条目过多 (每页最多 " + std::to_string(limits.page_values) + " 个值，" +
                                   std::to_string(limits.depth) + " 层)";

  // The revision's commit first: every file is then listed, and later
  // downloaded, from that one commit.
  if (!_get(base + "/revision/" + encode_component(ref.revision), answer, listing, ref)) return listing;
  {
    const auto doc = parse(answer.body);
    if (!doc) return bad_answer(nesting_text);
    if (!doc->is_object() || !doc->contains("sha") || !(*doc)["sha"].is_string()) return bad_answer("没有提交编号");
    // Lower-cased before the check because the commit becomes part of URLs and a folder name in
    // the cache, where is_commit accepts lower case only.
    listing.commit = lower((*doc)["sha"].get<std::string>());
    if (!is_hex(listing.commit, 40)) return bad_answer("提交编号无效");
  }

  std::string url = base + "/tree/" + listing.commit;
  if (!ref.folder.empty()) url += "/" + encode_path(ref.folder);
  url += "?recursive=true&expand=false";
  // Every page asked so far: a next link back to one of them is a loop.
  std::unordered_set<std::string> asked{url};
  std::size_t entries = 0;
  ListProgress progress;
  for (int page = 1;; ++page) {
    if (!_get(url, answer, listing, ref)) {
      std::vector<RepoFile>().swap(listing.files);
      return listing;
    }
    const auto doc = parse(answer.body);
    // Frees the text once the tree is built, so a large page is not held twice while its entries
    // are read.
    std::string().swap(answer.body);
    if (!doc) return bad_answer(nesting_text);
    if (!doc->is_array()) return bad_answer("文件列表不是数组");
    // Folders count too, and the limit is applied before the page's entries are turned into files.
    entries += doc->size();
    if (entries > limits.entries) return too_much("超过 " + std::to_string(limits.entries) + " 个条目");
    for (const auto& entry : *doc) {
      if (!entry.is_object()) return bad_answer("文件列表的条目无效");
      const auto type = entry.find("type");
      // Folders and entries of unknown type are skipped, while an entry that is no object fails
      // the whole listing.
      if (type == entry.end() || !type->is_string() || *type != "file") continue;
      RepoFile file;
      const auto path = entry.find("path");
      const auto size = entry.find("size");
      // is_number_unsigned also rejects negative and fractional sizes.
      if (path == entry.end() || !path->is_string() || size == entry.end() || !size->is_number_unsigned()) {
        return bad_answer("文件条目缺少路径或大小");
      }
      file.path = path->get<std::string>();
      const auto n = size->get<std::uint64_t>();
      // A larger value would turn negative in the signed file.size.
      if (file.path.empty() || n > static_cast<std::uint64_t>(INT64_MAX)) return bad_answer("文件条目无效");
      file.size = static_cast<std::int64_t>(n);
      // A missing or malformed hash does not fail the entry; the field stays empty and blob_name
      // copes with that.
      if (const auto oid = entry.find("oid"); oid != entry.end() && oid->is_string()) {
        const std::string value = lower(oid->get<std::string>());
        if (is_hex(value, 40)) file.git_sha1 = value;
      }
      if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
        // The large-file SHA-256 and its size; "xetHash" is another hash and never used.
        if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) {
          const std::string value = lower(oid->get<std::string>());
          if (is_hex(value, 64)) file.sha256 = value;
        }
        if (const auto lsize = lfs->find("size"); lsize != lfs->end() && lsize->is_number_unsigned()) {
          // Two different sizes for one file mean the answer cannot be relied on, so the listing
          // stops instead of choosing one.
          if (lsize->get<std::uint64_t>() != n) return bad_answer("文件大小前后不一");
        }
        // The git id belongs to the small pointer file, not the content.
        file.git_sha1.clear();
      }
      listing.files.push_back(std::move(file));
    }
    ++progress.pages;
    progress.files = listing.files.size();
    if (_options.on_progress) _options.on_progress(progress);
    const auto next = next_link(answer.head.headers);
    if (!next) break;
    // Next pages come from the endpoint, never elsewhere (the token goes with them).
    auto target = _next_page(*next);
    if (!target) return bad_answer("下一页的地址在另一台主机上");
    // insert reports false for a URL asked before. If page 2 links to the first page, the message
    // speaks of page 3.
    if (!asked.insert(*target).second) {
      listing.error = ListError::bad_answer;
      listing.message = "服务器对仓库 " + who + " 的文件列表陷入循环 (第 " + std::to_string(page + 1) +
                        " 页指回已读过的一页)，已停止列出";
      std::vector<RepoFile>().swap(listing.files);
      return listing;
    }
    // Tested only when a further page exists, so a listing of exactly limits.pages pages succeeds.
    if (page >= limits.pages) return too_much("超过 " + std::to_string(limits.pages) + " 页");
    url = std::move(*target);
  }
  return listing;
}

}  // namespace quorvel::hub
