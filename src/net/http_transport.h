#pragma once
// The seam between the download worker and HTTP. The program uses libcurl
// (curl_transport.h); tests and the Windows build can script responses instead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_kind.h"
#include "base/text.h"

namespace quorvel::net {

struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order

  // First value whose name matches without regard to ASCII case.
  std::optional<std::string> get(std::string_view name) const;
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  // Heads of the redirects that led here, oldest first.
  std::vector<HttpHeaders> redirects;
};

struct HttpRequest {
  std::string url;
  std::optional<std::string> range;  // value of the "Range" header, e.g. "bytes=100-"
  // Sent on every request of the transfer, after the transport's own headers. An
  // "Authorization" header goes to the first scheme, host and port only: after a
  // redirect anywhere else it is left out. Names and values with line breaks or
  // other control characters fail the transfer before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Limits, in seconds. Time the receiver holds inside on_head or on_body (a pause,
  // the speed limit, checking the partial file) counts towards none of them. Zero
  // turns one off (the connect time-out then is libcurl's own, 300 s).
  double connect_timeout = 30.0;
  double read_timeout = 60.0;  // without any data arriving
  double head_timeout = 60.0;  // from the start until the final response's head is
                               // complete, redirects included
  // A body slower than this fails: a stretch of low_speed_time seconds in which
  // fewer than low_speed_bytes arrive, measured from the end of the final head.
  std::int64_t low_speed_bytes = 1024;
  double low_speed_time = 60.0;
  // Body bytes the transport may read ahead of the receiver before it stops
  // reading the socket; 0: its own amount. A transfer held by the speed limit
  // asks for little, so its bytes wait on the server, not in memory.
  std::size_t read_ahead = 0;
};

// Receives one response. All calls come from the thread that called get().
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Once, before the first byte of the final response's body. False aborts.
  virtual bool on_head(const HttpResponseHead& head) = 0;
  // A piece of the body. False aborts. Time spent inside this call (held by a
  // pause or the speed limit) does not count towards the read time-out.
  virtual bool on_body(const char* data, std::size_t size) = 0;
  // Asked whenever the transfer wakes while waiting for data; false aborts
  // (cancel).
  virtual bool keep_going() = 0;
  // Before waiting, get() hands over `wake`, which makes it ask keep_going()
  // at once. A receiver that returns true calls it (from any thread) whenever
  // keep_going() may have turned false, as long as get() runs, and get() then
  // wakes only for its transfer and its time limits. One that returns false
  // is asked about once a second as well.
  virtual bool on_wake(std::function<void()> wake) {
    (void)wake;
    return false;
  }
};

struct TransferResult {
  enum class Kind {
    ok,         // the whole body arrived
    aborted,    // the receiver asked to stop
    transient,  // worth retrying: refused, reset, time-outs, too slow, TLS, short body...
    failed,     // anything else: a bad link, a protocol we do not speak, an https
                // link redirected to http, a response head too large...
  };
  Kind kind = Kind::ok;
  // What happened, when the transport names no kind for it (`failure` has kind
  // none); else empty, and the engine words the failure. UTF-8 without control
  // characters (see printable_text): it may quote the server. Header values in
  // HttpResponseHead are raw; whoever shows one cleans it.
  std::string error;
  // The failure as a kind with its numbers; `detail` is libcurl's own text.
  TaskError failure = {};
};

// Receives one response of a transfer started with HttpTransport::start(). Its
// calls come one at a time from a thread of the transport (CurlTransport: its
// transfer thread, shared by every transfer), never from inside start(),
// resume() or cancel(): each must return at once and never wait.
class HttpHandler {
 public:
  enum class Body {
    taken,  // the piece is the handler's
    pause,  // not taken: offered again, the same bytes, after resume()
    abort,  // stop the transfer
  };
  virtual ~HttpHandler() = default;
  // Once, before the first byte of the final response's body. False aborts.
  virtual bool on_head(const HttpResponseHead& head) = 0;
  // A piece of the body, of any size. While the handler keeps its transfer
  // paused the socket is not read, and the time counts towards no limit.
  virtual Body on_body(const char* data, std::size_t size) = 0;
  // Once, last; nothing is called after it. It may start the next transfer.
  virtual void on_done(const TransferResult& result) = 0;
};

// A transfer under way. Any thread may call these; after on_done they do nothing.
class HttpOperation {
 public:
  virtual ~HttpOperation() = default;
  // Goes on after on_body answered pause. A resume before that pause is lost.
  virtual void resume() = 0;
  // Stops it; on_done follows (aborted, unless it was ending anyway).
  virtual void cancel() = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs one GET, following redirects over http and https only. Thread-safe:
  // many workers call it at once.
  virtual TransferResult get(const HttpRequest& request, HttpReceiver& receiver) = 0;
  // The same GET without a thread of the caller's: returns at once, and
  // `handler` is called as the response comes. The transport outlives the
  // transfer (until on_done has returned). This one runs get() on a thread of
  // its own (the scripted transports of the tests); CurlTransport drives the
  // transfer on its transfer thread.
  virtual std::shared_ptr<HttpOperation> start(const HttpRequest& request, std::shared_ptr<HttpHandler> handler);
};

std::shared_ptr<HttpTransport> make_default_transport();

}  // namespace quorvel::net
