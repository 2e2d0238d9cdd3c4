#include "Tolvo_Companion/core/link/requests.hpp"

#include <unistd.h>

#include "Tolvo_Companion/core/link/listener.hpp"
#include "Tolvo_Companion/core/link/local.hpp"

namespace tolvo::companion {

bool Call::ok() const { return LocalRequest::ok(answer ? std::optional<int>(answer->status) : std::nullopt); }

std::optional<std::string> Call::message() const {
  if (!answer) return std::nullopt;
  return LocalRequest::message(answer->body);
}

nlohmann::json Call::json() const { return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json(); }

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

Task<Call> Requests::call(std::string path, std::optional<nlohmann::json> body, double timeout_seconds) {
  Task<Answer> sending = send(LocalRequest::make(path, body, timeout_seconds));
  Answer a = co_await sending;
  Call c;
  if (a)
    c.answer = std::move(*a);
  else
    c.failure = a.error().message();
  co_return c;
}

}  // namespace tolvo::companion
