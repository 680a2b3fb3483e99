#pragma once
// HTTP over libcurl's multi interface. get() stays synchronous and drives its
// transfer on the caller's thread, in a multi handle lent to it (with the
// connections it keeps, so consecutive small files reuse a connection the way
// a single curl process would), handing the head and the body to the receiver
// as they come: a receiver that holds its transfer (a pause, the speed limit)
// holds up no other and costs no CPU while it waits. start() needs no thread of
// the caller's: one transfer thread per transport (started by the first such
// transfer, joined by the destructor) drives them all in one multi handle, the
// way curl --parallel runs its transfers, hands the head and body to the
// handler itself and pauses a transfer while its handler asks. DNS answers and
// TLS sessions are shared by all; each transfer has a connection of its own,
// never a stream on another's (a mirror that caps each connection must see
// them all).
// Redirects are followed here, one transfer per hop, not by libcurl: each hop picks
// its own proxy (the storage hosts may have one of their own) and Authorization
// stays with the origin first asked.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/http_transport.h"
#include "net/proxy.h"

namespace quorvel::net {

class CurlTransport : public HttpTransport {
 public:
  struct Options {
    // Extra CA bundle to trust instead of the system store (tests with their own
    // TLS server). Verification itself is never turned off.
    std::filesystem::path ca_file;
    long max_redirects = 10;
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (libcurl's CONNECT_TO):
    // connections for HOST:PORT go elsewhere while the request still names HOST.
    // For tests that give a made-up host name a server on loopback.
    std::vector<std::string> connect_to;
    // Where each request goes through, read when it starts. Null: libcurl's
    // reading of the environment (https_proxy, all_proxy, no_proxy...).
    // make_default_transport() follows default_proxy_source().
    std::shared_ptr<ProxySource> proxy;
  };

  CurlTransport();
  explicit CurlTransport(Options options);
  ~CurlTransport() override;

  TransferResult get(const HttpRequest& request, HttpReceiver& receiver) override;
  // Driven on the transfer thread: no thread of the caller waits for it.
  std::shared_ptr<HttpOperation> start(const HttpRequest& request, std::shared_ptr<HttpHandler> handler) override;

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quorvel::net
