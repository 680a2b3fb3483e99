// How a transfer runs (see also curl_transport.h).
//
// get() drives its transfer on the caller's own thread, in a multi handle lent
// to it for the while (Shared::Driver): curl_multi_perform runs libcurl and its
// callbacks, the caller hands what they left to the receiver, then sleeps in
// curl_multi_poll until a socket is ready, one of libcurl's timers is due, a
// limit could run out or the receiver's wake calls curl_multi_wakeup. A small
// file's request, head, body and end thus never pass between threads. The
// connections stay with the multi handle when it goes back, for the next
// caller; the most recently returned is lent first.
//
// The header callback parses heads and publishes the final one; the write callback
// appends body bytes to a buffer of the transfer (at most Transfer::buffer_limit)
// and, when it is full, returns CURL_WRITEFUNC_PAUSE: libcurl keeps that piece and
// stops reading the socket until the caller has handed the buffer on and resumes
// it. While the receiver holds the transfer (a pause, the speed limit) nothing
// reads the socket, and its bytes wait on the server.
//
// The first piece of each answer's body has its connection acknowledge what
// arrives at once (acknowledge_promptly); the socket is found among those
// libcurl opened in that multi handle by the ports libcurl names for the
// transfer.
//
// The limits (read, head, low speed) are checked on a clock that stops while
// the receiver holds the transfer in on_head or on_body. The receiver is asked
// keep_going whenever something arrived, it woke the caller or a limit may have
// run out; one that takes no wake function is asked at least once a second. A
// transfer stopped on this side (the receiver, a limit) leaves its multi handle
// at once, and its easy handle goes back to the pool.
//
// start() transfers have no caller: one transfer thread per transport loops
// over their commands (start, resume, cancel), curl_multi_perform on its own
// multi handle, finished transfers from curl_multi_info_read and
// curl_multi_poll. Their callbacks hand the head and each piece straight to the
// handler (AsyncOp); the loop checks their limits between polls, ends them,
// follows their redirects and calls on_done. Only that thread touches its
// multi handle and the easy handles in it.
#include "net/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "net/proxy.h"
#include "platform/platform.h"

namespace quorvel::net {
namespace {

using Clock = std::chrono::steady_clock;

// The largest piece libcurl reads from a socket at once, and the largest piece of
// body the receiver is given.
constexpr std::size_t max_piece = 100 * 1024;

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

// A header line we may send: a token name and a value without control characters.
bool sendable_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) { return c != '\t' && is_control_byte(c); });
}

struct AsyncOp;
bool op_head(AsyncOp& op, const HttpResponseHead& head, bool proxy_challenged);
void op_activity(AsyncOp& op);
std::size_t op_body(AsyncOp& op, const char* data, std::size_t size);

// The sockets libcurl opened for the connections of one multi handle, with the
// ports they were last seen to join. libcurl names the socket of a transfer
// under way only for a connect-only one, so a transfer finds its own by its
// ports. Used by whichever thread drives that multi handle.
struct OpenedSocket {
  curl_socket_t socket = CURL_SOCKET_BAD;
  long local_port = 0;
  long remote_port = 0;
};
using SocketBook = std::vector<OpenedSocket>;

// One hop of a transfer, in the hands of the thread that drives its multi
// handle: it runs libcurl's callbacks, which fill these fields, and talks to the
// receiver or handler. Only `nudged` is set from other threads.
struct Transfer {
  enum class Stop {
    none, receiver, read_timeout, head_timeout, too_slow, downgrade, head_too_large, proxy_auth,
    head_cut,  // the connection closed inside a head
  };

  // libcurl refuses more than 300 KB of head per response, but as a transient
  // receive error that would be retried; we stop a little earlier and say why.
  static constexpr std::size_t max_head_bytes = 256 * 1024;
  // Body bytes held for the caller before libcurl is paused (and the socket stops
  // being read). The caller swaps the whole buffer out, hands it on and only then
  // lets libcurl go on, so a transfer holds little more than this.
  static constexpr std::size_t default_buffer_limit = 256 * 1024;
  static constexpr std::size_t initial_buffer = 64 * 1024;
  std::size_t buffer_limit = default_buffer_limit;  // HttpRequest::read_ahead, set before it starts

  // The body of a redirect is read and dropped (so the connection stays open for
  // the next request) up to this much; beyond it the connection is given up.
  static constexpr std::size_t max_redirect_body = 64 * 1024;

  // The driving thread's (set up before the handle is added).
  CURL* handle = nullptr;
  SocketBook* sockets = nullptr;  // of the multi handle it runs in
  // A transfer started with start(): it has no caller's thread, and the
  // transfer thread hands everything to the operation's handler itself.
  AsyncOp* op = nullptr;
  std::string url;  // of this hop
  HttpResponseHead head;  // the response whose headers are arriving
  std::size_t head_bytes = 0;  // of that response so far
  std::vector<HttpHeaders> redirects;
  bool final_head = false;  // the head of the response that carries the body is complete
  bool head_ended = false;  // the blank line after the arriving response's head came
  bool acknowledged = false;  // the first piece of that response's body was acknowledged at once
  bool in_multi = false;
  bool redirecting = false;  // the response is a redirect the caller follows
  std::atomic<bool> proxy_challenged{false};  // a proxy asked for credentials (407)
  std::size_t dropped = 0;   // body bytes of that redirect
  std::array<char, CURL_ERROR_SIZE> errbuf{};  // read once the hop is over

  std::uint64_t activity = 0;   // header lines and body pieces that arrived
  bool head_ready = false;      // `ready_head` holds the final head
  HttpResponseHead ready_head;
  std::vector<char> incoming;   // body bytes not yet taken by the caller
  bool paused = false;          // libcurl holds the next piece until resumed
  std::atomic<bool> nudged{false};  // the receiver asked to be asked keep_going, from any thread
  Stop stop = Stop::none;       // why a callback stopped it
  std::string refused_url;      // where a refused redirect led, without credentials
  std::string next_url;         // where a redirect leads, for the caller's next hop

  // The final head is complete; the caller may pass it on.
  // False: the handler of an operation refused it.
  bool head_complete() {
    if (final_head) return true;
    final_head = true;
    return publish_head();
  }

  bool publish_head() {
    if (op) {
      HttpResponseHead ready = head;
      ready.redirects = redirects;
      return op_head(*op, ready, proxy_challenged);
    }
    ready_head = head;
    ready_head.redirects = redirects;
    head_ready = true;
    ++activity;
    return true;
  }

  // At the blank line that ends a head. False refuses where a redirect leads.
  bool end_of_head() {
    head_ended = true;
    if (head.status >= 100 && head.status < 200) return true;  // interim; the real one follows
    // A proxy's demand for credentials: libcurl asks again with them when it has
    // some, else this is the answer (its body, or the end, makes it final).
    if (head.status == 407) {
      proxy_challenged = true;
      return true;
    }
    if (head.status >= 300 && head.status < 400) {
      if (const auto location = head.headers.get("location")) return follow(*location);
    }
    return head_complete();
  }

  // The caller follows redirects itself, one transfer per hop, so that each hop
  // gets the proxy its host calls for. An https transfer never goes on over plain
  // http, at any hop.
  bool follow(const std::string& location) {
    Url url(curl_url());
    // Resolved as libcurl resolves it. A Location that does not parse leaves this
    // response the final one, for the receiver to judge.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, this->url.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
      return head_complete();
    }
    Url from(curl_url());
    const bool from_https =
        from && curl_url_set(from.get(), CURLUPART_URL, this->url.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK &&
        iequals(url_part(from.get(), CURLUPART_SCHEME), "https");
    if (!from_https || !iequals(url_part(url.get(), CURLUPART_SCHEME), "http")) {
      redirecting = true;
      redirects.push_back(head.headers);
      next_url = url_part(url.get(), CURLUPART_URL);
      return true;
    }
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);
    refused_url = url_part(url.get(), CURLUPART_URL);
    stop = Stop::downgrade;
    return false;
  }

  void fail_head_too_large() { stop = Stop::head_too_large; }

  // libcurl is done with the hop. A response without a body (an empty file, a
  // bare 404) still has a head to pass on. But a connection closed inside a
  // head ends as a success too (libcurl 7.88), or as a body cut short when a
  // Content-Length came before the cut: a head that never reached its blank
  // line is a cut connection, never an answer. (A cut inside the status line
  // is libcurl's "empty reply".)
  void ended(CURLcode code) {
    if (final_head || redirecting) return;
    if (!head_ended) {
      if (stop == Stop::none && (code == CURLE_OK || code == CURLE_PARTIAL_FILE)) stop = Stop::head_cut;
      return;
    }
    if (code == CURLE_OK) publish_head();
  }
};

int on_socket_opened(void* book, curl_socket_t socket, curlsocktype purpose) {
  auto& opened = *static_cast<SocketBook*>(book);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    std::erase_if(opened, [&](const OpenedSocket& s) { return s.socket == socket; });
    opened.push_back({socket});
  }
  return CURL_SOCKOPT_OK;
}

// At the first piece of an answer's body: what arrives on its
// connection is acknowledged at once until the next request goes out. A
// server may hold the last bytes of an answer until those before them are
// acknowledged (nginx with tcp_nopush, when the answer ends in a short
// segment), while a client that has just sent a request acknowledges only
// when its delayed-ACK timer runs out: 40 ms on Linux, longer than a whole
// small file takes over a fast link.
void acknowledge_promptly(CURL* h, SocketBook& opened_sockets) {
  long local = 0;
  long remote = 0;
  if (curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0 ||
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &remote) != CURLE_OK) {
    return;
  }
  const auto joins = [&](const OpenedSocket& s) { return s.local_port == local && s.remote_port == remote; };
  // The ports last seen, checked again: a closed socket's number may serve
  // another connection by now, or a file.
  for (const auto& s : opened_sockets) {
    long now_local = 0;
    long now_remote = 0;
    if (joins(s) && platform::socket_ports(static_cast<std::intptr_t>(s.socket), now_local, now_remote) &&
        now_local == local && now_remote == remote) {
      platform::acknowledge_now(static_cast<std::intptr_t>(s.socket));
      return;
    }
  }
  // A new connection, or a stale entry: every socket's ports are read again,
  // and those that are no connection any more are forgotten.
  std::erase_if(opened_sockets, [](OpenedSocket& s) {
    return !platform::socket_ports(static_cast<std::intptr_t>(s.socket), s.local_port, s.remote_port);
  });
  if (const auto found = std::find_if(opened_sockets.begin(), opened_sockets.end(), joins);
      found != opened_sockets.end()) {
    platform::acknowledge_now(static_cast<std::intptr_t>(found->socket));
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->op) {
    op_activity(*t->op);
  } else {
    ++t->activity;
  }
  if (line.empty()) return t->end_of_head() ? n : 0;
  if (line.starts_with("HTTP/")) {
    // A new response begins; the one before it was an interim 1xx or a proxy's 407.
    t->head = {};
    t->head_bytes = 0;
    t->head_ended = false;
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
    t->fail_head_too_large();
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

// Appends to the caller's buffer; a full one pauses the transfer, and libcurl
// offers the same bytes again once the caller has made room and resumed it.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->redirecting) {
    t->dropped += n;
    return t->dropped > Transfer::max_redirect_body ? 0 : n;
  }
  if (!t->head_complete()) return 0;  // body bytes come only from the final response
  if (n == 0) return 0;
  if (!t->acknowledged) {
    t->acknowledged = true;
    acknowledge_promptly(t->handle, *t->sockets);
  }
  if (t->op) return op_body(*t->op, data, n);
  if (!t->incoming.empty() && t->incoming.size() + n > t->buffer_limit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The buffer grows to its limit only when the caller falls behind: a small
  // file's transfer then takes no large block, whose first touch faults in
  // every page and whose release makes the other cores drop their mappings.
  if (t->incoming.capacity() == 0) t->incoming.reserve(std::min(t->buffer_limit, std::max(n, Transfer::initial_buffer)));
  t->incoming.insert(t->incoming.end(), data, data + n);
  ++t->activity;
  return n;
}

// The caller's side of the limits. They run on a clock that stands still while
// the receiver holds the transfer inside on_head or on_body: a pause, the speed
// limit or a long check of the partial file must never look like a slow or silent
// server. While the receiver holds it, the buffer fills and libcurl is paused, so
// that time is held too.
struct Limits {
  const HttpRequest& request;
  Clock::time_point started = Clock::now();
  Clock::duration held{};
  bool final_head = false;
  double last_data = 0.0;  // on the transfer clock
  std::int64_t body_bytes = 0;
  double slow_since = 0.0;  // start of the stretch the low-speed limit measures ...
  std::int64_t slow_since_bytes = 0;  // ... and the body bytes before it

  explicit Limits(const HttpRequest& r) : request(r) {}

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
    final_head = true;
    slow_since = clock();
    slow_since_bytes = body_bytes;
  }

  // Seconds on the transfer clock until the first limit could run out (a
  // little after, so that check() then sees it); negative: none applies.
  double next_check() const {
    const HttpRequest& r = request;
    const double now = clock();
    double until = -1.0;
    const auto consider = [&](double at) {
      const double left = std::max(at - now, 0.0) + 0.005;
      if (until < 0 || left < until) until = left;
    };
    if (!final_head && r.head_timeout > 0) consider(r.head_timeout);
    if (r.read_timeout > 0) consider(last_data + r.read_timeout);
    if (final_head && r.low_speed_bytes > 0 && r.low_speed_time > 0) consider(slow_since + r.low_speed_time);
    return until;
  }

  // Stop::none while within every limit.
  Transfer::Stop check() {
    const HttpRequest& r = request;
    const double now = clock();
    if (!final_head && r.head_timeout > 0 && now > r.head_timeout) return Transfer::Stop::head_timeout;
    if (r.read_timeout > 0 && now - last_data > r.read_timeout) return Transfer::Stop::read_timeout;
    if (final_head && r.low_speed_bytes > 0 && r.low_speed_time > 0) {
      if (body_bytes - slow_since_bytes >= r.low_speed_bytes) {
        slow_since = now;
        slow_since_bytes = body_bytes;
      } else if (now - slow_since >= r.low_speed_time) {
        return Transfer::Stop::too_slow;
      }
    }
    return Transfer::Stop::none;
  }
};

// What a failure is; libcurl's own text stays as its detail.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::name_not_resolved;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::proxy_not_resolved;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connection_refused;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::connect_timeout;
    case CURLE_SSL_CONNECT_ERROR:
      return ErrorKind::tls;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorKind::certificate;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return ErrorKind::certificate_problem;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorKind::connection_reset;
    case CURLE_GOT_NOTHING:
      return ErrorKind::got_nothing;
    case CURLE_PARTIAL_FILE:
      return ErrorKind::body_cut;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::too_many_redirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::unsupported_protocol;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::bad_link;
    case CURLE_PROXY:
      return ErrorKind::proxy;
    default:
      return ErrorKind::other;
  }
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


// Sets the proxy of one hop; true when the hop goes through a proxy, named
// here or left to libcurl's reading of the environment. Credentials go in their own options, never into a link that
// could end up in a message.
bool set_proxy(CURL* h, const ProxyConfig& config, const std::string& url, bool storage_hop) {
  auto use = [&](const std::string& proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "": direct, whatever the environment says
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");             // no_proxy is the environment's, not ours
    return !proxy.empty();
  };
  if (storage_hop && !config.storage_url.empty()) return use(config.storage_url);
  switch (config.mode) {
    case ProxyConfig::Mode::environment:
      // libcurl reads the variables itself; whether one applies is known
      // here too, so that a failure to reach it names the proxy.
      return !environment_proxy_for(url).empty();
    case ProxyConfig::Mode::none:
      return use({});
    case ProxyConfig::Mode::system:
      if (const auto found = system_proxy_for(url)) {
#ifdef _WIN32
        // A company proxy that asks for NTLM or Negotiate gets the signed-in
        // user's own credentials through SSPI, as Windows' own programs do.
        if (!found->empty() && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI)) {
          curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
          curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NTLM | CURLAUTH_NEGOTIATE);
        }
#endif
        return use(*found);
      }
      return !environment_proxy_for(url).empty();
    case ProxyConfig::Mode::manual:
      if (!config.user.empty() || !config.password.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, config.user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, config.password.c_str());
        // Basic, Digest, NTLM or Negotiate, whichever the proxy asks for.
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
      }
      return use(config.url);
  }
  return false;
}


// What every hop of one request shares: the header lists (every header for the
// first origin, and the same without Authorization for any other a redirect
// leads to: libcurl's own rule), the CONNECT_TO list and the proxy settings.
struct Plan {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_slist, SlistDeleter> headers_elsewhere;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  ProxyConfig proxy;
  std::string first_origin;
};

// Null when the request can go; else why it cannot.
std::optional<TransferResult> make_plan(const HttpRequest& request, const CurlTransport::Options& options, Plan& plan) {
  using Kind = TransferResult::Kind;
  // Bodies are stored as sent: ranges count bytes of the file on disk. No Referer
  // either (CURLOPT_AUTOREFERER stays off): a mirror answers a foreign one with a page.
  auto add_header = [](std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
      list.release();
      list.reset(grown);
    }
    return grown != nullptr;
  };
  if (request.range && !sendable_header("Range", *request.range)) {
    return TransferResult{Kind::failed, printable_text("无效的请求头: Range: " + *request.range)};
  }
  for (const auto& [name, value] : request.headers) {
    if (!sendable_header(name, value)) return TransferResult{Kind::failed, printable_text("无效的请求头: " + name)};
  }
  bool listed = true;
  for (auto* list : {&plan.headers, &plan.headers_elsewhere}) {
    listed = listed && add_header(*list, "Accept-Encoding: identity");
    if (request.range) listed = listed && add_header(*list, "Range: " + *request.range);
    for (const auto& [name, value] : request.headers) {
      if (list == &plan.headers_elsewhere && iequals(name, "authorization")) continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      listed = listed && add_header(*list, value.empty() ? name + ";" : name + ": " + value);
    }
  }
  if (!listed) return TransferResult{Kind::failed, "out of memory"};
  for (const auto& entry : options.connect_to) add_header(plan.connect_to, entry);
  plan.proxy = options.proxy ? options.proxy->get() : ProxyConfig{};
  plan.first_origin = origin_of(request.url);
  return std::nullopt;
}

// Sets up the handle for one hop of `t`; true when a proxy was named for it.
bool setup_hop(CURL* h, Transfer& t, const HttpRequest& request, const Plan& plan,
               const CurlTransport::Options& options, CURLSH* share) {
  // The token stays with the origin asked; any other is a storage host.
  const bool elsewhere = origin_of(t.url) != plan.first_origin;
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
  curl_easy_setopt(h, CURLOPT_AUTOREFERER, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's head
  const bool proxied = set_proxy(h, plan.proxy, t.url, elsewhere);
  if (request.connect_timeout > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout * 1000));
  }
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Fewer, larger socket reads (libcurl's default is 16 KB, the curl tool's 100 KB):
  // on a fast link each read costs a poll and a recv. The body still reaches the
  // receiver in pieces of at most this size.
  // A small read-ahead asks for small reads too: libcurl's read is taken whole.
  if (request.read_ahead > 0) t.buffer_limit = std::max<std::size_t>(request.read_ahead, 16 * 1024);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(std::min(max_piece, t.buffer_limit)));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvel/0.1");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    const std::string ca = platform::path_to_utf8(options.ca_file);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca.c_str());
  }
  if (plan.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, plan.connect_to.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, (elsewhere ? plan.headers_elsewhere : plan.headers).get());
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, t.sockets);
  return proxied;
}

// The handle must not keep the plan's lists, nor the hop's error buffer, once
// it goes back to the pool or on to the next hop.
void forget_hop(CURL* h) {
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
}

// What a finished hop that leads nowhere further comes to. `stop`: why it was
// stopped before libcurl ended it, if it was.
TransferResult hop_result(Transfer::Stop stop, CURLcode code, CURL* h, const Transfer& t, bool proxied,
                          bool final_head, const HttpRequest& request) {
  using Kind = TransferResult::Kind;
  using Stop = Transfer::Stop;
  const auto result = [](Kind kind, TaskError failure) {
    failure.detail = printable_text(failure.detail);
    return TransferResult{kind, {}, std::move(failure)};
  };
  switch (stop) {
    case Stop::receiver:
      return {Kind::aborted, {}};
    case Stop::read_timeout:
      return result(Kind::transient, {.kind = ErrorKind::read_timeout, .seconds = request.read_timeout});
    case Stop::head_timeout:
      return result(Kind::transient, {.kind = ErrorKind::head_timeout, .seconds = request.head_timeout});
    case Stop::too_slow:
      return result(Kind::transient,
                    {.kind = ErrorKind::too_slow, .size = request.low_speed_bytes, .seconds = request.low_speed_time});
    case Stop::downgrade:
      return result(Kind::failed, {.kind = ErrorKind::https_downgrade, .detail = t.refused_url});
    case Stop::head_too_large:
      return result(Kind::failed, {.kind = ErrorKind::head_too_large});
    case Stop::proxy_auth:
      return result(Kind::failed, {.kind = ErrorKind::proxy_auth});
    case Stop::head_cut:
      return result(Kind::transient, {.kind = ErrorKind::head_cut});
    case Stop::none:
      break;
  }
  if (code == CURLE_OK) return {Kind::ok, {}};
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // A proxy that refused the credentials (or wanted some): through an HTTP
  // tunnel it answers the CONNECT with 407, a SOCKS5 one refuses the login.
  // (tinyproxy answers a CONNECT with wrong credentials 401.)
  if (connect_code == 407 || connect_code == 401) return result(Kind::failed, {.kind = ErrorKind::proxy_auth});
#if LIBCURL_VERSION_NUM >= 0x074900
  long proxy_error = 0;
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_error);
  if (code == CURLE_PROXY && (proxy_error == CURLPX_USER_REJECTED || proxy_error == CURLPX_NO_AUTH)) {
    return result(Kind::failed, {.kind = ErrorKind::proxy_auth});
  }
#endif
  // libcurl reports a header line beyond its limit (100 KB) as a failed
  // allocation; no allocation that small fails for real first.
  bool head_too_large = code == CURLE_OUT_OF_MEMORY;
#if LIBCURL_VERSION_NUM >= 0x080600
  head_too_large = head_too_large || code == CURLE_TOO_LARGE;
#endif
  if (!final_head && head_too_large) return result(Kind::failed, {.kind = ErrorKind::head_too_large});
  std::string error = t.errbuf[0] ? std::string(t.errbuf.data()) : std::string(curl_easy_strerror(code));
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  ErrorKind kind = kind_of(code);
  // Refused before any tunnel answered: the proxy itself is out of reach.
  if (proxied && code == CURLE_COULDNT_CONNECT && connect_code == 0) kind = ErrorKind::proxy_unreachable;
  return result(is_transient(code) ? Kind::transient : Kind::failed, {.kind = kind, .detail = error});
}

// A transfer started with start(), driven wholly by the transfer thread: its
// callbacks hand the head and body to the handler, a paused handler pauses the
// transfer (curl_easy_pause), and the loop checks its limits between polls, on
// a clock that stands still while the handler keeps it paused.
enum class OpCommand { start, resume, cancel };
struct OpPoster {
  virtual void post_op(OpCommand command, std::shared_ptr<AsyncOp> op) = 0;

 protected:
  ~OpPoster() = default;
};

struct AsyncOp : HttpOperation, std::enable_shared_from_this<AsyncOp> {
  AsyncOp(OpPoster& p, const HttpRequest& r, std::shared_ptr<HttpHandler> h) : poster(p), request(r), handler(std::move(h)) {}

  void resume() override { poster.post_op(OpCommand::resume, shared_from_this()); }
  void cancel() override { poster.post_op(OpCommand::cancel, shared_from_this()); }

  OpPoster& poster;
  const HttpRequest request;
  Plan plan;  // made by start(), before the transfer thread sees it
  // Transfer thread only from here on.
  std::shared_ptr<HttpHandler> handler;  // until on_done has returned
  CURL* handle = nullptr;
  std::shared_ptr<Transfer> transfer;  // the hop under way
  Limits limits{request};
  Transfer::Stop stop = Transfer::Stop::none;
  bool proxied = false;
  long hops = 0;
  bool paused = false;  // by the handler, since `paused_since`
  Clock::time_point paused_since;
  bool finished = false;
  std::optional<TransferResult> refused;  // before anything was sent

  bool running() const { return !finished && transfer && transfer->in_multi; }
};

bool op_head(AsyncOp& op, const HttpResponseHead& head, bool proxy_challenged) {
  op.limits.head_complete();
  op.limits.final_head = true;
  // Only a proxy answers 407; it is never the file (see get()).
  if (head.status == 407 || (head.status == 401 && proxy_challenged && !head.headers.get("x-error-code"))) {
    op.stop = Transfer::Stop::proxy_auth;
    return false;
  }
  if (!op.limits.hold([&] { return op.handler->on_head(head); })) {
    op.stop = Transfer::Stop::receiver;
    return false;
  }
  return true;
}

void op_activity(AsyncOp& op) { op.limits.last_data = op.limits.clock(); }

std::size_t op_body(AsyncOp& op, const char* data, std::size_t size) {
  if (op.stop != Transfer::Stop::none) return 0;
  HttpHandler::Body answer = HttpHandler::Body::abort;
  op.limits.hold([&] {
    answer = op.handler->on_body(data, size);
    return true;
  });
  switch (answer) {
    case HttpHandler::Body::taken:
      op.limits.body_bytes += static_cast<std::int64_t>(size);
      op.limits.last_data = op.limits.clock();
      return size;
    case HttpHandler::Body::pause:
      op.paused = true;
      op.paused_since = Clock::now();
      return CURL_WRITEFUNC_PAUSE;
    case HttpHandler::Body::abort:
      break;
  }
  op.stop = Transfer::Stop::receiver;
  return 0;
}

}  // namespace

struct CurlTransport::Shared : OpPoster {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Finished easy handles, reset and kept for the next transfer: each keeps the
  // internal machinery curl_easy_init would otherwise build and tear down for
  // every file, which shows when many small files go one after another.
  static constexpr std::size_t max_idle = 16;
  std::mutex idle_lock;
  std::vector<CURL*> idle;

  // A get() caller drives its transfer on its own thread, in a multi handle
  // lent to it for the while: its connections stay in it for the next caller.
  // The most recently returned is lent first, so one worker's files one after
  // another keep one connection.
  struct Driver {
    CURLM* multi = nullptr;
    SocketBook sockets;
    Driver() {
      // One transfer at a time: a few idle connections (the hub, its storage
      // host, a mirror) are all it can use again.
      multi = curl_multi_init();
      if (multi) configure(multi, 4);
    }
    ~Driver() {
      if (multi) curl_multi_cleanup(multi);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
  };
  static constexpr std::size_t max_idle_drivers = 8;
  std::vector<std::unique_ptr<Driver>> idle_drivers;  // under idle_lock

  // Every transfer gets a connection of its own, never an HTTP/2 stream on
  // another's: a mirror that caps each connection must see as many as there
  // are ranges. Up to `idle` connections are kept for the next request to a
  // server.
  static void configure(CURLM* m, long idle) {
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, idle);
  }

  // The transfer thread, for start(), and what it is asked to do. Only it
  // touches `multi` (curl_multi_wakeup aside, which any thread may call).
  CURLM* multi = nullptr;
  SocketBook sockets;  // of `multi`
  std::mutex loop_lock;
  bool stopping = false;                                                    // under loop_lock
  std::thread thread;                                                       // started under loop_lock
  std::vector<std::pair<OpCommand, std::shared_ptr<AsyncOp>>> op_commands;  // under loop_lock
  std::vector<std::shared_ptr<AsyncOp>> ops;  // transfer thread only: started, on_done not yet called
  const Options* options = nullptr;           // the transport's

  CURL* acquire() {
    {
      std::lock_guard guard(idle_lock);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  std::unique_ptr<Driver> lend_driver() {
    {
      std::lock_guard guard(idle_lock);
      if (!idle_drivers.empty()) {
        auto driver = std::move(idle_drivers.back());
        idle_drivers.pop_back();
        return driver;
      }
    }
    return std::make_unique<Driver>();
  }
  void take_back(std::unique_ptr<Driver> driver) {
    if (!driver->multi) return;
    {
      std::lock_guard guard(idle_lock);
      if (idle_drivers.size() < max_idle_drivers) {
        idle_drivers.push_back(std::move(driver));
        return;
      }
    }
    // Closed here, outside the lock, with its connections.
  }

  void release(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard guard(idle_lock);
      if (idle.size() < max_idle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  Shared() {
    // Connections live in each multi handle; DNS answers and TLS sessions are
    // shared by all of them.
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::share_lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::share_unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    multi = curl_multi_init();
    if (multi) configure(multi, 64);
  }

  ~Shared() {
    {
      std::lock_guard guard(loop_lock);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    if (multi) curl_multi_cleanup(multi);
    idle_drivers.clear();
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // Any thread. Starts the transfer thread on first use.
  void post_op(OpCommand command, std::shared_ptr<AsyncOp> op) override {
    if (!multi) return;
    {
      std::lock_guard guard(loop_lock);
      if (!thread.joinable() && !stopping) thread = std::thread([this] { run(); });
      op_commands.emplace_back(command, std::move(op));
    }
    curl_multi_wakeup(multi);
  }

  // Transfer thread: the next hop of `op` (the first, or where a redirect led).
  void begin_hop(const std::shared_ptr<AsyncOp>& op, std::string url, std::vector<HttpHeaders> redirects) {
    const auto t = std::make_shared<Transfer>();
    t->op = op.get();
    t->handle = op->handle;
    t->sockets = &sockets;
    t->url = std::move(url);
    t->redirects = std::move(redirects);
    op->transfer = t;
    op->proxied = setup_hop(op->handle, *t, op->request, op->plan, *options, share);
    if (curl_multi_add_handle(multi, op->handle) != CURLM_OK) {
      complete(op, {TransferResult::Kind::failed, "curl_multi_add_handle failed"});
      return;
    }
    t->in_multi = true;
  }

  // Transfer thread: libcurl is done with the hop (or it was stopped here).
  void end_hop(const std::shared_ptr<AsyncOp>& op, CURLcode code) {
    Transfer& t = *op->transfer;
    curl_multi_remove_handle(multi, op->handle);
    t.in_multi = false;
    t.ended(code);
    Transfer::Stop stop = op->stop;
    if (stop == Transfer::Stop::none) stop = t.stop;
    std::string next_url = t.next_url;
    if (stop == Transfer::Stop::none && !next_url.empty()) {
      if (++op->hops > options->max_redirects) {
        TaskError failure{.kind = ErrorKind::too_many_redirects,
                          .detail = "超过 " + std::to_string(options->max_redirects) + " 次"};
        complete(op, {TransferResult::Kind::failed, {}, std::move(failure)});
        return;
      }
      forget_hop(op->handle);
      curl_easy_reset(op->handle);
      begin_hop(op, std::move(next_url), t.redirects);
      return;
    }
    complete(op, hop_result(stop, code, op->handle, t, op->proxied, op->limits.final_head, op->request));
  }

  // Transfer thread: the handle goes back to the pool and the handler hears the end.
  void complete(const std::shared_ptr<AsyncOp>& op, const TransferResult& result) {
    forget_hop(op->handle);
    release(op->handle);
    op->handle = nullptr;
    op->finished = true;
    std::erase(ops, op);
    const auto handler = std::move(op->handler);
    handler->on_done(result);
  }

  void run_op_command(OpCommand command, const std::shared_ptr<AsyncOp>& op) {
    switch (command) {
      case OpCommand::start:
        if (op->refused) {
          if (op->handle) release(op->handle);
          op->handle = nullptr;
          op->finished = true;
          const auto handler = std::move(op->handler);
          handler->on_done(*op->refused);
          break;
        }
        ops.push_back(op);
        begin_hop(op, op->request.url, {});
        break;
      case OpCommand::resume:
        if (op->running() && op->paused) {
          op->limits.held += Clock::now() - op->paused_since;
          op->paused = false;
          // May deliver the held piece at once, through on_write, which may
          // pause it again.
          curl_easy_pause(op->handle, CURLPAUSE_CONT);
        }
        break;
      case OpCommand::cancel:
        if (op->running()) {
          if (op->stop == Transfer::Stop::none) op->stop = Transfer::Stop::receiver;
          end_hop(op, CURLE_ABORTED_BY_CALLBACK);
        }
        break;
    }
  }

  // Transfer thread: stops the operations past a limit; milliseconds until
  // the next limit could run out.
  long check_ops() {
    double wait = 60.0;
    const auto running = ops;  // end_hop() changes `ops`
    for (const auto& op : running) {
      if (!op->running() || op->paused) continue;
      if (const auto stop = op->limits.check(); stop != Transfer::Stop::none) {
        op->stop = stop;
        end_hop(op, CURLE_ABORTED_BY_CALLBACK);
        continue;
      }
      if (const double next = op->limits.next_check(); next >= 0) wait = std::min(wait, next);
    }
    return static_cast<long>(std::ceil(wait * 1000));
  }

  void run() {
    // Our texts are UTF-8; libcurl reads an international host name through the
    // locale's character set, which under "C" knows no letters beyond ASCII.
    const platform::Utf8ThreadLocale utf8_locale;
    std::vector<std::pair<OpCommand, std::shared_ptr<AsyncOp>>> op_batch;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard guard(loop_lock);
        op_batch.swap(op_commands);
        stop = stopping;
      }
      for (auto& [command, op] : op_batch) run_op_command(command, op);
      op_batch.clear();
      if (stop) {
        // Nobody should be waiting by now; whoever is gets an answer.
        while (!ops.empty()) {
          const auto op = ops.back();
          op->stop = Transfer::Stop::receiver;
          end_hop(op, CURLE_ABORTED_BY_CALLBACK);
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        const auto op = std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o->handle == easy; });
        if (op != ops.end()) end_hop(std::shared_ptr<AsyncOp>(*op), code);
      }
      // libcurl shortens this to its own next timer; commands wake it at once.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(check_ops()), nullptr);
    }
  }
};

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {
  global_init();
  shared_ = std::make_unique<Shared>();
  shared_->options = &options_;
}

CurlTransport::~CurlTransport() = default;

TransferResult CurlTransport::get(const HttpRequest& request, HttpReceiver& receiver) {
  using Kind = TransferResult::Kind;
  using Stop = Transfer::Stop;

  Plan plan;
  if (auto refused = make_plan(request, options_, plan)) return std::move(*refused);

  // Declared first, so that it goes back last: after the handle has left its
  // multi handle and the receiver's wake can no longer reach it.
  struct DriverLease {
    Shared& shared;
    std::unique_ptr<Shared::Driver> driver;
    ~DriverLease() {
      if (driver) shared.take_back(std::move(driver));
    }
  } driver_lease{*shared_, shared_->lend_driver()};
  if (!driver_lease.driver->multi) return {Kind::failed, "curl_multi_init failed"};
  Shared::Driver& driver = *driver_lease.driver;
  CURLM* const multi = driver.multi;

  struct Lease {
    Shared& shared;
    CURL* handle;
    ~Lease() {
      if (handle) shared.release(handle);
    }
  } lease{*shared_, shared_->acquire()};
  if (!lease.handle) return {Kind::failed, "curl_easy_init failed"};
  CURL* h = lease.handle;

  // Our texts are UTF-8; libcurl reads an international host name through the
  // locale's character set, which under "C" knows no letters beyond ASCII.
  const platform::Utf8ThreadLocale utf8_locale;

  Limits limits(request);
  Stop stop = Stop::none;
  bool head_delivered = false;
  HttpResponseHead head;
  std::vector<HttpHeaders> redirects;
  std::string url = request.url;
  long hops = 0;
  // The receiver's wake reaches the transfer of the current hop, from any
  // thread, and ends the wait in curl_multi_poll.
  struct Nudge {
    std::mutex lock;
    std::shared_ptr<Transfer> transfer;  // under `lock`
    CURLM* multi = nullptr;              // under `lock`, while `transfer` is set
  };
  const auto nudge = std::make_shared<Nudge>();
  const bool receiver_wakes = receiver.on_wake([nudge] {
    std::lock_guard guard(nudge->lock);
    if (const auto& t = nudge->transfer) {
      t->nudged = true;
      curl_multi_wakeup(nudge->multi);
    }
  });
  struct Unhook {
    Nudge& nudge;
    ~Unhook() {
      std::lock_guard guard(nudge.lock);
      nudge.transfer.reset();
      nudge.multi = nullptr;
    }
  } unhook{*nudge};
  for (;;) {
    const auto t = std::make_shared<Transfer>();
    {
      std::lock_guard nudge_guard(nudge->lock);
      nudge->transfer = t;
      nudge->multi = multi;
    }
    t->handle = h;
    t->sockets = &driver.sockets;
    t->url = url;
    t->redirects = redirects;
    const bool proxied = setup_hop(h, *t, request, plan, options_, shared_->share);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      forget_hop(h);
      return {Kind::failed, "curl_multi_add_handle failed"};
    }
    t->in_multi = true;

    std::uint64_t seen_activity = 0;
    std::vector<char> taken;  // the body bytes being handed on
    bool done = false;
    CURLcode code = CURLE_OK;
    // When the receiver must be asked again without news: a limit may have run
    // out, or it cannot wake us. libcurl's own timers end a poll too, and are
    // no reason to ask.
    auto ask_by = Clock::now();
    while (stop == Stop::none) {
      // libcurl's callbacks run in here, on this thread, and leave what came in
      // the transfer's fields.
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != h) continue;
        done = true;
        code = message->data.result;
      }
      if (done) {
        curl_multi_remove_handle(multi, h);
        t->in_multi = false;
        t->ended(code);
      }
      bool head_now = false;
      bool resume = false;
      bool news = t->nudged.exchange(false) || done || Clock::now() >= ask_by;
      if (t->activity != seen_activity) {
        news = true;
        seen_activity = t->activity;
        limits.last_data = limits.clock();
      }
      head_now = t->head_ready && !limits.final_head;
      if (head_now) {
        head = std::move(t->ready_head);
        if (!done) limits.head_complete();
      }
      if (!t->incoming.empty()) {
        taken.swap(t->incoming);
        resume = std::exchange(t->paused, false);
      }

      if (head_now) limits.final_head = true;
      if (limits.final_head && !head_delivered) {
        head_delivered = true;
        // Only a proxy answers 407; it is never the file. tinyproxy answers wrong
        // credentials with 401 instead, right after its 407; the hub's own 401s
        // carry X-Error-Code and go to the receiver.
        if (head.status == 407 ||
            (head.status == 401 && t->proxy_challenged && !head.headers.get("x-error-code"))) {
          stop = Stop::proxy_auth;
        } else if (!limits.hold([&] { return receiver.on_head(head); })) {
          stop = Stop::receiver;
        }
      }
      for (std::size_t at = 0; stop == Stop::none && at < taken.size(); at += max_piece) {
        const std::size_t n = std::min(max_piece, taken.size() - at);
        if (!limits.hold([&] { return receiver.on_body(taken.data() + at, n); })) stop = Stop::receiver;
        limits.body_bytes += static_cast<std::int64_t>(n);
        limits.last_data = limits.clock();
      }
      taken.clear();
      if (done || stop != Stop::none) break;
      // The piece libcurl held on a full buffer may come at once, into `incoming`.
      if (resume) curl_easy_pause(h, CURLPAUSE_CONT);
      if (news && !receiver.keep_going()) {
        stop = Stop::receiver;
        break;
      }
      stop = limits.check();
      if (stop != Stop::none) break;
      // A nudge meanwhile ends the poll at once (curl_multi_wakeup).
      if (t->incoming.empty()) {
        // Until a socket is ready, libcurl's next timer is due, the receiver
        // wakes us or a limit would run out (a receiver that cannot wake us is
        // asked once a second).
        double wait = limits.next_check();
        if (!receiver_wakes && (wait < 0 || wait > 1.0)) wait = 1.0;
        const int wait_ms = wait < 0 ? 60000 : static_cast<int>(std::ceil(std::min(wait, 60.0) * 1000));
        ask_by = Clock::now() + std::chrono::milliseconds(wait_ms);
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      }
    }

    // Stopped on this side: out of the multi handle before the handle is ours.
    if (!done) {
      curl_multi_remove_handle(multi, h);
      t->in_multi = false;
      code = CURLE_ABORTED_BY_CALLBACK;
    }
    if (stop == Stop::none) stop = t->stop;
    const std::string next_url = t->next_url;
    // The handle goes back to the pool (or on to the next hop) without the
    // hop's lists; the outcome is read from it first.
    if (stop != Stop::none || next_url.empty()) {
      auto result = hop_result(stop, code, h, *t, proxied, limits.final_head, request);
      forget_hop(h);
      return result;
    }
    forget_hop(h);

    // The redirect's head arrived whole; its body may have been cut short (on
    // purpose past the limit, or by the server): the hop is over either way.
    if (++hops > options_.max_redirects) {
      TaskError failure{.kind = ErrorKind::too_many_redirects,
                        .detail = "超过 " + std::to_string(options_.max_redirects) + " 次"};
      return {Kind::failed, {}, std::move(failure)};
    }
    redirects = t->redirects;
    url = next_url;
    curl_easy_reset(h);
  }
}

std::shared_ptr<HttpOperation> CurlTransport::start(const HttpRequest& request, std::shared_ptr<HttpHandler> handler) {
  auto op = std::make_shared<AsyncOp>(*shared_, request, std::move(handler));
  // A refusal too reaches the handler from the transfer thread, never from here.
  std::optional<TransferResult> refused;
  if (!shared_->multi) refused = TransferResult{TransferResult::Kind::failed, "curl_multi_init failed"};
  if (!refused) refused = make_plan(op->request, options_, op->plan);
  if (!refused) {
    op->handle = shared_->acquire();
    if (!op->handle) refused = TransferResult{TransferResult::Kind::failed, "curl_easy_init failed"};
  }
  if (refused && !shared_->multi) {
    // No transfer thread without a multi handle; the handler still hears the
    // end from another thread than this one.
    op->finished = true;
    std::thread([handler = std::move(op->handler), result = std::move(*refused)] { handler->on_done(result); })
        .detach();
    return op;
  }
  op->refused = std::move(refused);
  shared_->post_op(OpCommand::start, op);
  return op;
}

std::shared_ptr<HttpTransport> make_default_transport() {
  CurlTransport::Options options;
  options.proxy = std::shared_ptr<ProxySource>(&default_proxy_source(), [](ProxySource*) {});
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace quorvel::net
