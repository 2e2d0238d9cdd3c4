// The desk's menu, the machine routes over the Machine, and the capabilities report: what this
// caller may do here now, each "no" with a reason.
#include <algorithm>

#include "internal/confirm/confirm.hpp"
#include "internal/daemon/catalogue.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/machine.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Why = std::optional<CapReason>;

CapReason unavailable(std::string code, std::string message, std::string next = "") {
  return CapReason{.cls = "unavailable", .code = std::move(code), .message = std::move(message), .next = std::move(next), .gate = false};
}

// Where the desktop app's state is told: the start of the sentence, with the phrase after.
enum class Place { Runtime, Worktree, Pane, Review };

Why pelk_why(std::string_view state, Place place) {
  if (state == "up") return std::nullopt;
  std::string code, phrase, next;
  if (state == "absent") {
    code = "pelk_absent", phrase = "is not installed on this Mac", next = "Install Pelk on the Mac.";
  } else if (state == "signed-out") {
    code = "pelk_signed_out", phrase = "is signed out on this Mac", next = "Sign in to Pelk on the Mac.";
  } else {
    code = "pelk_closed", phrase = "is closed on this Mac", next = "Open Pelk on the Mac.";
  }
  std::string message;
  switch (place) {
    case Place::Runtime: message = "Pelk " + phrase + "."; break;
    case Place::Worktree: message = "New worktrees come from Pelk, which " + phrase + "."; break;
    case Place::Pane: message = "A session's pane opens through Pelk, which " + phrase + "."; break;
    case Place::Review: message = "Commits and pushes go through Pelk, which " + phrase + "."; break;
  }
  return unavailable(code, message, next);
}

ojson reason_json(const CapReason& c) {
  ojson o{{"class", c.cls}, {"code", c.code}, {"message", c.message}};
  if (!c.next.empty()) o["next"] = c.next;
  return o;
}

// {"kind", <flag>, "reason"}; kind left out when empty.
ojson item(std::string_view kind, const char* flag, const Why& why) {
  ojson o;
  if (!kind.empty()) o["kind"] = std::string(kind);
  o[flag] = !why.has_value();
  if (why) o["reason"] = reason_json(*why);
  return o;
}

const Why& first_of(const Why& a, const Why& b) { return a ? a : b; }

}  // namespace

Desk::Desk(Deps deps) : deps_(std::move(deps)) {
  machine_ = deps_.machine;
  if (!machine_) {
    Machine::Deps md;
    md.daemon = deps_.daemon;
    md.host_mode = deps_.host_mode;
    machine_ = std::make_shared<Machine>(std::move(md));
  }
  confirms_ = deps_.confirms ? deps_.confirms : std::make_shared<confirm::Store>();
}

std::string Desk::desk_listing() {
  // Written as text straight from the catalogue: a tree of 258 actions costs more to build
  // than to send.
  const auto& order = daemon::group_order();
  std::vector<std::string> rooms(order.size());
  for (const auto& a : daemon::catalogue()) {
    auto id = daemon::group(a.type).id;
    size_t at = std::find(order.begin(), order.end(), id) - order.begin();
    if (at == order.size()) continue;
    std::string& out = rooms[at];
    out += out.empty() ? "{" : ",{";
    out += "\"type\":" + json_quote(a.type) + ",\"title\":" + json_quote(a.title) + ",\"danger\":" +
           json_quote(daemon::class_of(a.type)) + ",\"fields\":[";
    for (size_t i = 0; i < a.fields.size(); ++i) {
      const auto& f = a.fields[i];
      if (i > 0) out += ',';
      out += "{\"key\":" + json_quote(f.key) + ",\"label\":" + json_quote(f.label) + ",\"kind\":" + json_quote(f.kind) +
             ",\"required\":" + (f.required ? "true}" : "false}");
    }
    out += ']';
    if (a.type.ends_with(":set")) {
      std::string get = a.type.substr(0, a.type.size() - 4) + ":get";
      if (daemon::action_for(get)) out += ",\"read\":" + json_quote(get);
    }
    out += '}';
  }
  std::string text = "{\"rooms\":[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) text += ',';
    text += "{\"id\":" + json_quote(order[i]) + ",\"title\":" + json_quote(daemon::room_title(order[i])) +
            ",\"actions\":[" + rooms[i] + "]}";
  }
  text += "]}";
  return text;
}

void Desk::desk_list(net::ResponseWriter& w, net::Request&) {
  std::string text = desk_listing();
  text += '\n';
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  w.write(text);
}
void Desk::machine_get(net::ResponseWriter& w, net::Request& r) {
  bool guest = false;
  if (deps_.guests) {
    guest = deps_.guests->guest_of(r).has_value();
  } else if (auto who = caller(r)) {
    guest = who->role == "guest";
  }
  machine_->machine_get(w, r, guest);
}

void Desk::machine_open(net::ResponseWriter& w, net::Request& r) { machine_->machine_open(w, r); }

void Desk::diagnostics(net::ResponseWriter& w, net::Request& r) { machine_->diagnostics(w, r); }

std::optional<CapReason> Desk::direct_why() const {
  if (!deps_.acp) return std::nullopt;
  json agents = deps_.acp_agents ? deps_.acp_agents() : json::array();
  for (const auto& a : agents) {
    if (a.is_object() && a.value("installed", false)) return std::nullopt;
  }
  return unavailable("no_agents", "No direct agent is installed on this computer.",
                     "Install one there: Claude and Codex need Node.js; Gemini, Grok and Cursor their own command line.");
}

ojson Desk::capabilities_for(const Context& ctx, const pair::Identity& who) {
  const bool host = deps_.host_mode;
  auto decide = [&](auto method, auto... args) -> Why {
    return deps_.guests ? ((*deps_.guests).*method)(who, args...) : Why{};
  };
  Why start = decide(&Guests::may_start);
  Why pane = decide(&Guests::may_open_terminal, std::string_view("pane"));
  Why write = decide(&Guests::may_write_review);
  bool matters = !start || !pane || !write;
  std::string state = host || !matters ? "absent" : machine_->pelk_now(ctx);
  Why direct = start ? Why{} : direct_why();

  std::vector<std::pair<std::string, Why>> runtimes;
  if (!host) runtimes.emplace_back("pelk", first_of(start, pelk_why(state, Place::Runtime)));
  if (deps_.acp) runtimes.emplace_back("acp", first_of(start, direct));
  ojson rt = ojson::array();
  bool launchable = false;
  for (const auto& [kind, why] : runtimes) {
    rt.push_back(item(kind, "launchable", why));
    launchable = launchable || !why;
  }

  ojson isolation = ojson::array();
  if (!host) isolation.push_back(item("worktree", "available", first_of(start, pelk_why(state, Place::Worktree))));
  if (!runtimes.empty()) {
    Why folder = start ? start : (!launchable ? runtimes.back().second : Why{});
    isolation.push_back(item("folder", "available", folder));
  }

  Why no_term = deps_.terms ? Why{} : unavailable("no_term", "This Mac has no terminals.");
  std::vector<std::pair<std::string, Why>> kinds;
  if (!host) kinds.emplace_back("pane", first_of(pane, first_of(no_term, pelk_why(state, Place::Pane))));
  kinds.emplace_back("shell", first_of(decide(&Guests::may_open_terminal, std::string_view("shell")), no_term));
  if (deps_.acp) kinds.emplace_back("thread", first_of(decide(&Guests::may_open_terminal, std::string_view("thread")), no_term));
  ojson term_kinds = ojson::array();
  bool any = false;
  for (const auto& [kind, why] : kinds) {
    term_kinds.push_back(item(kind, "available", why));
    any = any || !why;
  }
  ojson terminal{{"available", any}};
  if (!any) terminal["reason"] = reason_json(*kinds.front().second);
  terminal["kinds"] = std::move(term_kinds);

  Why gate = host ? Why{unavailable("host", "This computer is a host, without Pelk, which commits and pushes a session's work.")}
                  : pelk_why(state, Place::Review);
  ojson review{{"read", item("", "available", decide(&Guests::may_read_review))},
               {"write", item("", "available", first_of(write, gate))}};

  return ojson{{"version", 1},
               {"at", timefmt::rfc3339_seconds(machine_->now())},
               {"maxAge", 60},
               {"role", who.role},
               {"runtimes", std::move(rt)},
               {"checkout", ojson{{"isolation", std::move(isolation)}}},
               {"terminal", std::move(terminal)},
               {"review", std::move(review)},
               {"enrollment", ojson{{"code", true}, {"wifi", false}}}};
}

void Desk::capabilities_get(net::ResponseWriter& w, net::Request& r) {
  auto who = caller(r);
  if (!who) {
    refuse(w, r);
    return;
  }
  write_json(w, 200, capabilities_for(r.ctx, *who));
}

}  // namespace tolvo::httpapi
