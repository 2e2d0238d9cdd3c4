#include "internal/httpapi/health.hpp"

#include "internal/httpapi/answers.hpp"

namespace tolvo::httpapi {

void Health::health(net::ResponseWriter& w, net::Request& r) {
  using namespace std::chrono_literals;
  w.header().set("Access-Control-Allow-Origin", "*");
  nlohmann::json body{{"ok", true}, {"daemon", "up"}, {"edition", deps_.edition}, {"version", deps_.version}};
  Context ctx = r.ctx.with_timeout(10s);
  Result<nlohmann::json> res = deps_.daemon
                                   ? deps_.daemon->call(ctx, nlohmann::json{{"type", "ping"}}, daemon::Opt{10s, {}})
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
