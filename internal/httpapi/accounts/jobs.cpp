// Account sign-in jobs: a stored account's tool signs in here in its own command-line login,
// the phone gets the link, and the account is checked, settled or dropped when the login ends.
#include <algorithm>

#include "internal/accounts/env.hpp"
#include "internal/accounts/signin.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/signins.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kSignInsAtOnce = 4;

bool running(const accounts::SignInState& s) { return s.state == "waiting" || s.state == "verifying"; }

}  // namespace

std::string busy_text(std::string_view tool) {
  return accounts::title(tool) + " is signing in on this computer already. Finish or stop that sign-in first.";
}

void write_no_store(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  // Sign-in links and one-time codes are for this answer only.
  w.header().set("Cache-Control", "no-store");
  write_json(w, status, body);
}

std::optional<std::string> read_code(net::ResponseWriter& w, net::Request& r) {
  auto body = read_object(r, {.max = kAcpBody, .keys = {"code"}, .values = BodyRules::Values::TextOrNull});
  if (!body || !(*body)["code"].is_string()) {
    write_err(w, r, 400, "bad_request", "code must be the code the sign-in page showed.");
    return std::nullopt;
  }
  auto& sent = (*body)["code"].get_ref<std::string&>();
  auto [code, usable] = accounts::clean_code(sent);
  wipe(sent);
  if (usable) return std::move(code);
  wipe(code);
  write_err(w, r, 400, "bad_request", "Paste the code the sign-in page showed, on one line.");
  return std::nullopt;
}

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

Context Accounts::base() const { return deps_.base; }

bool Accounts::sign_in_allowed(net::ResponseWriter& w, const net::Request& r) const {
  if (!accounts_allowed(w, r)) return false;
  if (deps_.via_channel && deps_.via_channel(r)) return true;
  write_err(w, r, 403, "private_link",
            "Signing in from the phone needs the end-to-end link. Join the Mac's Wi-Fi once to set it up.");
  return false;
}

Result<std::string> Accounts::sign_in_look(const std::string& name) const {
  return accounts::find_cli(name, deps_.look, account_checks_now().home());
}

Accounts::Refusable<Accounts::SignInCmd> Accounts::sign_in_command(const accounts::Account& a) const {
  auto flow = accounts::sign_in_flow(a);
  if (!flow) {
    const auto* no = accounts::as_no_sign_in(flow.error());
    return std::unexpected(Refusal{409, "no_sign_in", no ? no->msg : "This account does not sign in from the phone."});
  }
  auto path = sign_in_look(flow->argv.front());
  if (!path) {
    return std::unexpected(Refusal{409, "not_installed",
                                   accounts::title(a.provider) + " is not installed on this computer, so it cannot sign in."});
  }
  return SignInCmd{std::move(*flow), std::move(*path)};
}

Accounts::Refusable<std::shared_ptr<Accounts::SignInJob>> Accounts::claim_sign_in_locked(const accounts::Account& a,
                                                                                       bool pending) {
  size_t busy = 0;
  for (const auto& [id, job] : sign_ins_)
    if (!job->run || running(job->run->state())) busy++;
  for (const auto& [tool, job] : tool_sign_ins_)
    if (!job->run || !job->run->state().over()) busy++;
  if (busy >= kSignInsAtOnce) {
    return std::unexpected(Refusal{409, "busy", "Other accounts are signing in. Finish or stop one first."});
  }
  if (a.is_default()) {
    auto it = tool_sign_ins_.find(a.provider);
    if (it != tool_sign_ins_.end()) {
      const auto& t = it->second->run;
      if (!t || (!t->state().over() && t->lands() == "own")) {
        return std::unexpected(Refusal{409, "busy", busy_text(a.provider)});
      }
    }
  }
  auto job = std::make_shared<SignInJob>();
  job->account = a;
  job->pending = pending;
  sign_ins_[a.id] = job;
  return job;
}

std::function<Status(const Context&)> Accounts::sign_in_check(const accounts::Account& a,
                                                              const std::string& path) const {
  accounts::Verify v{.provider = a.provider, .home = a.home, .cmd = path, .environ = deps_.environ,
                     .checks = account_checks_now()};
  return [v = std::move(v), verify = deps_.sign_in_verify](const Context& ctx) {
    return verify ? verify(ctx, v) : v.check(ctx);
  };
}

Accounts::Refusable<nlohmann::ordered_json> Accounts::run_sign_in(const accounts::Account& a, const SignInCmd& cmd,
                                                                  const std::shared_ptr<SignInJob>& job) {
  auto forget = [&] {
    {
      std::lock_guard g(jobs_mu_);
      if (auto it = sign_ins_.find(a.id); it != sign_ins_.end() && it->second == job) sign_ins_.erase(it);
    }
    if (job->pending) drop_pending(a);
  };
  // The tool's own default login is shared with every process on this computer.
  auto lock = std::make_shared<HeldLock>();
  if (a.is_default()) {
    auto got = deps_.store->try_sign_in_lock(a.provider);
    if (!got) {
      forget();
      return std::unexpected(Refusal{500, "accounts", "This computer could not start the sign-in. Try again."});
    }
    if (!*got) {
      forget();
      return std::unexpected(Refusal{409, "busy", busy_text(a.provider)});
    }
    lock->keep(std::move(**got));
  }
  std::vector<std::string> argv = {cmd.path};
  argv.insert(argv.end(), cmd.flow.argv.begin() + 1, cmd.flow.argv.end());
  auto checks = account_checks_now();
  auto env = accounts::sign_in_env(a, deps_.environ, checks.runtime);
  // The run holds its end handler, and the job holds the run: the handler keeps only a weak
  // hold on the job.
  std::weak_ptr<SignInJob> weak = job;
  accounts::SignInOptions opts{.wait = deps_.sign_in_wait,
                               .link_wait = deps_.sign_in_link_wait,
                               .name = a.provider,
                               .clock = [this] { return now(); },
                               .verify = sign_in_check(a, cmd.path),
                               .ended = [this, a, weak, lock](const accounts::SignInState& s) {
                                 if (auto j = weak.lock()) sign_in_ended(a, s, *j);
                                 lock->release();
                               }};
  auto started = accounts::start_sign_in(base(), deps_.sign_in_start ? deps_.sign_in_start
                                                                     : accounts::SignInStarter(accounts::start_in_terminal),
                                         cmd.flow, argv, env, opts);
  if (!started) lock->release();
  bool still;
  {
    std::lock_guard g(jobs_mu_);
    auto it = sign_ins_.find(a.id);
    still = it != sign_ins_.end() && it->second == job;
    if (still && !started) sign_ins_.erase(it);
    if (still && started) job->run = *started;
  }
  if (!started) {
    logger().info("accounts", {{"result", "sign-in showed no link"}, {"provider", a.provider}});
    if (job->pending) drop_pending(a);
    const Error& e = started.error();
    std::string why = e.is(accounts::ErrSignInStart)   ? " did not start its sign-in on this computer."
                      : e.is(accounts::ErrSignInEnded) ? " stopped before it showed a sign-in link. Try again, or sign it "
                                                         "in from the companion on the Mac."
                                                       : " did not show a sign-in link. Try again.";
    return std::unexpected(Refusal{502, "no_link", accounts::title(a.provider) + why});
  }
  if (!still) {
    // Stopped while the link was awaited: the end handler drops a pending account.
    (*started)->cancel();
    return nlohmann::ordered_json{{"state", "none"}};
  }
  logger().info("accounts", {{"result", "sign-in started"}, {"provider", a.provider}});
  return sign_in_body(job);
}

void Accounts::sign_in_ended(const accounts::Account& a, const accounts::SignInState& s, SignInJob& job) {
  std::string word = s.state;
  if (s.state == "done") {
    bool kept = true;
    if (job.pending) {
      auto settled = deps_.store->settle(a.id);
      if (!settled) {
        kept = false;
        logger().warn("accounts", {{"result", "not kept after its sign-in"}, {"err", settled.error()}});
        // A sign-in whose account is not kept has not added anything: it fails, and the
        // half-made account goes like any other that did not finish.
        job.fault(accounts::title(a.provider) +
                  " signed in, but the account could not be kept on this computer. Try again.");
        drop_pending(a);
        word = "failed";
      } else {
        logger().info("accounts", {{"result", "added"}, {"provider", a.provider}, {"kind", a.kind}});
      }
    }
    if (kept) {
      deps_.store->clear_signed_out(a.id);
      logger().info("accounts", {{"result", "signed in"}, {"provider", a.provider}});
    }
  } else {
    if (job.pending) drop_pending(a);
    logger().info("accounts", {{"result", "sign-in not finished"}, {"provider", a.provider}});
  }
  if (deps_.after_sign_in) deps_.after_sign_in(a.id, word);
}

void Accounts::drop_pending(const accounts::Account& a) {
  auto gone = deps_.store->remove(a.id);
  if (!gone && !gone.error().is(accounts::ErrNotFound)) {
    logger().warn("accounts", {{"result", "half-made account not removed"}, {"err", gone.error()}});
    return;
  }
  logger().info("accounts", {{"result", "half-made account removed"}, {"provider", a.provider}});
}

bool Accounts::stop_sign_in(const std::string& id) {
  std::shared_ptr<SignInJob> job;
  {
    std::lock_guard g(jobs_mu_);
    auto it = sign_ins_.find(id);
    if (it == sign_ins_.end()) return false;
    job = std::move(it->second);
    sign_ins_.erase(it);
  }
  // A job still starting has no run: its start finds it gone and cancels what it gets.
  if (!job->run) return false;
  job->run->cancel();
  return true;
}

std::shared_ptr<Accounts::SignInJob> Accounts::sign_in_for(const std::string& id) {
  std::lock_guard g(jobs_mu_);
  auto it = sign_ins_.find(id);
  if (it == sign_ins_.end() || !it->second->run) return nullptr;
  return it->second;
}

nlohmann::ordered_json Accounts::sign_in_body(const std::shared_ptr<SignInJob>& job) {
  if (!job || !job->run) return nlohmann::ordered_json{{"state", "none"}};
  accounts::SignInState s = job->run->state();
  if (s.state == "done") {
    if (auto why = job->fault()) {
      s.state = "failed";
      s.message = *why;
    }
  }
  std::string word = running(s) ? "waiting" : s.state == "done" ? "done" : "failed";
  // Keys in byte order, as every answer built as a map.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (word == "done") {
    if (auto a = deps_.store->get(job->account.id)) out["account"] = account_row(*a, account_checks_now(), now(), false);
  }
  if (word == "waiting" && !s.code.empty()) out["code"] = s.code;
  if (!s.message.empty()) out["message"] = s.message;
  if (word == "waiting") out["paste"] = s.paste;
  out["state"] = word;
  if (word == "waiting") {
    out["until"] = timefmt::rfc3339_seconds(s.until);
    out["url"] = s.link;
  }
  return out;
}

}  // namespace tolvo::httpapi
