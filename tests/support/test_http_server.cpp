/*
 * Serves scripted HTTP/1.1 responses on loopback, plain or over TLS, with control over where a
 * response stalls, breaks or lies. An accept thread starts one worker thread per connection; the
 * worker parses requests, records them, looks up the handler by path and runs it on a Connection.
 * File handlers ask a script how to behave for the request and pass the answer to serve_file. The
 * threads share one ServerState guarded by mu, and stop sets its flag before it wakes and joins
 * them. Handlers wait through sleep_ms, so that their waits end when the server stops.
 */
#include "test_http_server.h"
#include "test_time.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel::test {
namespace {

// Limits how far inbuf grows for a peer that does not end its head. The check comes before a read,
// so inbuf can overshoot by one read.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes the oldest error from this thread's OpenSSL queue and removes it; with an empty queue the
// message ends after what.
std::string openssl_error(const char* what) {
  std::string msg = std::string("TestHttpServer: ") + what;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return msg;
}

// SSL_write has no counterpart to MSG_NOSIGNAL, so writing to a peer that has gone would otherwise
// kill the test process. The setting holds for the whole process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

namespace detail {

struct ServerState {
  bool tls = false;
  int listen_fd = -1;
  // A byte written here ends the accept thread's poll, which has no timeout.
  int wake_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  SSL_CTX* ssl_ctx = nullptr;
  std::filesystem::path ca_file;

  // Set once under `mu` (so sleepers cannot miss it); read lock-free by send paths.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable stop_cv;     // sleep_ms waits here
  mutable std::condition_variable request_cv;  // wait_for_requests waits here
  std::map<std::string, Handler, std::less<>> routes;  // guarded by mu
  std::vector<RecordedRequest> recorded;               // guarded by mu
  std::set<int> open_fds;  // guarded by mu; an fd leaves the set before it is closed

  struct Worker {
    std::thread thread;
    // Shared with the thread itself, which starts before its Worker is in the list and so cannot
    // refer to the entry.
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Touched by the accept thread while it runs, then by stop() after joining it.
  std::list<Worker> workers;
  std::thread acceptor;
  int next_connection_id = 0;  // accept thread only

  std::once_flag stop_once;

  void accept_loop();
  void serve(int fd, int id);
  // The erase comes first and both steps happen under mu: once closed, the number may be reused
  // for a new connection, whose entry a late erase would remove.
  void release_fd(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    ::close(fd);
  }
};

// Lives on the stack of serve, so a handler must not keep its Connection after it returns. fd is
// -1 once the connection is closed.
struct ConnectionState {
  ConnectionState(ServerState& s, int f, int i) : server(s), fd(f), id(i) {}
  ServerState& server;
  int fd;
  int id;
  SSL* ssl = nullptr;
  bool failed = false;  // a read or write failed; no orderly close possible
  std::string inbuf;    // bytes read past the current request
};

}  // namespace detail

using detail::ConnectionState;
using detail::ServerState;

// ---------------------------------------------------------------- RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first match wins when a name occurs more than once.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- Connection

bool Connection::send(std::string_view data) {
  // Returns true once the whole of data is handed to the socket, which may take several calls. A
  // failure sticks, so later sends return false at once.
  ConnectionState& c = state_;
  if (c.fd < 0 || c.failed || c.server.stopping.load()) return false;
  while (!data.empty()) {
    if (c.ssl) {
      // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
      int chunk = int(std::min<std::size_t>(data.size(), 1 << 20));
      int r = SSL_write(c.ssl, data.data(), chunk);
      if (r <= 0) {
        // A stale entry in the thread's error queue could be taken for the error of a later
        // OpenSSL call.
        ERR_clear_error();
        c.failed = true;
        return false;
      }
      data.remove_prefix(std::size_t(r));
    } else {
      ssize_t r = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        c.failed = true;
        return false;
      }
      data.remove_prefix(std::size_t(r));
    }
  }
  return true;
}

void Connection::close() {
  // Ends the response in order: close_notify for TLS, then a FIN, then the drain. Calling it again
  // does nothing because fd is -1 by then.
  ConnectionState& c = state_;
  if (c.fd < 0) return;
  if (!c.failed) {
    if (c.ssl) {
      SSL_shutdown(c.ssl);  // close_notify; the peer's answer is drained below
      ERR_clear_error();
    }
    ::shutdown(c.fd, SHUT_WR);
    // Read what the peer still sends until it closes too (bounded): closing with
    // unread input would turn our FIN into an RST and could lose the response tail.
    auto deadline = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::milliseconds(500));
    char buf[4096];
    while (!c.server.stopping.load() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c.fd, POLLIN, 0};
      // Short polls let the loop notice stopping within about 20 ms.
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
  }
  c.server.release_fd(c.fd);
  c.fd = -1;
}

void Connection::close_abruptly() {
  ConnectionState& c = state_;
  if (c.fd < 0) return;
  // Let the bytes already written reach the peer first: an RST discards whatever is
  // still queued, which would make the amount received before the cut random.
  auto deadline = std::chrono::steady_clock::now() + quorvel::test::scaled(std::chrono::seconds(2));
  while (!c.server.stopping.load() && std::chrono::steady_clock::now() < deadline) {
    // SIOCOUTQ counts bytes the peer's kernel has not acknowledged yet, so 0 means the data has
    // arrived there, though the client may not have read it.
    int queued = 0;
    if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lingering for 0 seconds makes close send an RST instead of a FIN, so the client sees a
  // connection reset.
  linger l{1, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.server.release_fd(c.fd);
  c.fd = -1;
}

// Returns false when the server stops, at once if it is already stopping; a handler should return
// then. The test time scale does not stretch ms.
bool Connection::sleep_ms(int ms) {
  ServerState& s = state_.server;
  std::unique_lock lock(s.mu);
  bool stopping = s.stop_cv.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                                     [&] { return s.stopping.load(); });
  return !stopping;
}

bool Connection::closed() const { return state_.fd < 0 || state_.failed; }

int Connection::id() const { return state_.id; }

// ---------------------------------------------------------------- request parsing

namespace {

// Reads more bytes into c.inbuf. False on EOF, error or shutdown.
bool read_more(ConnectionState& c) {
  char buf[16 * 1024];
  if (c.ssl) {
    int r = SSL_read(c.ssl, buf, sizeof buf);
    if (r <= 0) {
      ERR_clear_error();
      return false;
    }
    c.inbuf.append(buf, std::size_t(r));
    return true;
  }
  for (;;) {
    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c.inbuf.append(buf, std::size_t(r));
    return true;
  }
}

// Reads one request head (and skips its body, if any). nullopt when the peer closed
// or sent something that is not HTTP.
std::optional<RecordedRequest> read_request(ConnectionState& c) {
  // inbuf may already hold the next request, so it is searched before reading.
  std::size_t end;
  while ((end = c.inbuf.find("\r\n\r\n")) == std::string::npos) {
    if (c.inbuf.size() > kMaxHeaderBytes) return std::nullopt;
    if (!read_more(c)) return std::nullopt;
  }
  // head and the views cut from it point into inbuf, so nothing may read into or erase from inbuf
  // until the headers are copied.
  std::string_view head(c.inbuf.data(), end);
  RecordedRequest req;
  req.connection = c.id;

  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target lies between the first and the last space: GET /f?x=1 HTTP/1.1 gives target /f?x=1
  // and path /f. A line with fewer than two spaces is refused.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = h.find(':');
    // A line without a colon is skipped rather than failing the request.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                             std::string(trim(h.substr(colon + 1))));
  }
  // The 4 bytes are the line breaks that end points at; what follows stays for the body or the
  // next request.
  c.inbuf.erase(0, end + 4);

  // GET requests carry no body, but skip a declared one so the next request parses.
  if (auto cl = req.header("Content-Length")) {
    // n stays 0 when the value does not start with a number, and then nothing is skipped.
    std::uint64_t n = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), n);
    while (c.inbuf.size() < n) {
      if (!read_more(c)) return std::nullopt;
    }
    c.inbuf.erase(0, std::size_t(n));
  }
  return req;
}

// Looks for the exact value close, in whatever letter case; a list that contains it does not
// count.
bool wants_close(const RecordedRequest& req) {
  auto conn = req.header("Connection");
  if (conn && iequals(*conn, "close")) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- server threads

void ServerState::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a connection that arrives together with the stop is not taken.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // With no descriptor free the listener stays readable and poll returns at once; the pause
      // avoids a busy loop until a descriptor is released.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Small writes such as dripped bytes should leave at once rather than wait to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Reap finished connections so long tests do not pile up threads.
    for (auto it = workers.begin(); it != workers.end();) {
      // done is the last thing a worker sets, so this join hardly waits.
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    {
      std::lock_guard lock(mu);
      // stop may have begun after poll returned; the connection is then dropped before a worker
      // starts.
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
    }
    // Ids start at 1 and follow the order of acceptance, so tests can tell whether two requests
    // shared a connection.
    int id = ++next_connection_id;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, fd, id, done] {
                         serve(fd, id);
                         done->store(true);
                       }),
                       done});
  }
}

// Handles one connection from handshake to close. A request is recorded before its handler runs,
// so a client that has its response finds the request in the record.
void ServerState::serve(int fd, int id) {
  ConnectionState c(*this, fd, id);
  Connection conn(c);
  if (tls) {
    c.ssl = SSL_new(ssl_ctx);
    // A failed handshake marks the connection failed, which skips the request loop and goes on to
    // the release below.
    if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1 || SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      c.failed = true;
    }
  }
  while (!conn.closed() && !stopping.load()) {
    std::optional<RecordedRequest> req = read_request(c);
    if (!req) break;
    Handler handler;
    {
      // The handler is copied so that it can run without mu. sleep_ms locks mu itself, and a long
      // handler would otherwise block the other connections.
      std::lock_guard lock(mu);
      recorded.push_back(*req);
      auto it = routes.find(req->path);
      if (it != routes.end()) handler = it->second;
    }
    request_cv.notify_all();
    try {
      if (handler) {
        handler(*req, conn);
      } else {
        send_response(conn, 404, "not found\n");
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the process, so it becomes a log line and
      // a reset connection.
      std::fprintf(stderr, "TestHttpServer: handler for %s threw: %s\n", req->path.c_str(),
                   e.what());
      conn.close_abruptly();
    }
    if (wants_close(*req)) conn.close();
  }
  if (c.failed && c.fd >= 0) {
    release_fd(c.fd);
    c.fd = -1;
  }
  conn.close();
  // Freed after close, which still uses it for close_notify.
  if (c.ssl) SSL_free(c.ssl);
}

// ---------------------------------------------------------------- TLS setup

namespace {

// Owns the key and certificate during set-up; SSL_CTX takes its own references, so both can be
// released once loaded.
struct TlsMaterial {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TlsMaterial() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate. The value "hash" is computed from its public key,
  // which must therefore be set before.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error(openssl_error("certificate extension"));
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed P-256 certificate for 127.0.0.1 and localhost, valid for a week.
void make_certificate(TlsMaterial& m) {
  m.key = EVP_EC_gen("P-256");
  if (!m.key) throw std::runtime_error(openssl_error("key generation"));
  m.cert = X509_new();
  if (!m.cert) throw std::runtime_error(openssl_error("X509_new"));
  // The field counts from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(m.cert, 2);
  // Certificates of different servers share one issuer name, so a random serial number tells them
  // apart.
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(m.cert));
  BN_free(serial);
  // Starts an hour in the past, so that a small clock difference does not make the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(m.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), 7L * 24 * 3600);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(m.cert, name);
  // CA:TRUE lets a client load this same certificate as the authority that signed it.
  add_ext(m.cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(m.cert, NID_subject_key_identifier, "hash");
  // Clients that connect by address match it against the IP entry, not the DNS one.
  add_ext(m.cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  if (X509_sign(m.cert, m.key, EVP_sha256()) == 0) {
    throw std::runtime_error(openssl_error("X509_sign"));
  }
}

// Writes the certificate alone; the private key stays in memory.
std::filesystem::path write_pem(X509* cert) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-test-ca-XXXXXX.pem").string();
  // 4 is the length of the .pem suffix, which mkstemps leaves as it is.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) throw std::runtime_error("TestHttpServer: cannot create " + tmpl);
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    throw std::runtime_error("TestHttpServer: fdopen failed");
  }
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands on the left so that it runs even after a failed write; it also reports errors
  // from the final flush.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::filesystem::remove(tmpl);
    throw std::runtime_error("TestHttpServer: cannot write " + tmpl);
  }
  return tmpl;
}

}  // namespace

// ---------------------------------------------------------------- TestHttpServer

TestHttpServer::TestHttpServer(bool tls) : state_(std::make_unique<ServerState>()) {
  ignore_sigpipe_once();
  ServerState& s = *state_;
  s.tls = tls;
  // Anything thrown below leaves through the destructor of state_ only, so undo by hand.
  auto fail = [&](const std::string& msg) {
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    for (int fd : s.wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
    if (s.ssl_ctx) SSL_CTX_free(s.ssl_ctx);
    if (!s.ca_file.empty()) std::filesystem::remove(s.ca_file);
    throw std::runtime_error(msg);
  };

  if (tls) {
    TlsMaterial m;
    try {
      make_certificate(m);
      s.ca_file = write_pem(m.cert);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    s.ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!s.ssl_ctx) fail(openssl_error("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(s.ssl_ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(s.ssl_ctx, m.cert) != 1 ||
        SSL_CTX_use_PrivateKey(s.ssl_ctx, m.key) != 1 ||
        SSL_CTX_check_private_key(s.ssl_ctx) != 1) {
      fail(openssl_error("loading the certificate"));
    }
  }

  if (::pipe2(s.wake_pipe, O_CLOEXEC) != 0) fail("TestHttpServer: pipe2 failed");
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) fail("TestHttpServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname reads it back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 128) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail(std::string("TestHttpServer: cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  s.port = ntohs(addr.sin_port);
  // Started last, because the thread reads fields set above without a lock.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  // Workers use ssl_ctx until they are joined, so stop comes before the free.
  stop();
  if (state_->ssl_ctx) SSL_CTX_free(state_->ssl_ctx);
  if (!state_->ca_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(state_->ca_file, ec);
  }
}

// The order matters: set the flag, end the accept thread, then shut down the open connections and
// join the workers. With the accept thread gone, no connection can be added after the sweep.
// call_once makes a concurrent second caller wait for the first.
void TestHttpServer::stop() {
  ServerState& s = *state_;
  std::call_once(s.stop_once, [&s] {
    {
      std::lock_guard lock(s.mu);
      s.stopping.store(true);
    }
    s.stop_cv.notify_all();
    s.request_cv.notify_all();
    char b = 1;
    while (::write(s.wake_pipe[1], &b, 1) < 0 && errno == EINTR) {
    }
    if (s.acceptor.joinable()) s.acceptor.join();
    ::close(s.listen_fd);
    s.listen_fd = -1;
    {
      // Wakes threads blocked in recv/send/SSL_accept; their fds stay valid until
      // they take them out of the set themselves.
      std::lock_guard lock(s.mu);
      // The lock ends with this block: workers need mu in release_fd before they can finish and be
      // joined.
      for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : s.workers) w.thread.join();
    s.workers.clear();
    ::close(s.wake_pipe[0]);
    ::close(s.wake_pipe[1]);
    s.wake_pipe[0] = s.wake_pipe[1] = -1;
  });
}

// Replaces an earlier handler for the same path. A request already being handled keeps the copy it
// took.
void TestHttpServer::route(std::string path, Handler h) {
  std::lock_guard lock(state_->mu);
  state_->routes[std::move(path)] = std::move(h);
}

std::uint16_t TestHttpServer::port() const { return state_->port; }

bool TestHttpServer::tls() const { return state_->tls; }

std::string TestHttpServer::url(std::string_view path) const {
  std::string u = state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:";
  u += std::to_string(state_->port);
  if (path.empty() || path.front() != '/') u += '/';
  u += path;
  return u;
}

std::filesystem::path TestHttpServer::ca_file() const { return state_->ca_file; }

std::vector<RecordedRequest> TestHttpServer::requests() const {
  // The result is a copy, so the caller can look at it while requests keep coming in.
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::vector<RecordedRequest> TestHttpServer::requests_for(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool TestHttpServer::wait_for_requests(std::string_view path, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  // Counts from the server's start, not from this call, so earlier requests can satisfy it at
  // once. An empty path counts requests to whatever path. Returns false when the scaled timeout
  // passes first.
  ServerState& s = *state_;
  std::unique_lock lock(s.mu);
  return s.request_cv.wait_for(lock, quorvel::test::scaled(timeout), [&] {
    std::size_t n = 0;
    for (const auto& r : s.recorded) {
      if (path.empty() || r.path == path) ++n;
    }
    return n >= count;
  });
}

// ---------------------------------------------------------------- responses

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Keeps the status line well formed for codes not listed; clients go by the number.
    default: return "Status";
  }
}

namespace {

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
}

void append_headers(std::string& out, const HeaderList& headers) {
  for (const auto& [n, v] : headers) {
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
}

}  // namespace

// Content-Length is taken from body, so the client knows where the response ends and the
// connection can serve another request. An empty content_type leaves that header out.
bool send_response(Connection& conn, int status, std::string_view body,
                   const HeaderList& extra_headers, std::string_view content_type) {
  std::string out = status_line(status);
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  append_headers(out, extra_headers);
  out += "\r\n";
  out += body;
  return conn.send(out);
}

const char* head_cut_name(HeadCut at) {
  switch (at) {
    case HeadCut::none: return "None";
    case HeadCut::in_status_line: return "InStatusLine";
    case HeadCut::after_a_header: return "AfterAHeader";
    case HeadCut::before_blank_line: return "BeforeBlankLine";
  }
  return "?";
}

// head must end with its blank line, since the cuts rely on that layout. HeadCut::none sends it
// whole and leaves the connection open; the others end with an orderly close, so the client sees
// the stream end inside the head.
void send_cut_head(Connection& conn, std::string_view head, HeadCut at) {
  std::size_t keep = head.size();
  switch (at) {
    case HeadCut::none:
      break;
    case HeadCut::in_status_line:
      keep = std::min<std::size_t>(10, head.find("\r\n"));  // "HTTP/1.1 2"
      break;
    case HeadCut::after_a_header:
      // Finds the end of the status line, then the end of the first header, and keeps both lines
      // with their line breaks.
      keep = head.find("\r\n", head.find("\r\n") + 2) + 2;
      break;
    case HeadCut::before_blank_line:
      // Drops the last CRLF: the headers are complete, but the blank line that ends the head is
      // missing.
      keep = head.size() - 2;
      break;
  }
  if (conn.send(head.substr(0, keep)) && at != HeadCut::none) conn.close();
}

Handler redirect_handler(int status, std::string location, HeaderList extra_headers) {
  extra_headers.insert(extra_headers.begin(), {"Location", std::move(location)});
  return [status, headers = std::move(extra_headers)](const RecordedRequest&, Connection& conn) {
    send_response(conn, status, "", headers, "");
  };
}

namespace {

// Both ends are inclusive, as in the header: 100-199 is 100 bytes.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
// none leads to the whole file with 200, unsatisfiable to 416 and ok to 206.
enum class RangeKind { none, unsatisfiable, ok };

// Single byte ranges only; anything else is treated as no Range at all.
RangeKind parse_range(std::string_view value, std::int64_t size, ByteRange& out) {
  value = trim(value);
  if (value.substr(0, 6) != "bytes=") return RangeKind::none;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeKind::none;
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return RangeKind::none;
  std::string_view a = trim(value.substr(0, dash));
  std::string_view b = trim(value.substr(dash + 1));
  // The whole text must be a number. from_chars accepts a minus sign, so negative values are
  // refused separately.
  auto number = [](std::string_view s, std::int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v >= 0;
  };
  if (a.empty()) {  // suffix: last N bytes
    std::int64_t n = 0;
    if (!number(b, n)) return RangeKind::none;
    if (n == 0 || size == 0) return RangeKind::unsatisfiable;
    // -10 of 1000 bytes gives 990 to 999; a suffix longer than the file gives the whole file.
    out.first = std::max<std::int64_t>(0, size - n);
    out.last = size - 1;
    return RangeKind::ok;
  }
  std::int64_t first = 0;
  if (!number(a, first)) return RangeKind::none;
  std::int64_t last = size - 1;
  if (!b.empty()) {
    // An end before the start makes the header invalid, so it is ignored and not answered with
    // 416.
    if (!number(b, last) || last < first) return RangeKind::none;
    // 100-5000 of 1000 bytes becomes 100 to 999.
    last = std::min(last, size - 1);
  }
  // Holds for an empty file too, where even 0- cannot be satisfied.
  if (first >= size) return RangeKind::unsatisfiable;
  out.first = first;
  out.last = last;
  return RangeKind::ok;
}

// Chunk sizes are hexadecimal without a prefix: 1000 becomes 3e8.
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Answers one request as b demands: a fixed status if set, otherwise the range, the head and then
// the body in slices with faults at given offsets. A return without closing leaves the connection
// to serve, which reads the next request, or ends it if a send failed.
void serve_file(const std::string& content, const FileBehaviour& b, const RecordedRequest& req,
                Connection& conn) {
  const auto size = std::int64_t(content.size());
  const bool head = req.method == "HEAD";
  const std::string total = b.content_range_total.empty() ? std::to_string(size)
                                                          : b.content_range_total;
  if (b.status != 0) {
    std::string body = std::to_string(b.status) + " " + reason_phrase(b.status) + "\n";
    send_response(conn, b.status, head ? "" : body, b.extra_headers);
    return;
  }

  int status = 200;
  ByteRange range{0, size - 1};
  if (auto value = req.header("Range"); value && b.honor_range) {
    switch (parse_range(*value, size, range)) {
      case RangeKind::none:
        range = {0, size - 1};
        break;
      case RangeKind::unsatisfiable:
        send_response(conn, 416, "", {{"Content-Range", "bytes */" + total}}, "");
        return;
      case RangeKind::ok:
        status = 206;
        break;
    }
  }
  if (status == 206 && b.ignore_range_end) range.last = size - 1;
  if (status == 206 && b.wrong_range_start) {
    // A start moved past the end of the range would give a negative length, so the range then runs
    // to the end of the file: 100-199 with a wrong start of 500 becomes 500-999.
    range.first = std::clamp<std::int64_t>(*b.wrong_range_start, 0, std::max<std::int64_t>(size - 1, 0));
    if (range.first > range.last) range.last = size - 1;
  }
  const std::string_view body =
      size == 0 ? std::string_view()
                : std::string_view(content).substr(std::size_t(range.first),
                                                   std::size_t(range.last - range.first + 1));
  const bool chunked = b.chunked || b.broken_chunked;
  // With neither chunks nor a length, the close is what marks the end of the body.
  const bool close_delimited = !chunked && !b.send_content_length;

  std::string out = status_line(status);
  out += "Content-Type: application/octet-stream\r\n";
  if (b.honor_range && b.accept_ranges_header) out += "Accept-Ranges: bytes\r\n";
  if (status == 206) {
    out += "Content-Range: bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.last) + "/" + total + "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (b.send_content_length) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  } else {
    out += "Connection: close\r\n";
  }
  append_headers(out, b.extra_headers);
  if (b.cut_head != HeadCut::none) return send_cut_head(conn, out + "\r\n", b.cut_head);
  // A pass sends what is ready, sleeps and prepares one more header line, so the blank line is
  // held back. With 2 lines the client gets the head, X-Drip-0 after one pause, and X-Drip-1 with
  // the blank line after the next.
  for (int i = 0; i < b.head_drip_lines; ++i) {
    if (!conn.send(out)) return;
    if (!conn.sleep_ms(b.head_drip_ms)) return;
    out = "X-Drip-" + std::to_string(i) + ": .\r\n";
  }
  out += "\r\n";
  if (!conn.send(out)) return;
  // HEAD gets the same head as GET, Content-Length included, but no body.
  if (head) {
    if (close_delimited) conn.close();
    return;
  }

  auto write = [&](std::string_view piece) {
    if (!chunked) return conn.send(piece);
    // An empty chunk would mean the end of the body.
    if (piece.empty()) return true;
    std::string framed = hex(piece.size()) + "\r\n";
    framed += piece;
    framed += "\r\n";
    return conn.send(framed);
  };
  auto cut = [&] {
    if (b.cut_abruptly) {
      conn.close_abruptly();
    } else {
      conn.close();
    }
  };

  const auto len = std::int64_t(body.size());
  std::int64_t slice = 1024 * 1024;
  // A twentieth of the rate gives about 20 slices a second: at 1000000 bytes/s a slice is 50000
  // bytes. The minimum of 1 keeps the loop moving below 20 bytes/s.
  if (b.bytes_per_second > 0) slice = std::max<std::int64_t>(1, b.bytes_per_second / 20);
  if (b.body_drip_ms > 0) slice = 1;
  // sent is never negative, so -1 stands for no break.
  const std::int64_t broken_at = b.broken_chunked ? len / 2 : -1;
  const auto start = std::chrono::steady_clock::now();
  std::int64_t paced = 0;  // bytes counted for throttling (a stall resets the clock)
  auto pace_start = start;
  std::int64_t sent = 0;
  bool stalled = false;
  for (;;) {
    // Faults are checked before the end of the body, so a cut set at exactly len still happens.
    if (b.cut_after && sent == *b.cut_after) return cut();
    if (sent == broken_at) {
      conn.send("not-a-chunk-size\r\n");
      conn.close();
      return;
    }
    if (b.stall_after && !stalled && sent == *b.stall_after) {
      stalled = true;
      if (!conn.sleep_ms(b.stall_ms)) return;
      if (b.close_after_stall) return conn.close_abruptly();
      // Restarting the clock keeps the time lost in the stall from being made up in a burst.
      pace_start = std::chrono::steady_clock::now();
      paced = 0;
    }
    if (sent >= len) break;
    std::int64_t n = std::min(slice, len - sent);
    // Shortens the slice so that sent lands exactly on the next fault, since the checks above test
    // for equality. With 1000 bytes and cut_after 300, the first slice shrinks from 1000 to 300
    // and the next pass cuts.
    for (std::int64_t stop_at : {b.cut_after.value_or(-1), broken_at,
                                 stalled ? -1 : b.stall_after.value_or(-1)}) {
      if (stop_at > sent) n = std::min(n, stop_at - sent);
    }
    if (!write(body.substr(std::size_t(sent), std::size_t(n)))) return;
    sent += n;
    paced += n;
    if (b.body_drip_ms > 0 && sent < len && !conn.sleep_ms(b.body_drip_ms)) return;
    if (b.bytes_per_second > 0 && sent < len) {
      // The due time follows from the bytes sent since pace_start, not from the last slice, so one
      // sleep that ran too long is made up later. 50000 bytes at 1000000 bytes/s are due after 50
      // ms.
      auto due = pace_start + std::chrono::microseconds(paced * 1'000'000 / b.bytes_per_second);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          due - std::chrono::steady_clock::now());
      if (wait.count() > 0 && !conn.sleep_ms(int(wait.count()))) return;
    }
  }
  // The zero chunk ends the body and keeps the connection usable.
  if (chunked && !conn.send("0\r\n\r\n")) return;
  if (close_delimited) conn.close();
}

// Shared by the copies of a handler, which serve makes per request, so the count and the script
// carry on across connections.
struct FileState {
  std::string content;
  std::mutex script_mu;  // the script may keep state of its own; calls are serialized
  std::function<FileBehaviour(int)> script;
  int served = 0;  // guarded by script_mu
};

}  // namespace

Handler scripted_file_handler(std::string content,
                              std::function<FileBehaviour(int request_number)> script) {
  auto st = std::make_shared<FileState>();
  st->content = std::move(content);
  st->script = std::move(script);
  return [st](const RecordedRequest& req, Connection& conn) {
    FileBehaviour b;
    {
      std::lock_guard lock(st->script_mu);
      // The lock covers the script alone; serving after it lets slow transfers run side by side.
      // Requests are numbered from 0.
      b = st->script(st->served++);
    }
    serve_file(st->content, b, req, conn);
  };
}

Handler scripted_file_handler(std::string content, std::vector<FileBehaviour> script) {
  return scripted_file_handler(std::move(content), [script = std::move(script)](int n) {
    // An empty script means default behaviour, and the last entry repeats: with a cut and a normal
    // entry, request 0 is cut and the later ones are normal.
    if (script.empty()) return FileBehaviour{};
    return script[std::min<std::size_t>(std::size_t(n), script.size() - 1)];
  });
}

Handler file_handler(std::string content, FileBehaviour behaviour) {
  return scripted_file_handler(std::move(content),
                               [behaviour = std::move(behaviour)](int) { return behaviour; });
}

// The bytes depend on seed and position alone, so a shorter result is the start of a longer one
// with the same seed.
std::string make_content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::size_t i = 0; i < size; i += 8) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The last word is cut to fit: with size 10, the second pass copies 2 bytes.
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

}  // namespace quorvel::test
