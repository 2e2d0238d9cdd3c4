#pragma once
// HTTP/1.1 calls to the bridge's own port on 127.0.0.1, for the calls that phones send
// through the relay or a direct link: kept-alive connections, streamed bodies both ways, no
// time limit of its own, never a proxy and never a redirect followed.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::net {

// The URL names another host than 127.0.0.1 (or is no http URL).
inline const Error ErrNotLoopback = Error::sentinel("net: loopback calls go to http://127.0.0.1 only");

struct LoopbackRequest {
  std::string method = "GET";
  std::string url;  // "http://127.0.0.1:<port>/path?query"
  Headers headers;  // Host, Connection and the body's framing are the client's own
  // The body, streamed (chunked): appends up to max more bytes to out, 0 at its end. ctx
  // ends when the answer is complete before the body was read; the source then stops
  // waiting. Unset: no body.
  std::function<Result<size_t>(const Context& ctx, std::string& out, size_t max)> body;
  // Called whenever the answer has nothing more for now, before the client waits for it (on
  // the poller's thread for a parked call), so that a caller can send on what it gathered.
  std::function<void()> on_wait;
};

struct LoopbackHead {
  int status = 0;
  Headers headers;
};

// Reads the rest of streaming answers for the calls that LoopbackClient::send parks here, on
// one thread of its own that the first parked call starts, so that a long answer costs its
// caller no thread. The client of a parked call must outlive the poller's stop().
class LoopbackPoller {
 public:
  LoopbackPoller();
  ~LoopbackPoller();  // stop()
  LoopbackPoller(const LoopbackPoller&) = delete;
  LoopbackPoller& operator=(const LoopbackPoller&) = delete;

  // Ends every call still parked (each one's done gets ErrCanceled) and the thread; later
  // calls are not parked.
  void stop();
  size_t parked() const;

  struct Impl;

 private:
  friend class LoopbackClient;
  std::shared_ptr<Impl> impl_;
};

namespace detail {
// Shared by the loopback client and the in-process calls, so both form the same request.
struct LoopbackTarget {
  int port = 80;
  std::string path;  // path and query as sent
};
Result<LoopbackTarget> parse_loopback_target(const std::string& url);
// A header value from a phone must not start a field of its own.
bool clean_value(std::string_view v);
// Fields the client sets itself, so a caller's copy cannot change the framing.
bool own_field(std::string_view name);
}  // namespace detail

class LoopbackClient {
 public:
  static constexpr size_t kPiece = 32 << 10;  // largest piece of an answer's body
  static constexpr size_t kMaxIdle = 8;       // kept-alive connections held for reuse

  LoopbackClient();
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends req and hands the answer over as it arrives: on_head once with the status and the
  // headers (a 3xx as it is), then on_body with each piece of at most kPiece bytes; either
  // returning false stops the call (ok, the connection is closed). Lasts until the answer
  // ends or ctx does. Fails when no answer came, the answer broke off (after on_head), the
  // body source failed, or ctx ended (its error).
  Status send(const Context& ctx, const LoopbackRequest& req, const std::function<bool(const LoopbackHead&)>& on_head,
              const std::function<bool(std::string_view)>& on_body);

  // The same, except that an answer still coming once the bytes at hand are read (a chunked
  // or unframed answer) is handed to poller: the call returns true at once and done gets its
  // outcome later on the poller's thread, with on_body called there. Returns false when the
  // call ended here (st holds its outcome, done is not called). A call with a request body,
  // or an answer with a length, is never parked.
  bool send_or_park(const Context& ctx, const LoopbackRequest& req,
                    const std::function<bool(const LoopbackHead&)>& on_head,
                    std::function<bool(std::string_view)> on_body, LoopbackPoller& poller,
                    std::function<void(Status)> done, Status& st);

  size_t idle_connections() const;

  struct Impl;

 private:
  bool send_call(const Context& ctx, const LoopbackRequest& req, const std::function<bool(const LoopbackHead&)>& on_head,
                 std::function<bool(std::string_view)>& on_body, LoopbackPoller* poller,
                 std::function<void(Status)>* done, Status& st);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::net
