#pragma once
// The message socket the relay link and direct links run on: whole text and binary messages,
// a read limit, and close codes readable on the failure that ends reading. The WebSocket of
// lib/net sits behind it in the bridge; tests use the in-memory pair.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::relay {

struct Message {
  bool binary = false;
  std::string data;
};

// The peer's close frame, carried on the error that ended a read.
struct CloseInfo {
  int code = 0;
  std::string reason;
};
Error close_error(int code, std::string reason);
// The close frame behind err, or nullptr when the socket ended some other way.
const CloseInfo* close_of(const Error& err);
// The failure of a read of a message longer than the read limit.
inline const Error ErrTooLarge = Error::sentinel("relay: message too large");

// One reader at a time and one writer at a time; close and drop may come from any task.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual Result<Message> read(const Context& ctx) = 0;
  virtual Status send(const Context& ctx, bool binary, std::string_view data) = 0;
  // Binary messages in order; a socket that can hands them over in one go.
  virtual Status send_binaries(const Context& ctx, const std::vector<std::string>& data) {
    for (const auto& d : data) TRY_STATUS(send(ctx, true, d));
    return {};
  }
  virtual void set_read_limit(size_t bytes) = 0;
  // The close handshake with a status and reason.
  virtual Status close(const Context& ctx, int code, std::string_view reason) = 0;
  // Ends the connection at once, without a close frame.
  virtual void drop() = 0;
  // Binary messages that come while read() waits with nothing before them go to hook on
  // the socket's own thread instead (when it has one); false leaves one to read(). The hook
  // must not block nor use the socket; an empty one ends this.
  virtual void set_binary_hook(std::function<bool(std::string_view)> hook) { (void)hook; }
};

// Opens a socket to a ws:// or wss:// address.
using Dialer = std::function<Result<std::shared_ptr<Socket>>(const Context&, const std::string& url)>;

// Two connected ends in memory.
std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> memory_pair();

}  // namespace tolvo::relay
