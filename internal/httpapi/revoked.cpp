// Ends long-lived answers whose caller's device was removed or changed.
#include "internal/httpapi/server.hpp"

namespace tolvo::httpapi {

RevokedWatch::~RevokedWatch() {
  stop_.cancel();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<RevokedWatch> Server::revoked(const net::Request& r, const pair::Identity& was) {
  std::unique_ptr<RevokedWatch> watch(new RevokedWatch());
  watch->stop_ = r.ctx.child();
  // The lookup reads only the request's headers; the watch keeps its own copy of them.
  auto probe = std::make_shared<net::Request>();
  probe->headers = r.headers;
  probe->remote_addr = r.remote_addr;
  Duration period = recheck > Duration::zero() ? recheck : std::chrono::seconds(2);
  Context stop = watch->stop_;
  Context gone = watch->gone_;
  watch->task_ = std::thread([this, probe, was, period, stop, gone] {
    while (!stop.wait_for(period)) {
      if (keeper) keeper->reload();
      auto now = who(*probe);
      if (!now || now->id != was.id || now->role != was.role) {
        gone.cancel();
        return;
      }
    }
  });
  return watch;
}

}  // namespace tolvo::httpapi
