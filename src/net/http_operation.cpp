// HttpTransport::start() for transports that only have get(): the transfer runs
// get() on a thread of its own and passes the pieces to the handler there. A
// paused piece waits on that thread for resume() or cancel().
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/http_transport.h"

namespace quorvel::net {
namespace {

class ThreadOperation : public HttpOperation, public HttpReceiver {
 public:
  explicit ThreadOperation(std::shared_ptr<HttpHandler> handler) : handler_(std::move(handler)) {}

  void resume() override {
    std::lock_guard lock(lock_);
    resumed_ = true;
    changed_.notify_all();
  }
  void cancel() override {
    std::lock_guard lock(lock_);
    cancelled_ = true;
    changed_.notify_all();
    // Under the lock, so never after get() has returned; the wake takes no
    // lock that get() holds while it calls the receiver.
    if (wake_) wake_();
  }

  // The transfer's own thread from here on.
  void run(HttpTransport& transport, const HttpRequest& request) {
    const TransferResult result = transport.get(request, *this);
    {
      // get() no longer calls the wake function: cancel() must not either.
      std::lock_guard lock(lock_);
      wake_ = nullptr;
    }
    handler_->on_done(result);
    handler_.reset();
  }

  bool on_head(const HttpResponseHead& head) override { return !cancelled() && handler_->on_head(head); }
  bool on_body(const char* data, std::size_t size) override {
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (cancelled_) return false;
        resumed_ = false;
      }
      switch (handler_->on_body(data, size)) {
        case HttpHandler::Body::taken:
          return true;
        case HttpHandler::Body::abort:
          return false;
        case HttpHandler::Body::pause:
          break;
      }
      // Held here, inside the receiver: the time counts towards no limit.
      std::unique_lock lock(lock_);
      changed_.wait(lock, [&] { return resumed_ || cancelled_; });
    }
  }
  bool keep_going() override { return !cancelled(); }
  bool on_wake(std::function<void()> wake) override {
    std::lock_guard lock(lock_);
    wake_ = std::move(wake);
    return true;
  }

 private:
  bool cancelled() {
    std::lock_guard lock(lock_);
    return cancelled_;
  }

  std::shared_ptr<HttpHandler> handler_;  // the transfer's thread only
  std::mutex lock_;
  std::condition_variable changed_;
  bool resumed_ = false;          // under lock_
  bool cancelled_ = false;        // under lock_
  std::function<void()> wake_;    // under lock_: get()'s, while it runs
};

}  // namespace

std::shared_ptr<HttpOperation> HttpTransport::start(const HttpRequest& request, std::shared_ptr<HttpHandler> handler) {
  auto operation = std::make_shared<ThreadOperation>(std::move(handler));
  // Detached: it holds what it uses, and the transport outlives it by contract.
  std::thread([this, operation, request] { operation->run(*this, request); }).detach();
  return operation;
}

}  // namespace quorvel::net
