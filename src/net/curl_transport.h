#pragma once
// HTTP over libcurl. One easy handle per transfer; connections, DNS answers and TLS
// sessions are shared between transfers, so consecutive small files reuse a
// connection the way a single curl process would.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/http_transport.h"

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
  };

  CurlTransport();
  explicit CurlTransport(Options options);
  ~CurlTransport() override;

  TransferResult get(const HttpRequest& request, HttpReceiver& receiver) override;

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quorvel::net
