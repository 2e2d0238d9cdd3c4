// The doors: the main door, the outside handler and the tunnel door, put together from the
// middleware and the route groups, and the agent runtime's hooks the groups fill.
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/server.hpp"
#include "lib/net/router.hpp"
#include "internal/httpapi/starts/starts.hpp"

namespace tolvo::httpapi {

void Server::install_acp_hooks() {
  // The wake hook restarts an asleep thread's agent through the start code; the limit hook
  // lets the accounts move a limited thread on. The turn hook joins them when its group is built.
  if (groups.get<Starts>()) groups.get<Starts>()->install_hooks();
  if (groups.get<Accounts>()) install_limit_hook(groups.get<Accounts>());
  if (groups.get<Accounts>()) groups.get<Accounts>()->install_turn_hook();
}

net::Handler Server::outside() {
  auto mux = std::make_shared<net::Router>();
  auto add = [&](const char* pattern, net::Handler h) {
    if (auto st = mux->handle(pattern, std::move(h)); !st) {
      logger()->error("http", {{"route", pattern}, {"err", st.error()}});
    }
  };
  // The same answers the route table gives these paths.
  if (auto phones = groups.get<Phones>()) {
    add("GET /v1/stream", [phones](net::ResponseWriter& w, net::Request& r) { phones->v1_stream(w, r); });
  } else {
    add("GET /v1/stream", [](net::ResponseWriter& w, net::Request&) { not_found(w); });
  }
  add("GET /healthz", health_handler(groups));
  add("GET /", static_files(file_server()));
  add("/", [](net::ResponseWriter& w, net::Request&) { not_found(w); });
  net::Handler gated = log([this, mux](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/api" || r.path.rfind("/api/", 0) == 0) {
      wifi_only(w, r);
      return;
    }
    mux->serve(w, r);
  });
  return [gated](net::ResponseWriter& w, net::Request& r) {
    mark_outside(r);
    gated(w, r);
  };
}

net::Handler Server::tunnel_port() {
  net::Handler out = outside();
  return [out](net::ResponseWriter& w, net::Request& r) {
    mark_tunnel(r);
    out(w, r);
  };
}

net::Handler Server::front() {
  net::Handler inside = handler();
  net::Handler out = outside();
  return [this, inside, out](net::ResponseWriter& w, net::Request& r) {
    if (insider(r)) {
      inside(w, r);
    } else {
      out(w, r);
    }
  };
}

}  // namespace tolvo::httpapi
