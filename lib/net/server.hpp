#pragma once
// The HTTP/1.1 server: each connection belongs to one of a few loops, waiting in that loop's
// poll set with no thread while kept alive; the loop's workers serve it as its bytes arrive;
// read-header and idle time-outs.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::net {

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};  // between requests on a kept-alive connection
  size_t max_header_bytes = 1 << 20;
  // A body is read only when its handler asks (Request::body). Reading more than the
  // limit (this one, or the handler's own) answers 413 and closes the connection.
  size_t body_limit = Body::kDefaultLimit;
  // Body bytes that running requests may hold at once, over every connection. A read that
  // would pass it fails with ErrBodyBusy: the request is answered 503 and its connection
  // closed, rather than waiting for memory that other requests may never give back.
  size_t max_body_bytes_held = 256ull << 20;
  // Time without a body byte before a read ends the request (408 when nothing was sent).
  std::chrono::milliseconds body_idle_timeout{30'000};
  // Time the client may take no byte of the answer before the write fails and the
  // connection closes: a stream to a client that stopped reading ends, and with it its
  // handler. Zero: writes wait as long as the client does.
  std::chrono::milliseconds write_timeout{30'000};
  // Stack of each worker thread; small, as blocking handlers (streams) each hold one.
  size_t thread_stack_bytes = 512 << 10;
  // Called after an exception escaped the handler (the client got a 500 when nothing had
  // been sent yet, and the connection was closed).
  std::function<void(std::exception_ptr, const Request&)> on_panic;
};

// A bound listening socket; made before serving so start-up can fail early.
class Listener {
 public:
  // addr is "host:port" (host may be empty for every address, port may be 0).
  static Result<Listener> listen(const std::string& addr);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  int port() const;
  std::string address() const;  // "ip:port" actually bound
  void close();
  int fd() const { return fd_; }

 private:
  Listener() = default;
  int fd_ = -1;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opt = {});
  ~Server();  // closes everything still open

  // Serves connections from l until shutdown() or close(); blocks. Returns ok when ended
  // by shutdown/close.
  Status serve(Listener& l);
  // Stops accepting, closes idle connections, waits for active requests to finish until ctx
  // ends, then shuts the rest (their writes fail, their request contexts end). Fails with
  // the context's error when requests were still running at the end. A handler thread that
  // still has not returned shortly after that is detached and left to end on its own.
  // A connection taken over by a handler has its request context cancelled at once, so
  // its owner ends it; its handler is then waited for like any other.
  Status shutdown(const Context& ctx);
  // Closes the listener and every connection at once (same detaching rule as shutdown).
  void close();
  size_t active_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::net
