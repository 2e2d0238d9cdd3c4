#include "internal/httpapi/machine.hpp"

#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

Machine::Time Machine::now() const { return deps_.clock ? deps_.clock() : std::chrono::system_clock::now(); }

std::string Machine::display_name() const {
  std::string name = deps_.computer_name ? std::string(str::trim(deps_.computer_name())) : "";
  return name.empty() ? "This Mac" : name;
}

std::string Machine::pelk_state(const Context& ctx) const {
  if (deps_.host_mode) return "absent";
  if (!deps_.daemon) return "closed";
  Context limit = ctx.with_timeout(kStateWait);
  auto r = deps_.daemon->call(limit, nlohmann::json{{"type", "ping"}},
                              daemon::Opt{.timeout = kStateWait, .match = {}});
  std::string word;
  if (!r) {
    const daemon::Failure* f = r.error().detail<daemon::Failure>();
    std::string code = f != nullptr && !f->code.empty() ? f->code : "daemon";
    if (code == "pelk_quit") {
      word = deps_.pelk_installed && !deps_.pelk_installed() ? "absent" : "closed";
    } else if (code == "daemon_unreachable") {
      word = "closed";
    }
  } else if (auto* s = dynamic_cast<daemon::SignIn*>(deps_.daemon.get())) {
    word = s->call_sign_in(limit).second ? "up" : "signed-out";
  } else {
    word = "up";
  }
  limit.cancel();
  return word;
}

std::string Machine::pelk_now(const Context& ctx) {
  Time t = now();
  {
    std::lock_guard lk(mu_);
    if (!seen_.empty() && t - seen_at_ < kPelkTtl) return seen_;
  }
  std::string word = pelk_state(ctx);
  std::lock_guard lk(mu_);
  if (!word.empty()) {
    seen_ = word;
    seen_at_ = t;
    return word;
  }
  return seen_.empty() ? "up" : seen_;
}

nlohmann::json Machine::machine_object(const std::string& pelk) const {
  std::string remote = deps_.remote_state ? deps_.remote_state() : "";
  nlohmann::json m{{"name", display_name()},
                   {"version", deps_.version},
                   {"pelk", deps_.host_mode ? "absent" : pelk},
                   {"remote", remote.empty() ? "local" : remote}};
  if (deps_.screen) m["screen"] = deps_.screen_on && deps_.screen_on() ? "on" : "off";
  return m;
}

}  // namespace tolvo::httpapi
