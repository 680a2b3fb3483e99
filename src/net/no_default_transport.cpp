// Builds without libcurl (the Windows cross-build) have no network transport of
// their own: callers must hand the manager one.
#include <stdexcept>

#include "net/http_transport.h"

namespace quorvel::net {

std::shared_ptr<HttpTransport> make_default_transport() {
  class Missing : public HttpTransport {
   public:
    TransferResult get(const HttpRequest&, HttpReceiver&) override {
      return {TransferResult::Kind::failed, "此版本不含网络传输组件"};
    }
  };
  return std::make_shared<Missing>();
}

}  // namespace quorvel::net
