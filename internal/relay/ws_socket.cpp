#include "internal/relay/ws_socket.hpp"

namespace tolvo::relay {

namespace {

class WsSocket : public Socket {
 public:
  explicit WsSocket(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}

  Result<Message> read(const Context& ctx) override {
    auto m = ws_->read(ctx);
    if (!m) {
      if (m.error().is(net::ErrWsTooLarge)) return fail(ErrTooLarge);
      if (int code = ws_->close_code(); code != 0 && m.error().is(net::ErrWsClosed)) {
        return fail(close_error(code, ws_->close_reason()));
      }
      return fail(m.error());
    }
    return Message{m->kind == net::WebSocket::Kind::Binary, std::move(m->data)};
  }
  Status send(const Context& ctx, bool binary, std::string_view data) override {
    return binary ? ws_->send_binary(data, ctx) : ws_->send_text(data, ctx);
  }
  Status send_binaries(const Context& ctx, const std::vector<std::string>& data) override {
    return ws_->send_binaries(data, ctx);
  }
  // The WebSocket's own limit is the link's: 1 MiB.
  void set_read_limit(size_t) override {}
  Status close(const Context&, int code, std::string_view reason) override {
    return ws_->close(static_cast<uint16_t>(code), reason);
  }
  void drop() override { ws_->drop(); }
  void set_binary_hook(std::function<bool(std::string_view)> hook) override { ws_->set_binary_hook(std::move(hook)); }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

}  // namespace

std::shared_ptr<Socket> from_websocket(std::unique_ptr<net::WebSocket> ws) {
  return std::make_shared<WsSocket>(std::move(ws));
}

Dialer websocket_dialer() {
  // The agent dials again after every drop: the roots are read once for the dialer's life.
  auto roots = std::make_shared<net::TlsRoots>();
  return [roots](const Context& ctx, const std::string& url) -> Result<std::shared_ptr<Socket>> {
    auto ws = TRY(net::dial(url, ctx, net::DialOptions{.tls = roots}));
    return from_websocket(std::move(ws));
  };
}

}  // namespace tolvo::relay
