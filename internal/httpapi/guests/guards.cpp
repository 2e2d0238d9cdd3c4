// The role guards of starting threads, opening terminals and reading or writing a thread's
// changes, and the settings that make a guest's desktop-app session ask before it acts.
#include <algorithm>
#include <cctype>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"

namespace tolvo::httpapi {

namespace {

constexpr std::chrono::seconds kDefaultsWait{10};
constexpr std::chrono::seconds kModelsWait{15};

CapReason guest_reason(std::string code, std::string message) {
  return CapReason{.code = std::move(code), .message = std::move(message), .gate = true};
}

// Per agent, the settings that make it ask before it acts; an agent without a row cannot be
// started by a guest.
const std::map<std::string, nlohmann::json>& pelk_options() {
  static const auto* t = new std::map<std::string, nlohmann::json>{
      {"claude", {{"dangerously_skip_permissions", false}, {"permission_mode", "manual"}}},
      {"gemini", {{"approval_mode", "default"}, {"yolo", false}}},
      {"cursor", {{"force", false}}},
      {"snipe", {{"permission_mode", "ask"}, {"yolo", false}}},
  };
  return *t;
}

const std::vector<std::string_view> kSensitive = {"mode",      "trust",      "access",     "bypass",
                                                  "policy",    "approve",    "sandbox",    "approval",
                                                  "approvals", "permission", "permissions"};
const std::vector<std::string_view> kRisky = {"danger", "bypass", "yolo",   "skip",  "full",
                                              "never",  "auto",   "accept", "trust", "allow"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A true flag under these names lets the agent act alone; false switches it off safely.
bool switch_name(const std::string& lowered) {
  return lowered.starts_with("danger") || lowered == "yolo" || lowered == "force";
}

}  // namespace

const std::vector<std::string> kReviewReadRoutes = {
    "GET /api/sessions/{id}/git",          "GET /api/sessions/{id}/log",  "GET /api/sessions/{id}/pr",
    "GET /api/sessions/{id}/diff",         "GET /api/sessions/{id}/file", "GET /api/sessions/{id}/changes",
    "GET /api/sessions/{id}/changes/file", "GET /api/sessions/{id}/turns"};
const std::vector<std::string> kReviewWriteRoutes = {"POST /api/sessions/{id}/commit", "POST /api/sessions/{id}/push",
                                                     "POST /api/sessions/{id}/merge"};

void to_json(nlohmann::json& j, const CapReason& c) {
  j = {{"class", c.cls}, {"code", c.code}, {"message", c.message}};
  if (!c.next.empty()) j["next"] = c.next;
}

Refusal refusal_of(const CapReason& why) {
  if (why.gate) return kGuestForbidden;
  return {403, why.code, why.message};
}

void refuse_with(net::ResponseWriter& w, const net::Request& r, const CapReason& why) {
  write_refusal(w, r, refusal_of(why));
}

bool Guests::guest_barred(const pair::Identity& c, const std::vector<std::string>& patterns) const {
  if (c.role != "guest") return false;
  if (!c.guest) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return !may(*c.guest, p); });
}

std::optional<CapReason> Guests::may_start(const pair::Identity& c) const {
  if (c.role != "guest") return std::nullopt;
  if (!c.guest) return guest_reason("guest", "A guest with no projects starts no threads here.");
  if (guest_barred(c, {"POST /api/sessions"})) {
    return guest_reason("guest_watch", "A guest who watches can't start threads here.");
  }
  if (c.guest->projects.empty()) {
    return guest_reason("guest",
                        "A guest starts threads only in a project it was invited to, and this guest has none.");
  }
  return std::nullopt;
}

std::optional<CapReason> Guests::may_open_terminal(const pair::Identity& c, std::string_view kind) const {
  if (guest_barred(c, {"POST /api/term"})) return guest_reason("guest", "A guest can't open a terminal here.");
  if (kind == "pane" || c.role == "owner") return std::nullopt;
  return CapReason{.code = "owner_only",
                   .message = kind == "thread" ? "A direct thread's terminal is a shell on this Mac, so only its owner "
                                                 "can open it."
                                               : "Only this Mac's owner can open a shell on it."};
}

std::optional<CapReason> Guests::may_read_review(const pair::Identity& c) const {
  if (guest_barred(c, kReviewReadRoutes)) return guest_reason("guest", "A guest can't read changes here.");
  return std::nullopt;
}

std::optional<CapReason> Guests::may_write_review(const pair::Identity& c) const {
  if (guest_barred(c, kReviewWriteRoutes)) return guest_reason("guest", "A guest can't commit, push or merge here.");
  return std::nullopt;
}

std::optional<Refusal> Guests::refusal(const net::Request& r, const Decision& decide) const {
  auto c = caller(r);
  if (!c) return unknown_caller(r);
  if (auto why = decide(*c)) return refusal_of(*why);
  return std::nullopt;
}

bool Guests::guard(net::ResponseWriter& w, const net::Request& r, const Decision& decide) const {
  auto no = refusal(r, decide);
  if (no) write_refusal(w, r, *no);
  return !no;
}

// ---- a guest's desktop-app session ----

bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool guest_unsafe(std::string_view name, const nlohmann::json& value) {
  std::string n = lower(name);
  if (value.is_boolean()) return value.get<bool>() && switch_name(n);
  bool sensitive = false;
  for (size_t i = 0; i < n.size() && !sensitive;) {
    size_t j = i;
    while (j < n.size() && n[j] >= 'a' && n[j] <= 'z') ++j;
    std::string_view word(n.data() + i, j - i);
    sensitive = !word.empty() && std::find(kSensitive.begin(), kSensitive.end(), word) != kSensitive.end();
    i = j + 1;
  }
  if (!sensitive || value.is_null()) return false;
  if (value.is_string()) return contains_any(lower(value.get<std::string>()), kRisky);
  return true;
}

std::function<daemon::Verdict(const nlohmann::json&)> match_reply(std::string type) {
  return [type = std::move(type)](const nlohmann::json& m) -> daemon::Verdict {
    std::string t;
    if (m.is_object()) {
      auto it = m.find("type");
      if (it != m.end() && it->is_string()) t = it->get<std::string>();
    }
    return {.done = t == type || t == "error"};
  };
}

Refusal guest_agent_refusal(std::string_view agent) {
  return {403, "guest_agent",
          "A guest cannot start " + std::string(agent) + " here: this computer cannot make it ask before acting."};
}

void guest_no_agent(net::ResponseWriter& w, const net::Request& r, std::string_view agent) {
  write_refusal(w, r, guest_agent_refusal(agent));
}

void write_reply_unavailable(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 400, "reply_unavailable", pair::ErrReplyUnavailable.message());
}

Result<nlohmann::json> Guests::guest_pelk_settings(const net::Request& r, const std::string& agent) const {
  if (agent.empty()) {
    return reject(400, "bad_request", "A guest's session names its agent, so this computer can make it ask before acting.");
  }
  auto row = pelk_options().find(agent);
  if (row == pelk_options().end()) return reject(guest_agent_refusal(agent));
  if (!pelk_bypass_off(r.ctx)) {
    return reject(409, "bypass_on",
                  "Pelk's permission bypass is on, or could not be read, so a guest's session would not ask before "
                  "acting. The owner turns it off at the Mac.");
  }
  // pelk_bypass_off answered, so there is a daemon.
  Context c = r.ctx.with_timeout(kDefaultsWait);
  auto reply =
      deps_.daemon->call(c, {{"type", "settings:getAgentDefaults"}},
                         daemon::Opt{.timeout = kDefaultsWait, .match = match_reply("settings:agentDefaults")});
  if (!reply) return reject(daemon_refusal(reply.error()));
  nlohmann::json out = row->second;
  const nlohmann::json* defaults = nullptr;
  if (reply->is_object()) {
    auto all = reply->find("defaults");
    if (all != reply->end() && all->is_object()) {
      auto mine = all->find(agent);
      if (mine != all->end() && mine->is_object()) defaults = &*mine;
    }
  }
  if (!defaults) return out;
  for (const auto& [name, value] : defaults->items()) {
    if (row->second.contains(name) || !guest_unsafe(name, value)) continue;
    if (value.is_boolean() && value.get<bool>() && switch_name(lower(name))) {
      out[name] = false;
      continue;
    }
    return reject(409, "guest_agent",
                  "This computer's settings for " + agent + " (" + name +
                      ") would let a guest's session act without asking, so a guest cannot start one.");
  }
  return out;
}

Status Guests::guest_model_offered(const net::Request& r, const std::string& agent, const std::string& model) const {
  if (model.empty()) return {};
  // Without a daemon the models cannot be read, as when it cannot be reached.
  Result<nlohmann::json> reply =
      fail(daemon::failure({"daemon_unreachable", "Pelk's daemon cannot be reached.", false, ""}));
  if (deps_.daemon) {
    Context c = r.ctx.with_timeout(kModelsWait);
    reply = deps_.daemon->call(c, {{"type", "settings:getModels"}, {"agentName", agent}},
                               daemon::Opt{.timeout = kModelsWait, .match = nullptr});
  }
  if (!reply) return reject(daemon_refusal(reply.error()));
  if (reply->is_object()) {
    auto models = reply->find("models");
    if (models != reply->end() && models->is_array()) {
      for (const auto& m : *models) {
        if (!m.is_object()) continue;
        auto it = m.find("model");
        if (it != m.end() && it->is_string() && it->get<std::string>() == model) return {};
      }
    }
  }
  return reject(400, "bad_request", "This agent does not offer that model.");
}

std::optional<nlohmann::json> Guests::guest_pelk_start(net::ResponseWriter& w, const net::Request& r,
                                                       const std::string& agent) const {
  auto got = guest_pelk_settings(r, agent);
  if (!got) {
    write_failure(w, r, got.error());
    return std::nullopt;
  }
  return std::move(*got);
}

bool Guests::guest_pelk_model(net::ResponseWriter& w, const net::Request& r, const std::string& agent,
                              const std::string& model) const {
  Status ok = guest_model_offered(r, agent, model);
  if (!ok) write_failure(w, r, ok.error());
  return ok.has_value();
}

}  // namespace tolvo::httpapi
