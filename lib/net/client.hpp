#pragma once
// Outbound HTTP(S) calls with time-outs and the system's root certificates.
#include <chrono>
#include <functional>
#include <string>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::net {

// The two ends of a call's connection, numeric addresses as the resolver gave them.
struct Connected {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30'000};  // whole call
  std::chrono::milliseconds connect_timeout{10'000};
  // When set: the call fails once no byte has arrived for this long (whole seconds, at least
  // one), however long the whole call may take.
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = false;
  // Every address, the first and any redirect's, must be https; another is refused unsent.
  bool https_only = false;
  // A PEM file of the certificates to trust in place of the system's roots; empty: the system's.
  std::string ca_file;
  size_t max_body_bytes = 64ull << 20;
  // Called with each piece of the answer's body as it arrives, in place of collecting it;
  // return false to stop.
  std::function<bool(std::string_view)> on_data;
  // With on_data: called once with the final status and fields before the first piece (or at
  // the end when the body is empty); return false to stop.
  std::function<bool(int status, const Headers& headers)> on_head;
  // Called once a connection stands, before anything is sent on it; false drops the call
  // unsent, which then fails as unreached (ErrUnreached).
  std::function<bool(const Connected&)> on_connected;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// The failure of a call that could not make a connection at all: the name did not resolve, or
// no connection could be opened (refused, unreachable, timed out while connecting).
inline const Error ErrUnreached = Error::sentinel("net: the host cannot be reached");

// Fails only when no answer arrived (connection, TLS, time-out, ctx ended); any HTTP status is
// an answer.
Result<ClientResponse> fetch(const Context& ctx, const ClientRequest& req);

}  // namespace tolvo::net
