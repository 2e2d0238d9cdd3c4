// A phone's own WebSocket to the bridge, speaking the channel protocol with bare frames.
#include <thread>

#include "internal/relay/agent_impl.hpp"

namespace tolvo::relay {

namespace {

class DirectLink : public Link {
 public:
  explicit DirectLink(std::shared_ptr<Socket> ws) : ws_(std::move(ws)) {}
  // Only the channel's writer (and, before it starts, the reply) writes here.
  Status send(const Context& ctx, std::string_view frame) override { return ws_->send(ctx, true, frame); }
  Status send_many(const Context& ctx, const std::vector<std::string>& frames) override {
    return ws_->send_binaries(ctx, frames);
  }

 private:
  std::shared_ptr<Socket> ws_;
};

}  // namespace

DirectEnd Agent::serve_direct(const Context& ctx, std::shared_ptr<Socket> ws, const std::string& key_hash,
                              DirectHooks hooks) {
  auto& a = *impl_;
  ws->set_read_limit(kMaxFrame);
  auto ch = std::make_shared<Channel>();
  ch->ctx = ctx.child();
  ch->key_hash = key_hash;
  ch->out = std::make_shared<DirectLink>(ws);
  ch->direct = std::make_shared<DirectState>();
  ch->direct->replied = std::move(hooks.replied);
  ch->direct->proved = std::move(hooks.proved);
  {
    std::lock_guard l(a.mu);
    a.direct[key_hash].insert(ch);
  }
  // The socket is this phone's alone, so a full queue makes the reader wait.
  std::thread reader([ch, ws] {
    for (;;) {
      auto m = ws->read(ch->ctx);
      if (!m) break;
      if (!m->binary) continue;
      if (!ch->in.push(ch->ctx, std::move(m->data))) break;
    }
    ch->ctx.cancel();
  });
  a.serve_channel(ch);

  const auto& d = *ch->direct;
  DirectEnd end = DirectEnd::DirectDropped;
  if (d.state.load() == 1) {
    end = DirectEnd::DirectProved;
  } else if (ctx.done() || d.here.load()) {
    end = DirectEnd::DirectClosedHere;
  } else if (d.state.load() == 2) {
    end = DirectEnd::DirectFailed;
  }
  ch->ctx.cancel();
  reader.join();
  if (end == DirectEnd::DirectProved) {
    std::ignore = ws->close(Context::background().with_timeout(a.cfg.timing.close_wait), 1000, "");  // dropped below
  }
  {
    std::lock_guard l(a.mu);
    if (auto it = a.direct.find(key_hash); it != a.direct.end()) {
      it->second.erase(ch);
      if (it->second.empty()) a.direct.erase(it);
    }
  }
  ws->drop();
  return end;
}

}  // namespace tolvo::relay
