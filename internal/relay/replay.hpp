#pragma once
// Replaying a phone's call on the bridge's own loopback port: HTTP/1.1 to 127.0.0.1 only, no
// proxy, no redirects followed (a 3xx goes back to the phone as it is), kept-alive
// connections reused, no overall time-out (the call's context ends it), the request body
// streamed from its source and the answer's status and Content-Type known before its body.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::relay {

struct ReplayCall {
  std::string method;
  std::string host;    // must be 127.0.0.1
  int port = 0;
  std::string target;  // path and query as sent
  net::Headers headers;
  std::string body;  // sent with its length when there is no stream
  // More body after `body`, sent in chunks: appends up to max bytes to out, 0 at the end.
  std::function<Result<size_t>(std::string& out, size_t max)> stream;
};

class ReplayAnswer {
 public:
  virtual ~ReplayAnswer() = default;
  virtual int status() const = 0;
  virtual const net::Headers& headers() const = 0;
  // Appends up to max body bytes to out; 0 at the end.
  virtual Result<size_t> read(std::string& out, size_t max) = 0;
};

using Replay = std::function<Result<std::unique_ptr<ReplayAnswer>>(const Context&, ReplayCall)>;

// The loopback client, with its own pool of kept-alive connections.
Replay loopback_replay();

}  // namespace tolvo::relay
