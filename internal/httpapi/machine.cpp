#include "internal/httpapi/machine.hpp"

#include <algorithm>
#include <string>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "lib/base/strings.hpp"
#include "platform/pelk/pelk.hpp"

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

void Machine::machine_get(net::ResponseWriter& w, net::Request& r, bool guest) const {
  std::string word = pelk_state(r.ctx);
  nlohmann::json m = machine_object(word.empty() ? "up" : word);
  if (guest) m.erase("screen");
  write_json(w, 200, m);
}

void Machine::machine_open(net::ResponseWriter& w, net::Request& r) {
  if (deps_.host_mode) {
    write_err(w, r, 404, "not_found", "Pelk is not on this computer.");
    return;
  }
  if (deps_.pelk_installed && !deps_.pelk_installed()) {
    write_err(w, r, 404, "not_found", "Pelk is not installed on this Mac.");
    return;
  }
  {
    Time t = now();
    std::unique_lock lk(mu_);
    if (opened_at_ && t - *opened_at_ < kOpenEvery) {
      auto left = kOpenEvery - (t - *opened_at_);
      auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
      lk.unlock();
      w.header().set("Retry-After", std::to_string(std::clamp<long long>(secs, 1, kOpenEvery.count())));
      write_err(w, r, 429, "too_soon", "Pelk was asked to open a moment ago.");
      return;
    }
    opened_at_ = t;
  }
  Context limit = r.ctx.with_timeout(kOpenWait);
  Status st = deps_.open_pelk ? deps_.open_pelk(limit) : daemon::open_pelk();
  limit.cancel();
  if (!st) {
    write_err(w, r, 500, "open_failed", cut_chars(st.error().message(), 500));
    return;
  }
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

void Machine::diagnostics(net::ResponseWriter& w, net::Request& r) const {
  daemon::Snapshot snap = deps_.daemon ? deps_.daemon->snapshot() : daemon::Snapshot{};
  bool up = false;
  if (deps_.daemon) {
    Context limit = r.ctx.with_timeout(kPingWait);
    up = deps_.daemon->call(limit, nlohmann::json{{"type", "ping"}}, daemon::Opt{.timeout = kPingWait, .match = {}})
             .has_value();
    limit.cancel();
  }
  write_json(w, 200, nlohmann::json{{"daemon", up ? "up" : "down"},
                                    {"edition", deps_.edition},
                                    {"socket", snap.socket},
                                    {"tunnel", deps_.tunnel && !deps_.tunnel().empty()},
                                    {"inflight", snap.inflight},
                                    {"lastError", snap.last_error}});
}

}  // namespace tolvo::httpapi
