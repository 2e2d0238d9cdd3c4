// The companion's status answer and its page, and the sidebar side both read.
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

// The page's bytes, embedded from page.html at build time.
extern const std::string_view kCompanionPage;

namespace {

bool a_side(std::string_view s) { return s == "left" || s == "right"; }

}  // namespace

daemon::Verdict minimap_reply(const nlohmann::json& m) {
  return {.done = m.is_object() && m.contains("type") && m["type"] == "vrisk:minimapPosition"};
}

std::string companion_line(std::string_view state, bool on) {
  if (!on || state == "off") return "Remote control is off. This Mac stays private.";
  if (state == "up") return "Your phone can reach this Mac from anywhere.";
  if (state == "full") {
    return "Your phone reaches this Mac on this Wi-Fi. Your Tolvo account already has the 32 computers the "
           "relay takes, and the companion keeps trying.";
  }
  if (state == "dialing") return "Opening the path your phone uses away from home.";
  if (state == "limited") {
    return "Your phone reaches this Mac on this Wi-Fi. The relay takes no more new computers from this network "
           "for now, and the companion keeps trying.";
  }
  return "This Mac is visible on this Wi-Fi.";
}

Companion::Companion(Deps deps) : deps_(std::move(deps)) {}

std::chrono::steady_clock::time_point Companion::now() const {
  return deps_.clock ? deps_.clock() : std::chrono::steady_clock::now();
}

bool Companion::local(net::ResponseWriter& w, const net::Request& r) const {
  if (deps_.guards) return deps_.guards->local_guard(w, r);
  not_found(w);
  return false;
}

void Companion::remember_side(const std::string& side) {
  std::lock_guard lock(mu_);
  side_ = side;
  side_at_ = now();
}

std::string Companion::sidebar(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (a_side(side_) && now() - side_at_ < kSidebarTTL) return side_;
  }
  if (!deps_.daemon) return "";
  // The lock is not held across the call: two stale reads may both ask, the later wins.
  Context limited = ctx.with_timeout(kSidebarCall);
  auto reply = deps_.daemon->call(limited, {{"type", "vrisk:minimapPosition:get"}},
                                  daemon::Opt{.timeout = kSidebarCall, .match = minimap_reply});
  if (!reply) {
    std::lock_guard lock(mu_);
    return side_;
  }
  std::string side;
  if (auto it = reply->find("position"); it != reply->end() && it->is_string()) side = it->get<std::string>();
  if (!a_side(side)) side = "left";
  remember_side(side);
  return side;
}

nlohmann::json Companion::phone_rows() const {
  nlohmann::json rows = nlohmann::json::array();
  if (!deps_.keeper) return rows;
  deps_.keeper->reload();
  auto since = deps_.keeper->device_store().owner_since();
  for (const pair::Device& d : deps_.keeper->device_store().list()) {
    nlohmann::json row = {{"id", d.id}, {"name", pair::shown_name(d.name)}, {"role", d.role}};
    if (auto it = since.find(d.id); it != since.end()) row["ownerSince"] = it->second;
    if (d.guest) {
      // A copy: the stored limits keep "reply" for when guests may reply again.
      pair::Guest shown = *d.guest;
      if (shown.mode == "reply" && !deps_.guest_replies) shown.mode = "watch";
      row["guest"] = nlohmann::json::parse(pair::guest_record(shown).dump());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void Companion::companion_status(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  std::string name = deps_.computer_name ? std::string(str::trim(deps_.computer_name())) : "";
  if (name.empty()) name = "This Mac";
  bool on = deps_.remote_on ? deps_.remote_on() : true;
  std::string state = deps_.remote_state ? deps_.remote_state() : "";
  if (state.empty()) state = "local";
  std::string pelk = deps_.pelk_now ? deps_.pelk_now(r.ctx) : "absent";
  // The daemon is asked about the side only while the desktop app runs.
  std::string side = pelk == "up" || pelk == "signed-out" ? sidebar(r.ctx) : "";
  nlohmann::json screen = deps_.screen_status ? deps_.screen_status(r.ctx)
                                              : nlohmann::json{{"available", false}, {"on", false}};
  nlohmann::json body = {
      {"name", name},   {"on", on},       {"state", state}, {"line", companion_line(state, on)},
      {"phones", phone_rows()}, {"sidebar", side}, {"pelk", pelk},   {"screen", std::move(screen)},
  };
  if (deps_.diagnostics_on) body["diagnostics"] = deps_.diagnostics_on();
  if (deps_.diagnostics_answered) body["diagnosticsAnswered"] = deps_.diagnostics_answered();
  write_json(w, 200, body);
}

void Companion::companion_page(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards) return not_found(w);
  if (!deps_.guards->page_guard(w, r)) return;
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-cache");
  w.write_header(200);
  w.write(kCompanionPage);
}

}  // namespace tolvo::httpapi
