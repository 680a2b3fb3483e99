#pragma once
// In-process HTTP/1.1 (and HTTPS) server for engine tests. It shows the faults real
// servers will not: cut connections, stalls, wrong Content-Range, broken chunking.
//
// Threads: one thread accepts, each connection is served on its own thread, and a
// handler runs on the thread of the connection it answers (so handlers of one server
// can run concurrently). The destructor stops everything: it closes the listening
// socket, wakes stalled handlers, shuts down open connections and joins all threads.
// Handlers must return once Connection::send() or sleep_ms() returns false. A request
// is recorded before its handler runs.
//
// The server ignores SIGPIPE for the whole process (a peer that hangs up must not
// kill the test binary; libcurl does the same).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path + query
  std::string path;    // target without the query
  HeaderList headers;  // in the order received
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // First header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

namespace detail {
struct ServerState;
struct ConnectionState;
}  // namespace detail

// One accepted connection, made by the server and owned by its serving thread. Not
// thread-safe: only the handler currently answering on it may use it.
class Connection {
 public:
  explicit Connection(detail::ConnectionState& state) : state_(state) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all bytes. False once the peer is gone, the connection was closed or the
  // server is stopping.
  bool send(std::string_view raw_bytes);
  // Ends the connection after the response: orderly close (FIN, TLS close_notify).
  void close();
  // Resets the connection (SO_LINGER 0). Waits (bounded) until the bytes already sent
  // have left the socket, so the peer receives exactly what was sent, then an RST.
  void close_abruptly();
  // False if the server started shutting down meanwhile.
  bool sleep_ms(int ms);
  // Closed by the handler, or a send failed.
  bool closed() const;
  int id() const;

 private:
  detail::ConnectionState& state_;
};

using Handler = std::function<void(const RecordedRequest&, Connection&)>;

class TestHttpServer {
 public:
  // tls: serve HTTPS with a fresh self-signed certificate for 127.0.0.1 / localhost.
  // Each server has its own key, so another server's ca_file() does not trust it
  // (that is how a test provokes a verification failure).
  explicit TestHttpServer(bool tls = false);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Exact path match, query ignored. Unknown paths get 404. May be called while
  // serving; a later route for the same path replaces the earlier one.
  void route(std::string path, Handler h);

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:PORT/path" (or https). A path without a leading '/' gets one.
  std::string url(std::string_view path) const;
  // PEM of the certificate to trust (empty path for a plain HTTP server).
  std::filesystem::path ca_file() const;

  // Thread-safe copies, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  // Waits until at least `count` requests for `path` arrived (empty path: any
  // path), up to `timeout` stretched by test_time_scale().
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Stops serving now (the destructor does the same). Idempotent; never call it
  // from a handler (it joins the connection threads).
  void stop();

 private:
  std::unique_ptr<detail::ServerState> state_;
};

// Where an answer's head stops when its server goes away inside it (an orderly
// close): in the status line, after the status line and one header line, or
// after every header line but before the blank line that ends them.
enum class HeadCut { none, in_status_line, after_a_header, before_blank_line };
const char* head_cut_name(HeadCut at);
// Sends the part of `head` (whole: status line, header lines, blank line) that
// comes before `at`, then closes the connection.
void send_cut_head(Connection& conn, std::string_view head, HeadCut at);

// Writes a complete response with Content-Length (keeps the connection usable).
// Returns what Connection::send returned.
bool send_response(Connection& conn, int status, std::string_view body,
                   const HeaderList& extra_headers = {},
                   std::string_view content_type = "text/plain");
const char* reason_phrase(int status);

// How file_handler answers one request. Byte counts (cut_after, stall_after) count
// body bytes of that response, not offsets in the file.
struct FileBehaviour {
  int status = 0;                     // non-zero: answer this status with a small body
  bool honor_range = true;            // false: ignore Range, always 200 full body
  bool chunked = false;               // Transfer-Encoding: chunked, no Content-Length
  bool broken_chunked = false;        // chunked with bad framing in the middle
  bool send_content_length = true;    // false: body ends by closing the connection
  std::optional<std::int64_t> cut_after;  // send this many body bytes, then cut
  bool cut_abruptly = true;           // cut with RST; false: orderly FIN
  std::optional<std::int64_t> stall_after;  // stop after this many body bytes ...
  int stall_ms = 0;                   // ... for this long, then go on
  bool close_after_stall = false;     // ... or reset instead of going on
  std::optional<std::int64_t> wrong_range_start;  // ranged answer starts here instead
  bool ignore_range_end = false;      // a ranged answer runs to the end of the file
  std::string content_range_total;    // replaces the total in Content-Range (e.g. "*")
  std::int64_t bytes_per_second = 0;  // throttle the body (0: as fast as possible)
  int body_drip_ms = 0;               // a slow body: one byte at a time, this long apart
  int head_drip_lines = 0;            // a slow head: this many filler header lines ...
  int head_drip_ms = 0;               // ... each sent this long after the line before
  HeadCut cut_head = HeadCut::none;   // the head only up to here, then the connection closes
  bool accept_ranges_header = true;   // "Accept-Ranges: bytes" when ranges are honoured
  HeaderList extra_headers;           // e.g. ETag, Last-Modified, Content-Disposition
};

// Serves `content` for GET (HEAD: headers only). Range "bytes=N-", "bytes=N-M" and
// "bytes=-N" give 206 with "Content-Range: bytes first-last/size"; N >= size gives 416.
// Other Range forms are ignored (200).
Handler file_handler(std::string content, FileBehaviour behaviour = {});
// Request number n (0-based, counted per handler) uses script(n).
Handler scripted_file_handler(std::string content,
                              std::function<FileBehaviour(int request_number)> script);
// Request n uses script[n]; requests past the end use the last entry.
Handler scripted_file_handler(std::string content, std::vector<FileBehaviour> script);

// Answers with `status` (301, 302, 303, 307, 308) and Location, empty body.
Handler redirect_handler(int status, std::string location, HeaderList extra_headers = {});

// Deterministic, non-repeating-looking test content of `size` bytes.
std::string make_content(std::size_t size, std::uint32_t seed = 1);

}  // namespace quorvel::test
