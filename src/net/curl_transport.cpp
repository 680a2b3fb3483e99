#include "net/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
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

// Per-transfer state shared with libcurl's callbacks.
struct Transfer {
  HttpReceiver* receiver = nullptr;
  double read_timeout = 60.0;
  HttpResponseHead head;  // the response whose headers are arriving
  std::vector<HttpHeaders> redirects;
  bool head_delivered = false;
  bool receiver_stopped = false;
  bool timed_out = false;
  Clock::time_point last_activity = Clock::now();

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    head.redirects = redirects;
    if (!receiver->on_head(head)) {
      receiver_stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response begins; the one before it was a redirect or an interim 1xx.
    if (t->head.status >= 300 && t->head.status < 400) t->redirects.push_back(t->head.headers);
    t->head = {};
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
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (n > 0 && !t->receiver->on_body(data, n)) {
    t->receiver_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Time held inside the receiver (pause, speed limit) is not a stall.
  t->last_activity = Clock::now();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->receiver->keep_going()) {
    t->receiver_stopped = true;
    return 1;
  }
  const std::chrono::duration<double> idle = Clock::now() - t->last_activity;
  if (idle.count() > t->read_timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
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
  struct Lease {
    Shared& shared;
    CURL* handle;
    ~Lease() {
      if (handle) shared.release(handle);
    }
  } lease{*shared_, shared_->acquire()};
  if (!lease.handle) return {TransferResult::Kind::failed, "curl_easy_init failed"};
  CURL* h = lease.handle;

  Transfer t;
  t.receiver = &receiver;
  t.read_timeout = request.read_timeout;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  if (request.range) add_header("Range: " + *request.range);
  if (request.if_range) add_header("If-Range: " + *request.if_range);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout * 1000));
  // Ranges count bytes of the file on disk: never let the client decode bodies.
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
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (shared_->handle) curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  t.last_activity = Clock::now();
  const CURLcode code = curl_easy_perform(h);

  if (t.receiver_stopped) return {TransferResult::Kind::aborted, {}};
  if (t.timed_out) {
    return {TransferResult::Kind::transient,
            "Read timed out: no data for " + std::to_string(static_cast<long>(request.read_timeout)) + " s"};
  }
  if (code == CURLE_OK) {
    // A response without a body (an empty file, a bare 404) still has a head.
    if (!t.deliver_head()) return {TransferResult::Kind::aborted, {}};
    return {TransferResult::Kind::ok, {}};
  }
  std::string error = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  return {is_transient(code) ? TransferResult::Kind::transient : TransferResult::Kind::failed, error};
}

std::shared_ptr<HttpTransport> make_default_transport() { return std::make_shared<CurlTransport>(); }

}  // namespace quorvel::net
