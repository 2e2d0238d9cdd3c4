// GET /healthz: the bridge is up, with its edition, version and the desktop app's daemon.
#include "internal/httpapi/server.hpp"

namespace tolvo::httpapi {

void Server::health(net::ResponseWriter& w, net::Request& r) {
  using namespace std::chrono_literals;
  w.header().set("Access-Control-Allow-Origin", "*");
  nlohmann::json body{{"ok", true}, {"daemon", "up"}, {"edition", Edition}, {"version", Version}};
  Context ctx = r.ctx.with_timeout(10s);
  Result<nlohmann::json> res = Daemon ? Daemon->call(ctx, nlohmann::json{{"type", "ping"}}, daemon::Opt{10s, {}})
                                      : Result<nlohmann::json>(fail("daemon: none"));
  if (!res) {
    body["daemon"] = "down";
    const daemon::Failure* f = res.error().detail<daemon::Failure>();
    std::string reason = f != nullptr && !f->code.empty() ? f->code : "daemon";
    body["reason"] = reason;
    if (reason == "pelk_quit" && !f->text.empty()) body["message"] = f->text;
  }
  write_json(w, 200, body);
  ctx.cancel();
}

}  // namespace tolvo::httpapi
