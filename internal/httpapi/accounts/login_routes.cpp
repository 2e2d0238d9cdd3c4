// The routes that sign a stored account in: a job driven from the phone, or the command the
// companion runs in a Terminal window.
#include <algorithm>

#include "internal/accounts/env.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/signins.hpp"
#include "internal/httpapi/answers.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

std::optional<accounts::Account> Accounts::sign_in_account(net::ResponseWriter& w, const net::Request& r) {
  std::string id(str::trim(r.path_value("aid")));
  if (auto a = deps_.store->get(id)) return a;
  {
    // An account added for its sign-in is not listed yet, but its job can be followed.
    std::lock_guard g(jobs_mu_);
    if (auto it = sign_ins_.find(id); it != sign_ins_.end() && it->second->pending) return it->second->account;
  }
  write_err(w, r, 400, "bad_request", "There is no such account on this computer.");
  return std::nullopt;
}

void Accounts::account_login_start(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (!sign_in_allowed(w, r)) return;
  auto a = account_for(w, r, id);
  if (!a) return;
  auto cmd = sign_in_command(*a);
  if (!cmd) return write_refusal(w, r, cmd.error());
  std::shared_ptr<SignInJob> job;
  {
    std::unique_lock g(jobs_mu_);
    if (auto it = sign_ins_.find(a->id); it != sign_ins_.end()) {
      auto current = it->second;
      if (!current->run) {
        g.unlock();
        return write_err(w, r, 409, "busy", "This account's sign-in is starting. Try again in a moment.");
      }
      auto s = current->run->state();
      if (s.state == "waiting" || s.state == "verifying") {
        g.unlock();
        return write_no_store(w, 200, sign_in_body(current));
      }
    }
    auto claimed = claim_sign_in_locked(*a, false);
    if (!claimed) {
      g.unlock();
      return write_refusal(w, r, claimed.error());
    }
    job = *claimed;
  }
  auto body = run_sign_in(*a, *cmd, job);
  if (!body) return write_refusal(w, r, body.error());
  write_no_store(w, 200, *body);
}

void Accounts::account_login_get(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto a = sign_in_account(w, r);
  if (!a) return;
  write_no_store(w, 200, sign_in_body(sign_in_for(a->id)));
}

void Accounts::account_login_code(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto a = sign_in_account(w, r);
  if (!a) return;
  auto code = read_code(w, r);
  if (!code) return;
  auto job = sign_in_for(a->id);
  bool typed = job && job->run->paste(*code);
  wipe(*code);
  if (!typed) return write_err(w, r, 409, "not_waiting", "No sign-in is waiting for a code. Start again.");
  logger().info("accounts", {{"result", "sign-in code sent"}, {"provider", a->provider}});
  write_no_store(w, 200, sign_in_body(job));
}

void Accounts::account_login_cancel(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto a = sign_in_account(w, r);
  if (!a) return;
  if (stop_sign_in(a->id)) logger().info("accounts", {{"result", "sign-in stopped"}, {"provider", a->provider}});
  write_json(w, 200, nlohmann::ordered_json{{"state", "none"}});
}

void Accounts::companion_account_login(net::ResponseWriter& w, net::Request& r) {
  auto a = companion_account(w, r);
  if (!a) return;
  auto cmd = accounts::login(*a);
  if (!cmd) {
    auto inv = accounts::as_invalid(cmd.error());
    return write_err(w, r, 400, "bad_request", inv ? inv->msg : cmd.error().message());
  }
  // There is no later moment: the companion runs the command itself and tells nobody.
  deps_.store->clear_signed_out(a->id);
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cmd->env) env[k] = v;
  write_json(w, 200, nlohmann::ordered_json{{"argv", cmd->argv}, {"env", env}});
}

}  // namespace tolvo::httpapi
