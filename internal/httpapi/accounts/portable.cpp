// The token a Claude login travels to other computers as: `claude setup-token` under the
// account's own folder, finished by the person in the browser, one job at a time.
#include "internal/accounts/text.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"

namespace tolvo::httpapi {

namespace {

constexpr auto kTokenWait = std::chrono::minutes(5);

void no_store(net::ResponseWriter& w) { w.header().set("Cache-Control", "no-store"); }

nlohmann::ordered_json waiting(timefmt::Time until) {
  return {{"state", "waiting"}, {"until", timefmt::rfc3339_seconds(until)}};
}

}  // namespace

Accounts::~Accounts() { tasks_.join(); }

std::optional<accounts::Account> Accounts::portable_account(net::ResponseWriter& w, const net::Request& r) {
  if (!copy_allowed(w, r)) return std::nullopt;
  return account_for(w, r, r.path_value("aid"));
}

void Accounts::account_portable_start(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (!copy_allowed(w, r)) return;
  auto a = account_for(w, r, id);
  if (a) start_portable(w, r, *a);
}

void Accounts::account_portable_get(net::ResponseWriter& w, net::Request& r) {
  auto a = portable_account(w, r);
  if (!a) return;
  no_store(w);
  write_json(w, 200, portable_state(*a));
}

void Accounts::companion_portable_start(net::ResponseWriter& w, net::Request& r) {
  auto a = companion_account(w, r);
  if (a) start_portable(w, r, *a);
}

void Accounts::companion_portable_get(net::ResponseWriter& w, net::Request& r) {
  auto a = companion_account(w, r);
  if (!a) return;
  no_store(w);
  write_json(w, 200, portable_state(*a));
}

void Accounts::start_portable(net::ResponseWriter& w, const net::Request& r, const accounts::Account& a) {
  if (a.provider != "claude" || a.kind != "login") {
    return write_err(w, r, 409, "not_claude", "Only a Claude sign-in needs a token for other computers.");
  }
  if (deps_.host_mode) {
    return write_err(w, r, 409, "no_browser", "Make the token on a Mac: this computer has no browser to finish it in.");
  }
  if (!deps_.store->portable) {
    return write_err(w, r, 503, "no_accounts", "This computer keeps no tokens for other computers.");
  }
  Result<std::string> claude = deps_.look ? deps_.look("claude") : fail(Error("accounts: no program search"));
  if (!claude) {
    return write_err(w, r, 409, "not_installed",
                     "Claude Code is not installed on this computer, so it cannot make a token.");
  }
  auto t = now();
  std::shared_ptr<PortableJob> job;
  {
    std::lock_guard lock(mu_);
    // A waiting job blocks new ones until its body ends, whatever its deadline says.
    if (portable_ && portable_->state == "waiting") {
      auto held = *portable_;
      if (held.account != a.id) {
        return write_err(w, r, 409, "busy", "A token is being made for another account. Finish that one in the browser first.");
      }
      no_store(w);
      return write_json(w, 200, waiting(held.until));
    }
    job = std::make_shared<PortableJob>(PortableJob{a.id, "waiting", "", t + kTokenWait});
    portable_ = job;
  }
  auto argv = accounts::token_argv(*claude);
  auto env = accounts::token_env(a, deps_.environ, deps_.runtime);
  tasks_.start("token job", [this, job, a, argv = std::move(argv), env = std::move(env)]() mutable {
    make_portable(job, std::move(a), std::move(argv), std::move(env));
  });
  logger().info("accounts", {{"result", "token started"}, {"provider", a.provider}});
  no_store(w);
  write_json(w, 200, waiting(job->until));
}

void Accounts::make_portable(std::shared_ptr<PortableJob> job, accounts::Account a, std::vector<std::string> argv,
                             std::vector<std::string> env) {
  Context ctx = deps_.base.with_timeout(kTokenWait);
  auto token = accounts::make_token(ctx, deps_.token_run, deps_.token_pattern, argv, env);
  ctx.cancel();
  Status result;
  std::string message;
  if (!token) {
    result = std::unexpected(token.error());
    message = token.error().is(accounts::ErrTokenTimeout) ? "No one finished in the browser in time. Try again."
                                                          : "Claude did not make a token. Try again, and finish in the browser.";
  } else {
    Status kept = deps_.store->portable->set(a.id, *token);
    accounts::text::wipe(*token);
    if (!kept) {
      result = kept;
      message = "The token could not be kept on this computer.";
    } else if (!deps_.store->get(a.id)) {
      // Removed while the person was in the browser: the token has no account to go with.
      std::ignore = deps_.store->portable->erase(a.id);  // nothing more to do when it fails
      result = std::unexpected(accounts::ErrNotFound);
      message = "That account was removed.";
    }
  }
  {
    std::lock_guard lock(mu_);
    job->state = result ? "ready" : "failed";
    job->message = message;
  }
  logger().info("accounts", {{"result", result ? "token made" : "token not made"}, {"provider", a.provider}});
  if (deps_.after_portable) deps_.after_portable(a.id, result);
}

nlohmann::ordered_json Accounts::portable_state(const accounts::Account& a) {
  std::optional<PortableJob> job;
  {
    std::lock_guard lock(mu_);
    if (portable_) job = *portable_;
  }
  if (job && job->account == a.id && job->state == "waiting") return waiting(job->until);
  if (portable_has(a)) return {{"state", "ready"}};
  if (job && job->account == a.id && job->state == "failed") return {{"message", job->message}, {"state", "failed"}};
  return {{"state", "none"}};
}

}  // namespace tolvo::httpapi
