#include "internal/accounts/verify.hpp"

#include <poll.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/env.hpp"
#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::accounts {

namespace {

constexpr size_t kStatusMax = 65536;

// The bytes from the first "{" to the last "}", decoded.
bool last_object(std::string_view out, nlohmann::json& target) {
  size_t b = out.find('{'), e = out.rfind('}');
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return false;
  target = nlohmann::json::parse(out.substr(b, e - b + 1), nullptr, false);
  return !target.is_discarded() && target.is_object();
}

bool json_file(const std::string& path) {
  auto bytes = read_login_file(path);
  if (!bytes) return false;
  bool ok = nlohmann::json::accept(*bytes);
  text::wipe(*bytes);
  return ok;
}

bool gemini_signed_in(const std::string& folder) {
  auto bytes = read_login_file(folder + "/oauth_creds.json");
  if (!bytes) return false;
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  text::wipe(*bytes);
  bool ok = false;
  if (j.is_object()) {
    auto it = j.find("refresh_token");
    ok = it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    if (it != j.end() && it->is_string()) text::wipe(it->get_ref<std::string&>());
  }
  return ok;
}

}  // namespace

std::vector<std::string> status_args(std::string_view provider) {
  if (provider == "codex") return {"login", "status"};
  if (provider == "claude") return {"auth", "status", "--json"};
  if (provider == "cursor") return {"status", "--format", "json"};
  return {};
}

StatusOutput run_status(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return {"", fail("accounts: nothing to run")};
  proc::Spec spec{.argv = argv, .env = env, .inherit_env = false, .dir = Checks{}.home()};
  auto child = proc::Child::start(spec);
  if (!child) return {"", fail(child.error())};
  StatusOutput r;
  // Both streams into one sink in the order they arrive; past the cap they are still drained.
  int fds[2] = {child->stdout_fd(), child->stderr_fd()};
  char buf[8192];
  while ((fds[0] >= 0 || fds[1] >= 0) && !ctx.done()) {
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    if (::poll(p, static_cast<nfds_t>(n), 100) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[which[k]], buf, sizeof buf);
      if (got <= 0) {
        fds[which[k]] = -1;
        continue;
      }
      size_t room = kStatusMax - std::min(kStatusMax, r.out.size());
      r.out.append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  auto exit = child->wait(ctx, std::chrono::seconds(1));
  if (!exit) {
    r.err = fail(exit.error());
  } else if (!exit->ok()) {
    r.err = failf("accounts: {} ended with status {}", argv[0], exit->code);
  }
  if (auto e = ctx.err()) r.err = fail(*e);
  return r;
}

bool status_says(std::string_view provider, std::string_view output, const Status& run_err) {
  if (provider == "codex") {
    if (!run_err) return false;
    static const RE2 logged_in(R"((?m)^\s*Logged in using)");
    std::string t = text::without_escapes(output);
    bool yes = RE2::PartialMatch(t, logged_in);
    text::wipe(t);
    return yes;
  }
  nlohmann::json j;
  if (provider == "claude") {
    if (!run_err || !last_object(output, j)) return false;
    auto in = j.find("loggedIn");
    auto method = j.find("authMethod");
    bool logged = in != j.end() && in->is_boolean() && in->get<bool>();
    bool none = method != j.end() && method->is_string() && method->get<std::string>() == "none";
    return logged && !none;
  }
  if (provider == "cursor") {
    if (!last_object(output, j)) return false;
    auto a = j.find("isAuthenticated");
    return a != j.end() && a->is_boolean() && a->get<bool>();
  }
  return false;
}

Status Verify::check(const Context& ctx) const {
  const std::string h = checks.home();
  if (provider == "grok") {
    std::string file = (home.empty() ? h + "/.grok" : home) + "/auth.json";
    if (checks.signed_in("grok", home) && json_file(file)) return {};
    return fail(ErrNotSignedIn);
  }
  if (provider == "gemini") {
    if (gemini_signed_in((home.empty() ? h : home) + "/.gemini")) return {};
    return fail(ErrNotSignedIn);
  }
  if (provider != "codex" && provider != "claude" && provider != "cursor") return fail(ErrNotSignedIn);
  if (cmd.empty()) return fail(ErrNotSignedIn);
  std::vector<std::string> argv = {cmd};
  for (auto& a : status_args(provider)) argv.push_back(std::move(a));
  std::vector<std::string> added;
  if (auto hv = home_var(provider); !hv.empty() && !home.empty()) added.push_back(hv + "=" + home);
  added.push_back("NO_COLOR=1");
  added.push_back("TERM=dumb");
  std::vector<std::string> env;
  for (auto& e : strip_auth(environ, checks.runtime)) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& a) {
      return std::string_view(a).substr(0, a.find('=')) == name;
    });
    if (!replaced) env.push_back(std::move(e));
  }
  env.insert(env.end(), added.begin(), added.end());
  StatusOutput r = run ? run(ctx, argv, env) : run_status(ctx, argv, env);
  bool yes = status_says(provider, r.out, r.err);
  text::wipe(r.out);
  return yes ? Status{} : fail(ErrNotSignedIn);
}

}  // namespace tolvo::accounts
