#pragma once
// What a handler reads about its call beyond the request itself: the caller the
// authentication wrapper let in, the route it matched, id checks, and the watch on a
// long-lived answer's caller. The groups include this rather than the API object's header.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pair/pair.hpp"
#include "lib/base/context.hpp"
#include "lib/base/refusal.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Server;

// Watches a long-lived answer's caller: gone() ends when the caller's device was removed
// or changed. Destroying the watch stops it.
class RevokedWatch {
 public:
  ~RevokedWatch();
  const Context& gone() const { return gone_; }

 private:
  friend class Server;
  RevokedWatch() = default;
  Context gone_ = Context::background().child();
  std::function<void()> release_;  // takes the watch off the server's rechecks
};

// One of the two 401 answers for a caller the pairing state does not know.
void refuse(net::ResponseWriter& w, const net::Request& r);
Refusal unknown_caller(const net::Request& r);
// The identity the authentication wrapper stored in the request.
std::optional<::tolvo::pair::Identity> caller(const net::Request& r);
// A thread on a stored account spends the owner's plan or key, so anyone else is refused
// ("…only the owner can <words>."); a thread on the tool's own sign-in (account "") is not.
std::optional<Refusal> spend_refusal(const net::Request& r, std::string_view account, std::string_view words);
bool request_is_tls(const net::Request& r);
// The matched pattern without its method word.
std::string route_of(const net::Request& r);
// The path with its id segments replaced by placeholders.
std::string template_path(std::string_view path);
bool is_acp(std::string_view id);
// A session id: 8 to 80 ASCII letters, digits and "-".
bool valid_id(std::string_view id);

}  // namespace tolvo::httpapi
