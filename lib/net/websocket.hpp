#pragma once
// WebSocket connections (RFC 6455): dialled to ws:// and wss:// URLs, or accepted on a
// connection taken over from the HTTP server, or dialled over a unix socket. Messages up to
// 1 MiB unless a dial asks for more, no compression.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::net {

// The connection has ended: the peer's close (see close_code) or our own close or drop.
inline const Error ErrWsClosed = Error::sentinel("net: websocket closed");
// A message over kReadLimit arrived; the connection was closed with 1009.
inline const Error ErrWsTooLarge = Error::sentinel("net: websocket message too large");

class WebSocket {
 public:
  static constexpr size_t kReadLimit = 1 << 20;
  // Lookup, TCP, TLS and the upgrade of a dial together.
  static constexpr std::chrono::seconds kDialTimeout{15};
  // How long close() waits for the peer's close frame before it drops the connection.
  static constexpr std::chrono::seconds kCloseWait{5};

  enum class Kind { Text, Binary };
  struct Message {
    Kind kind = Kind::Text;
    std::string data;
  };

  ~WebSocket();  // drops the connection when it is still open
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message. Blocks until one arrives, the connection ends (ErrWsClosed,
  // ErrWsTooLarge or the network's failure) or ctx ends (then the connection stays usable).
  // One reader at a time.
  Result<Message> read(const Context& ctx);
  // One message each; safe from several threads, sent whole one after another in call
  // order. When ctx ends first the call returns its error: a message not yet begun is not
  // sent, one already going out is finished so that the stream stays sound.
  Status send_text(std::string_view data, const Context& ctx = Context::background());
  Status send_binary(std::string_view data, const Context& ctx = Context::background());
  // Binary messages, one each, handed over together so that the writer sends them back to
  // back with one wake-up; returns once all are sent (or the first failure).
  Status send_binaries(const std::vector<std::string>& data, const Context& ctx = Context::background());
  // The close handshake with code and reason, after the messages already queued; waits at
  // most kCloseWait for the peer's answer, then drops the connection.
  Status close(uint16_t code, std::string_view reason = "");
  // The same, waiting at most wait for the peer (a peer that may hang).
  Status close(uint16_t code, std::string_view reason, std::chrono::milliseconds wait);
  // Ends the connection at once without a close frame; blocked reads and sends fail.
  void drop();
  // Binary messages that come while read() waits with nothing queued before them are given
  // to hook on the I/O thread instead, saving the reader's wake-up; a hook that returns
  // false leaves the message to read(). The hook must not block nor use this socket. An
  // empty hook ends this; a call under way finishes first.
  using BinaryHook = std::function<bool(std::string_view)>;
  void set_binary_hook(BinaryHook hook);

  // From the peer's close frame: 0 while none came, 1005 when it carried no code.
  int close_code() const;
  std::string close_reason() const;
  // The subprotocol the handshake agreed on, empty for none.
  const std::string& subprotocol() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  Status send(Kind kind, std::string_view data, const Context& ctx);
  Status send_all(Kind kind, const std::string_view* data, size_t n, const Context& ctx);
  std::unique_ptr<Impl> impl_;
};

// The trust of wss dials: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR point elsewhere
// when set), read the first time a dial given it has found the host's address and kept for
// every later one, so that a caller that dials again and again reads them once. Safe from
// several threads.
class TlsRoots {
 public:
  TlsRoots();
  ~TlsRoots();
  TlsRoots(const TlsRoots&) = delete;
  TlsRoots& operator=(const TlsRoots&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Dials a ws:// or wss:// URL: wss verifies the chain against the system's roots and the
// host name, and sends the name for SNI. No headers beyond the handshake's own, no
// subprotocol, no extension. Gives up after kDialTimeout or when ctx ends, also while the
// name is being looked up.
Result<std::unique_ptr<WebSocket>> dial(const std::string& url, const Context& ctx);

struct DialOptions {
  // When set, the upgrade goes over this unix socket; the URL then names only the Host header
  // and the target.
  std::string unix_socket{};
  size_t read_limit = WebSocket::kReadLimit;  // the largest message read; larger ends with 1009
  // The roots of wss dials; none reads them for this dial alone.
  std::shared_ptr<TlsRoots> tls{};
};
Result<std::unique_ptr<WebSocket>> dial(const std::string& url, const Context& ctx, const DialOptions& opt);

// Upgrades the request to a WebSocket, taking the connection over from the HTTP server.
// subprotocol is named in the answer when the client offered it. A request that is no
// valid upgrade, or whose Origin names another host than its Host, is answered through w
// and fails. The WebSocket is dropped when the request's context ends (server shutdown).
Result<std::unique_ptr<WebSocket>> accept(ResponseWriter& w, Request& r, std::string_view subprotocol = "");

}  // namespace tolvo::net
