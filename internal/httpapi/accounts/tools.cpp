// The phone's sign-in of the agents' own tools on this computer: one job per tool, counted with
// the account sign-ins towards the four that may run at once.
#include <algorithm>

#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/signins.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kToolSignInsAtOnce = 4;

std::optional<std::string> tool_arg(net::ResponseWriter& w, const net::Request& r) {
  std::string tool(str::trim(r.path_value("tool")));
  if (accounts::is_provider(tool)) return tool;
  std::string names;
  for (const auto& p : accounts::kProviders) names += (names.empty() ? "" : ", ") + p;
  write_err(w, r, 400, "bad_request", "tool must be one of " + names + ".");
  return std::nullopt;
}

accounts::ToolState plain_state(const std::string& tool, const char* state) {
  return accounts::ToolState{.tool = tool, .state = state};
}

int fail_status(const std::string& code) {
  if (code == "no_link") return 502;
  if (code == "accounts") return 500;
  if (code == "bad_request") return 400;
  return 409;
}

}  // namespace

accounts::ToolSignInConfig Accounts::tool_sign_in_config() const {
  return accounts::ToolSignInConfig{.store = deps_.store,
                                    .checks = account_checks_now(),
                                    .start = deps_.sign_in_start,
                                    .find = [this](const std::string& name) { return sign_in_look(name); },
                                    .verify = deps_.sign_in_verify,
                                    .environ = deps_.environ,
                                    .wait = deps_.sign_in_wait,
                                    .link_wait = deps_.sign_in_link_wait,
                                    .clock = [this] { return now(); },
                                    .host = deps_.host_mode};
}

std::optional<accounts::ToolState> Accounts::tool_state(const std::string& tool) {
  std::shared_ptr<accounts::ToolSignIn> run;
  {
    std::lock_guard g(jobs_mu_);
    auto it = tool_sign_ins_.find(tool);
    if (it == tool_sign_ins_.end()) return std::nullopt;
    if (!it->second->run) return plain_state(tool, "starting");
    run = it->second->run;
  }
  return run->state();
}

nlohmann::ordered_json Accounts::tool_body(const accounts::ToolState& s) {
  auto out = accounts::to_json(s);
  if (s.state == "done" && !s.account_id.empty()) {
    if (auto a = deps_.store->get(s.account_id)) out["account"] = account_row(*a, account_checks_now(), now(), false);
  }
  return out;
}

std::optional<Refusal> Accounts::tool_claim_locked(const std::string& tool) {
  size_t busy = 0;
  for (const auto& [id, job] : sign_ins_) {
    bool active = !job->run;
    if (!active) {
      auto s = job->run->state().state;
      active = s == "waiting" || s == "verifying";
    }
    if (!active) continue;
    // Such an account signs the tool in at its own default place.
    if (job->account.provider == tool && job->account.is_default()) return Refusal{409, "busy", busy_text(tool)};
    busy++;
  }
  for (const auto& [name, job] : tool_sign_ins_)
    if (!job->run || !job->run->state().over()) busy++;
  if (busy >= kToolSignInsAtOnce) return Refusal{409, "busy", "Other agents are signing in. Finish or stop one first."};
  return std::nullopt;
}

void Accounts::tools_get(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  std::map<std::string, accounts::ToolState> jobs;  // by name, as a map's keys are written
  for (const auto& tool : accounts::kProviders)
    if (auto s = tool_state(tool)) jobs[tool] = *s;
  nlohmann::ordered_json sign_ins = nlohmann::ordered_json::object();
  for (const auto& [tool, s] : jobs) sign_ins[tool] = accounts::to_json(s);
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  auto find = [this](const std::string& name) { return sign_in_look(name); };
  for (const auto& t : accounts::tools(account_checks_now(), find, deps_.host_mode)) tools.push_back(accounts::to_json(t));
  write_no_store(w, 200, nlohmann::ordered_json{{"signIns", sign_ins}, {"tools", tools}});
}

void Accounts::tool_sign_in_get(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto tool = tool_arg(w, r);
  if (!tool) return;
  if (auto s = tool_state(*tool)) return write_no_store(w, 200, tool_body(*s));
  auto s = plain_state(*tool, "none");
  auto lands = accounts::tool_landing(*tool, account_checks_now());
  if (lands) {
    s.lands = *lands;
  } else if (const auto* f = accounts::as_tool_fail(lands.error())) {
    s.message = f->msg;
  } else {
    s.message = lands.error().message();
  }
  write_json(w, 200, tool_body(s));
}

void Accounts::tool_sign_in_start(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto tool = tool_arg(w, r);
  if (!tool) return;
  std::string label;
  {
    auto raw = read_capped(r, 4096);
    bool ok = raw.has_value();
    if (ok && !str::trim(*raw).empty()) {
      auto j = nlohmann::json::parse(*raw, nullptr, false);
      ok = j.is_object();
      if (ok) {
        for (const auto& [k, v] : j.items()) ok = ok && k == "label" && v.is_string();
      }
      if (ok && j.contains("label")) label = j["label"].get<std::string>();
    }
    if (!ok) return write_err(w, r, 400, "bad_request", "The sign-in to start was not readable.");
  }
  auto job = std::make_shared<ToolJob>();
  {
    std::unique_lock g(jobs_mu_);
    if (auto it = tool_sign_ins_.find(*tool); it != tool_sign_ins_.end()) {
      auto current = it->second;
      if (!current->run) {
        g.unlock();
        return write_json(w, 200, accounts::to_json(plain_state(*tool, "starting")));
      }
      g.unlock();
      auto s = current->run->state();
      if (!s.over()) return write_no_store(w, 200, tool_body(s));
      g.lock();
      // It may have been replaced meanwhile; the newer one is answered on the next call.
      auto again = tool_sign_ins_.find(*tool);
      if (again == tool_sign_ins_.end() || again->second != current) {
        g.unlock();
        return write_json(w, 200, accounts::to_json(plain_state(*tool, "starting")));
      }
    }
    if (auto refused = tool_claim_locked(*tool)) {
      g.unlock();
      return write_refusal(w, r, *refused);
    }
    tool_sign_ins_[*tool] = job;
  }
  auto ended = [this, t = *tool](const accounts::ToolState& s) {
    logger().info("accounts", {{"result", "tool sign-in " + s.state}, {"provider", t}, {"lands", s.lands}});
    if (deps_.after_sign_in) deps_.after_sign_in("tool:" + t, s.state);
  };
  auto started = accounts::start_tool_sign_in(base(), tool_sign_in_config(), *tool, label, ended);
  bool still, stopped;
  {
    std::lock_guard g(jobs_mu_);
    auto it = tool_sign_ins_.find(*tool);
    still = it != tool_sign_ins_.end() && it->second == job;
    if (still && !started) tool_sign_ins_.erase(it);
    if (still && started) job->run = *started;
    stopped = job->stopped;
  }
  if (!started) {
    const auto* f = accounts::as_tool_fail(started.error());
    Refusal refusal = f ? Refusal{fail_status(f->code), f->code, f->msg}
                        : Refusal{500, "accounts", "This computer could not start the sign-in. Try again."};
    logger().info("accounts",
                  {{"result", "tool sign-in not started"}, {"provider", *tool}, {"code", refusal.code}});
    return write_refusal(w, r, refusal);
  }
  if (stopped || !still) {
    (*started)->cancel();
    return write_json(w, 200, tool_body((*started)->state()));
  }
  auto s = (*started)->state();
  logger().info("accounts", {{"result", "tool sign-in started"}, {"provider", *tool}, {"lands", s.lands}});
  write_no_store(w, 200, tool_body(s));
}

void Accounts::tool_sign_in_code(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto tool = tool_arg(w, r);
  if (!tool) return;
  auto code = read_code(w, r);
  if (!code) return;
  std::shared_ptr<accounts::ToolSignIn> run;
  {
    std::lock_guard g(jobs_mu_);
    if (auto it = tool_sign_ins_.find(*tool); it != tool_sign_ins_.end()) run = it->second->run;
  }
  bool typed = run && run->paste(*code);
  wipe(*code);
  if (!typed) return write_err(w, r, 409, "not_waiting", "No sign-in is waiting for a code. Start again.");
  logger().info("accounts", {{"result", "tool sign-in code sent"}, {"provider", *tool}});
  write_no_store(w, 200, tool_body(run->state()));
}

void Accounts::tool_sign_in_cancel(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto tool = tool_arg(w, r);
  if (!tool) return;
  bool found = false;
  std::shared_ptr<accounts::ToolSignIn> run;
  {
    std::lock_guard g(jobs_mu_);
    if (auto it = tool_sign_ins_.find(*tool); it != tool_sign_ins_.end()) {
      found = true;
      run = it->second->run;
      if (!run) it->second->stopped = true;
    }
  }
  if (!found) return write_json(w, 200, accounts::to_json(plain_state(*tool, "none")));
  if (!run) {
    // The start in flight stops the sign-in itself once the tool has answered.
    logger().info("accounts", {{"result", "tool sign-in stopped"}, {"provider", *tool}});
    auto s = plain_state(*tool, "canceled");
    s.message = "The sign-in was stopped.";
    return write_json(w, 200, accounts::to_json(s));
  }
  if (!run->state().over()) logger().info("accounts", {{"result", "tool sign-in stopped"}, {"provider", *tool}});
  run->cancel();
  write_json(w, 200, tool_body(run->state()));
}

}  // namespace tolvo::httpapi
