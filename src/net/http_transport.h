#pragma once
// The seam between the download worker and HTTP. The program uses libcurl
// (curl_transport.h); tests and the Windows build can script responses instead.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Value of the "If-Range" header: the validator the partial bytes came with, so
  // a changed file answers whole instead of as a range of another version.
  std::optional<std::string> if_range;
  double connect_timeout = 30.0;     // seconds
  double read_timeout = 60.0;        // seconds without data, outside held periods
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
  // Called at least about once a second while waiting; false aborts (cancel).
  virtual bool keep_going() = 0;
};

struct TransferResult {
  enum class Kind {
    ok,         // the whole body arrived
    aborted,    // the receiver asked to stop
    transient,  // worth retrying: refused, reset, time-out, TLS, short body...
    failed,     // anything else: a bad link, a protocol we do not speak...
  };
  Kind kind = Kind::ok;
  std::string error;  // UTF-8, as the client reported it
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Performs one GET, following redirects over http and https only. Thread-safe:
  // many workers call it at once.
  virtual TransferResult get(const HttpRequest& request, HttpReceiver& receiver) = 0;
};

std::shared_ptr<HttpTransport> make_default_transport();

}  // namespace quorvel::net
