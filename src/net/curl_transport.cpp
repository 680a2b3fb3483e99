#include "net/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel::net {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// "12", "0.5": seconds as a person reads them.
std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

std::string bytes_text(std::int64_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " 字节";
}

// A header line we may send: a token name and a value without control characters.
bool sendable_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

// Per-transfer state shared with libcurl's callbacks, all on the calling thread.
//
// The limits run on a clock that stands still while the receiver holds the
// transfer inside on_head or on_body: a pause, the speed limit or a long check of
// the partial file must never look like a slow or silent server.
struct Transfer {
  enum class Stop { none, receiver, read_timeout, head_timeout, too_slow, downgrade, head_too_large };

  // libcurl refuses more than 300 KB of head per response, but as a transient
  // receive error that would be retried; we stop a little earlier and say why.
  static constexpr std::size_t max_head_bytes = 256 * 1024;

  CURL* handle = nullptr;
  HttpReceiver* receiver = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponseHead head;  // the response whose headers are arriving
  std::size_t head_bytes = 0;  // of that response so far
  std::vector<HttpHeaders> redirects;
  bool head_delivered = false;
  bool final_head = false;  // the head of the response that carries the body is complete
  Stop stop = Stop::none;
  std::string refused_url;  // where a refused redirect led, without credentials

  Clock::time_point started = Clock::now();
  Clock::duration held{};
  double last_data = 0.0;  // on the transfer clock
  std::int64_t body_bytes = 0;
  double slow_since = 0.0;  // start of the stretch the low-speed limit measures ...
  std::int64_t slow_since_bytes = 0;  // ... and the body bytes before it

  // Seconds since the start, not counting time held by the receiver.
  double clock() const { return std::chrono::duration<double>(Clock::now() - started - held).count(); }

  template <class Call>
  bool hold(Call&& call) {
    const auto entered = Clock::now();
    const bool go_on = call();
    held += Clock::now() - entered;
    return go_on;
  }

  void head_complete() {
    if (final_head) return;
    final_head = true;
    slow_since = clock();
    slow_since_bytes = body_bytes;
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    head.redirects = redirects;
    if (!hold([&] { return receiver->on_head(head); })) {
      stop = Stop::receiver;
      return false;
    }
    return true;
  }

  // At the blank line that ends a head. False refuses where a redirect leads.
  bool end_of_head() {
    if (head.status >= 100 && head.status < 200) return true;  // interim; the real one follows
    if (head.status >= 300 && head.status < 400) {
      if (const auto location = head.headers.get("location")) return may_follow(*location);
    }
    head_complete();
    return true;
  }

  // An https transfer never goes on over plain http, at any hop.
  bool may_follow(const std::string& location) {
    char* current = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return true;
    Url url(curl_url());
    // Resolved as libcurl resolves it; what does not parse, libcurl refuses itself.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, current, CURLU_ALLOW_SPACE) != CURLUE_OK) return true;
    const std::string from = url_part(url.get(), CURLUPART_SCHEME);
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return true;
    if (!iequals(from, "https") || !iequals(url_part(url.get(), CURLUPART_SCHEME), "http")) return true;
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
    refused_url = url_part(url.get(), CURLUPART_URL);
    stop = Stop::downgrade;
    return false;
  }

  // False once a limit is exceeded.
  bool within_limits() {
    const HttpRequest& r = *request;
    const double now = clock();
    if (!final_head && r.head_timeout > 0 && now > r.head_timeout) {
      stop = Stop::head_timeout;
      return false;
    }
    if (r.read_timeout > 0 && now - last_data > r.read_timeout) {
      stop = Stop::read_timeout;
      return false;
    }
    if (final_head && r.low_speed_bytes > 0 && r.low_speed_time > 0) {
      if (body_bytes - slow_since_bytes >= r.low_speed_bytes) {
        slow_since = now;
        slow_since_bytes = body_bytes;
      } else if (now - slow_since >= r.low_speed_time) {
        stop = Stop::too_slow;
        return false;
      }
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_data = t->clock();
  if (line.empty()) return t->end_of_head() ? n : 0;
  if (line.starts_with("HTTP/")) {
    // A new response begins; the one before it was a redirect or an interim 1xx.
    if (t->head.status >= 300 && t->head.status < 400) t->redirects.push_back(t->head.headers);
    t->head = {};
    t->head_bytes = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      t->head.status = code;
    }
    return n;
  }
  t->head_bytes += n;
  if (t->head_bytes > Transfer::max_head_bytes) {
    t->stop = Transfer::Stop::head_too_large;
    return 0;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->head.headers.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->head_complete();  // body bytes come only from the final response
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (n > 0 && !t->hold([&] { return t->receiver->on_body(data, n); })) {
    t->stop = Transfer::Stop::receiver;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body_bytes += static_cast<std::int64_t>(n);
  t->last_data = t->clock();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->receiver->keep_going()) {
    t->stop = Transfer::Stop::receiver;
    return 1;
  }
  return t->within_limits() ? 0 : 1;
}

bool is_transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct CurlTransport::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Finished easy handles, reset and kept for the next transfer: each keeps the
  // internal machinery curl_easy_perform would otherwise build and tear down for
  // every file, which shows when many small files go one after another.
  static constexpr std::size_t max_idle = 16;
  std::mutex idle_lock;
  std::vector<CURL*> idle;

  CURL* acquire() {
    {
      std::lock_guard lock(idle_lock);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(idle_lock);
      if (idle.size() < max_idle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  Shared() {
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (handle) curl_share_cleanup(handle);
  }
};

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

CurlTransport::~CurlTransport() = default;

TransferResult CurlTransport::get(const HttpRequest& request, HttpReceiver& receiver) {
  using Kind = TransferResult::Kind;
  // Our texts are UTF-8; libcurl reads an international host name through the
  // locale's character set, which under "C" knows no letters beyond ASCII.
  const platform::Utf8ThreadLocale utf8_locale;

  // Bodies are stored as sent: ranges count bytes of the file on disk. No Referer
  // either (CURLOPT_AUTOREFERER stays off): a mirror answers a foreign one with a page.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  if (request.range && !sendable_header("Range", *request.range)) {
    return {Kind::failed, printable_text("无效的请求头: Range: " + *request.range)};
  }
  for (const auto& [name, value] : request.headers) {
    if (!sendable_header(name, value)) return {Kind::failed, printable_text("无效的请求头: " + name)};
  }
  bool listed = add_header("Accept-Encoding: identity");
  if (request.range) listed = listed && add_header("Range: " + *request.range);
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    listed = listed && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!listed) return {Kind::failed, "out of memory"};

  struct Lease {
    Shared& shared;
    CURL* handle;
    ~Lease() {
      if (handle) shared.release(handle);
    }
  } lease{*shared_, shared_->acquire()};
  if (!lease.handle) return {Kind::failed, "curl_easy_init failed"};
  CURL* h = lease.handle;

  Transfer t;
  t.handle = h;
  t.receiver = &receiver;
  t.request = &request;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  for (const auto& entry : options_.connect_to) {
    if (curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str())) {
      connect_to.release();
      connect_to.reset(grown);
    }
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  // A custom Authorization header stays with the first host, port and scheme.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_AUTOREFERER, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's head
  if (request.connect_timeout > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout * 1000));
  }
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Fewer, larger socket reads (libcurl's default is 16 KB, the curl tool's 100 KB):
  // on a fast link each read costs a poll and a recv. The worker still writes
  // the body in pieces of at most 8192 bytes.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvel/0.1");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, platform::path_to_utf8(options_.ca_file).c_str());
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (shared_->handle) curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  t.started = Clock::now();
  const CURLcode code = curl_easy_perform(h);
  // The handle goes back to the pool with these lists gone: it must not keep them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);

  const auto done = [](Kind kind, const std::string& text) { return TransferResult{kind, printable_text(text)}; };
  switch (t.stop) {
    case Transfer::Stop::receiver:
      return {Kind::aborted, {}};
    case Transfer::Stop::read_timeout:
      return done(Kind::transient, "读取超时: " + seconds_text(request.read_timeout) + " 秒内没有收到数据");
    case Transfer::Stop::head_timeout:
      return done(Kind::transient, "等待服务器响应超时: " + seconds_text(request.head_timeout) + " 秒内未收到完整的响应头");
    case Transfer::Stop::too_slow:
      return done(Kind::transient, "速度过低: " + seconds_text(request.low_speed_time) + " 秒内不足 " +
                                       bytes_text(request.low_speed_bytes));
    case Transfer::Stop::downgrade:
      return done(Kind::failed, "拒绝从 HTTPS 重定向到 HTTP: " + t.refused_url);
    case Transfer::Stop::head_too_large:
      return done(Kind::failed, "服务器响应头过大");
    case Transfer::Stop::none:
      break;
  }
  if (code == CURLE_OK) {
    // A response without a body (an empty file, a bare 404) still has a head.
    if (!t.deliver_head()) return {Kind::aborted, {}};
    return {Kind::ok, {}};
  }
  // libcurl reports a header line beyond its limit (100 KB) as a failed
  // allocation; no allocation that small fails for real first.
  bool head_too_large = code == CURLE_OUT_OF_MEMORY;
#if LIBCURL_VERSION_NUM >= 0x080600
  head_too_large = head_too_large || code == CURLE_TOO_LARGE;
#endif
  if (!t.final_head && head_too_large) {
    return done(Kind::failed, "服务器响应头过大");
  }
  std::string error = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  return done(is_transient(code) ? Kind::transient : Kind::failed, error);
}

std::shared_ptr<HttpTransport> make_default_transport() { return std::make_shared<CurlTransport>(); }

}  // namespace quorvel::net
