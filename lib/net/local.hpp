#pragma once
// The bridge's own handler called in-process for the calls that phones send through a
// channel: the handler sees the request that a LoopbackClient call to the bridge's port would
// give it (Host and framing fields, a loopback peer, the server's body limits and refusals),
// and the answer comes back through the same callbacks, with no connection, no parse and no
// thread woken in between.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/net/loopback.hpp"
#include "lib/net/server.hpp"

namespace tolvo::net {

class LocalServer {
 public:
  LocalServer() = default;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The handler and the options of the server on the loopback port; calls before this fail.
  void serve_with(Handler h, ServerOptions opt);
  // Lets the handler go (calls running keep their own hold on it); later calls fail. The
  // handler reaches, through the API object, what holds this, so it is dropped at release.
  void stop();
  bool ready() const;

  // Runs req's handler on this thread. on_head comes once the handler sends its head (or
  // ends), on_body with pieces of at most LoopbackClient::kPiece bytes, req.on_wait after each
  // flush of the handler's; either callback returning false stops the answer (ok). ctx ends
  // the request's context. Fails when the request cannot be formed (before on_head), or when
  // the answer broke off after its head (a panic, fewer bytes than its declared length).
  Status send(const Context& ctx, const LoopbackRequest& req, const std::function<bool(const LoopbackHead&)>& on_head,
              const std::function<bool(std::string_view)>& on_body);

  // Body bytes the running calls hold against the server's shared limit.
  size_t held() const { return held_.load(); }

 private:
  struct State {
    Handler handler;
    ServerOptions opt;
  };
  friend class LocalBody;
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;  // [mu_]
  std::atomic<size_t> held_{0};
};

}  // namespace tolvo::net
