#include "Tolvo_Companion/core/link/requests.hpp"

#include <unistd.h>

#include "Tolvo_Companion/core/link/listener.hpp"

namespace tolvo::companion {

Requests::Requests(Executor& ex) : ex_(ex) {}

Requests::~Requests() {
  alive_.reset();
  ctx_.cancel();
  group_.join();
}

Answer Requests::fetch(net::ClientRequest& req) {
  uid_t me = ::geteuid();
  req.on_connected = [me](const net::Connected& c) { return served_by(c, me); };
  return net::fetch(ctx_, req);
}

Task<Answer> Requests::send(net::ClientRequest req) {
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  auto shared = std::make_shared<net::ClientRequest>(std::move(req));
  ++in_flight_;
  Off<Answer> off{ex_, group_, [this, shared] { return fetch(*shared); }, [this] { --in_flight_; }};
  Answer answer = co_await off;
  co_return answer;
}

void Requests::send(net::ClientRequest req, std::function<void(Answer)> done) {
  std::weak_ptr<int> alive = alive_;
  ++in_flight_;
  group_.start("companion", [this, alive, req = std::move(req), done = std::move(done)]() mutable {
    auto answer = std::make_shared<Answer>(fetch(req));
    ex_.post([alive, answer, done = std::move(done)] {
      if (!alive.expired()) done(std::move(*answer));
    });
    --in_flight_;
  });
}

}  // namespace tolvo::companion
