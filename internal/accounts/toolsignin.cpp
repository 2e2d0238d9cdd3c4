#include "internal/accounts/toolsignin.hpp"

#include <sys/stat.h>

#include "internal/accounts/private.hpp"
#include "internal/accounts/signin.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;

namespace {

Error tool_fail(std::string code, std::string msg) {
  std::string text = msg;
  return Error::with_detail<ToolFail>(std::move(text), ToolFail{std::move(code), std::move(msg)});
}

std::string not_installed(const std::string& tool, bool host) {
  std::string msg = tool == "claude"
                        ? "Claude Code is not installed on this computer. Its threads run through npx, but signing in "
                          "needs Claude Code itself."
                        : tool_title(tool) + " is not installed on this computer, so it cannot sign in here.";
  msg += host ? " Install it from the companion on the Mac that added this computer: Other computers → Install agents…"
              : " Install it, then try again.";
  return msg;
}

const Error kNotFound = Error("accounts: executable file not found");

struct FileFacts {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  off_t size;
};

std::optional<FileFacts> facts(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{st.st_dev, st.st_ino, st.st_mtim, st.st_size};
}

bool same(const FileFacts& a, const FileFacts& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.size == b.size;
}

}  // namespace

nlohmann::ordered_json to_json(const ToolInfo& t) {
  nlohmann::ordered_json j;
  j["tool"] = t.tool;
  j["installed"] = t.installed;
  j["headless"] = t.headless;
  j["signedIn"] = t.signed_in;
  if (!t.lands.empty()) j["lands"] = t.lands;
  if (!t.note.empty()) j["note"] = t.note;
  return j;
}

nlohmann::ordered_json to_json(const ToolState& s) {
  nlohmann::ordered_json j;
  j["tool"] = s.tool;
  j["state"] = s.state;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("url", s.url);
  put("code", s.code);
  if (s.paste) j["paste"] = true;
  put("until", s.until);
  put("lands", s.lands);
  put("label", s.label);
  put("accountId", s.account_id);
  put("message", s.message);
  put("error", s.fail);
  return j;
}

std::string tool_title(std::string_view tool) {
  if (tool == "claude") return "Claude Code";
  if (tool == "cursor") return "Cursor's CLI";
  if (tool == "gemini") return "Gemini CLI";
  return title(tool);
}

Result<std::string> find_cli(const std::string& name, const FindFn& look, const std::string& user_home) {
  if (look) {
    if (auto p = look(name)) return p;
  } else if (auto p = proc::look_path(name)) {
    return p->string();
  }
  if (user_home.empty() || name.find('/') != std::string::npos) return fail(kNotFound);
  for (const auto& dir : kCliDirs) {
    const std::string candidate = (fs::path(user_home) / dir / name).string();
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return fail(kNotFound);
}

Result<std::string> tool_landing(const std::string& tool, const Checks& checks) {
  if (!checks.signed_in(tool, "")) return std::string("own");
  if (!home_var(tool).empty()) return std::string("account");
  return fail(tool_fail("signed_in", title(tool) + " is signed in on this computer already. It keeps one sign-in for "
                                                   "each user, so sign it out there first to use another."));
}

std::vector<ToolInfo> tools(const Checks& checks, const FindFn& find, bool host) {
  std::vector<ToolInfo> out;
  for (const auto& tool : kProviders) {
    ToolInfo row{.tool = tool, .signed_in = checks.signed_in(tool, "")};
    auto flow = sign_in_flow({.provider = tool, .kind = "login"});
    if (!flow) {
      row.note = flow.error().message();
      out.push_back(row);
      continue;
    }
    row.headless = true;
    row.installed = static_cast<bool>(find ? find(flow->argv.front()) : find_cli(flow->argv.front(), {}, checks.home()));
    if (!row.installed) {
      row.note = not_installed(tool, host);
    } else if (auto lands = tool_landing(tool, checks)) {
      row.lands = *lands;
    } else {
      row.note = lands.error().message();
    }
    out.push_back(row);
  }
  return out;
}

// --- One sign-in ----------------------------------------------------------------------------

struct ToolSignIn::Private {};

ToolSignIn::ToolSignIn(const Private&, ToolSignInConfig cfg, std::string tool, std::string lands, files::Lock lock,
                       std::function<void(const ToolState&)> on_ended)
    : cfg_(std::move(cfg)), tool_(std::move(tool)), lands_(std::move(lands)), on_ended_(std::move(on_ended)) {
  lock_.emplace(std::move(lock));
}

ToolState ToolSignIn::base() const {
  ToolState s{.tool = tool_, .lands = lands_};
  if (account_) {
    s.label = account_->label;
    s.account_id = account_->id;
  }
  return s;
}

Status ToolSignIn::check(const Context& ctx) const {
  Verify v{.provider = tool_, .home = account_ ? account_->home : "", .cmd = cmd_, .environ = cfg_.environ,
           .checks = cfg_.checks};
  return cfg_.verify ? cfg_.verify(ctx, v) : v.check(ctx);
}

void ToolSignIn::drop_account() {
  if (!account_ || !cfg_.store) return;
  // Removal also removes the folder the store made; failures leave a pending account that the
  // next start-up clears.
  std::ignore = cfg_.store->remove(account_->id);
}

ToolState ToolSignIn::finish(const SignInState& s) {
  ToolState out = base();
  if (s.state == "done") {
    out.state = "done";
  } else {
    out.state = s.state == "canceled" ? "canceled" : "failed";
    out.message = s.message;
  }
  if (out.state == "done") {
    if (account_) {
      if (cfg_.store->settle(account_->id)) {
        cfg_.store->clear_signed_out(account_->id);
      } else {
        drop_account();
        out.state = "failed";
        out.message = title(tool_) + " signed in, but the account could not be kept on this computer. Try again.";
      }
    } else if (cfg_.store) {
      for (const auto& a : cfg_.store->list())
        if (a.provider == tool_ && a.is_default()) cfg_.store->clear_signed_out(a.id);
    }
    if (tool_ == "gemini" && out.state == "done")
      keep_gemini_choice(fs::path(account_ ? account_->home : cfg_.checks.home()) / ".gemini");
    return out;
  }
  if (account_) {
    drop_account();
    return out;
  }
  // The tool's own login: files this sign-in created go again unless the tool is signed in.
  std::vector<std::pair<std::string, FileFacts>> created;
  for (const auto& n : before_)
    if (!n.existed)
      if (auto f = facts(n.path)) created.emplace_back(n.path, *f);
  if (!created.empty() && !check(Context::background().with_timeout(kVerifyWait))) {
    for (const auto& [path, f] : created)
      if (auto now = facts(path); now && same(*now, f)) ::unlink(path.c_str());
  }
  return out;
}

void ToolSignIn::on_end(const SignInState& s) {
  {
    std::lock_guard g(mu_);
    finishing_ = true;
  }
  ToolState final_state = finish(s);
  {
    std::lock_guard g(lock_mu_);
    lock_.reset();
  }
  if (on_ended_) on_ended_(final_state);
  {
    std::lock_guard g(mu_);
    final_ = final_state;
  }
  ended_.fire();
}

ToolState ToolSignIn::state() {
  bool finishing;
  {
    std::lock_guard g(mu_);
    if (final_) return *final_;
    finishing = finishing_;
  }
  ToolState out = base();
  SignInState r = run_->state();
  if (r.state == "waiting" && !finishing) {
    out.state = r.paste ? "waiting-for-code" : "show-link";
    out.url = r.link;
    out.code = r.code;
    out.paste = r.paste;
    out.message = r.message;
    out.until = timefmt::rfc3339_seconds(r.until);
  } else {
    out.state = "verifying";
  }
  return out;
}

Status ToolSignIn::paste(std::string_view code) { return run_->paste(code); }

void ToolSignIn::cancel() {
  run_->cancel();
  ended_.wait_for(std::chrono::hours(24));
}

Result<std::shared_ptr<ToolSignIn>> start_tool_sign_in(const Context& ctx, const ToolSignInConfig& cfg,
                                                       const std::string& tool, const std::string& label,
                                                       std::function<void(const ToolState&)> ended) {
  if (!is_provider(tool)) return fail(tool_fail("no_sign_in", "There is no agent called that to sign in."));
  auto flow = sign_in_flow({.provider = tool, .kind = "login"});
  if (!flow) return fail(tool_fail("no_sign_in", flow.error().message()));
  auto cmd = cfg.find ? cfg.find(flow->argv.front()) : find_cli(flow->argv.front(), {}, cfg.checks.home());
  if (!cmd) return fail(tool_fail("not_installed", not_installed(tool, cfg.host)));
  auto lock = cfg.store->try_sign_in_lock(tool);
  if (!lock) return fail(tool_fail("accounts", "This computer could not start the sign-in. Try again."));
  if (!*lock)
    return fail(tool_fail("busy", title(tool) + " is signing in on this computer already. Finish or stop that sign-in "
                                                "first."));
  // From here a refusal drops the lock with the object that holds it.
  auto lands = TRY(tool_landing(tool, cfg.checks));
  auto t = std::make_shared<ToolSignIn>(ToolSignIn::Private{}, cfg, tool, lands, std::move(**lock), std::move(ended));
  t->cmd_ = *cmd;
  Account runs_as{.provider = tool, .kind = "login"};
  if (lands == "own") {
    for (const auto& path : cfg.checks.login_files(tool, "")) t->before_.push_back({path, facts(path).has_value()});
  } else {
    std::string_view trimmed = str::trim(label);
    auto added = cfg.store->add({.provider = tool,
                                 .label = trimmed.empty() ? title(tool) : std::string(trimmed),
                                 .kind = "login",
                                 .fresh = true,
                                 .pending = true,
                                 .number_label = true});
    if (!added) {
      if (auto* inv = as_invalid(added.error())) return fail(tool_fail("bad_request", inv->msg));
      return fail(tool_fail("accounts", "The account could not be saved on this computer."));
    }
    t->account_ = *added;
    runs_as = *added;
  }
  std::vector<std::string> argv = {*cmd};
  argv.insert(argv.end(), flow->argv.begin() + 1, flow->argv.end());
  SignInOptions opts{.wait = cfg.wait,
                     .link_wait = cfg.link_wait,
                     .name = tool,
                     .clock = cfg.clock,
                     .verify = [raw = t.get()](const Context& c) { return raw->check(c); },
                     .ended = [raw = t.get()](const SignInState& s) { raw->on_end(s); }};
  auto run = start_sign_in(ctx, cfg.start ? cfg.start : SignInStarter(start_in_terminal), *flow, argv,
                           sign_in_env(runs_as, cfg.environ, cfg.checks.runtime), opts);
  if (!run) {
    t->drop_account();
    std::string why = run.error().is(ErrSignInStart)   ? " did not start its sign-in on this computer."
                      : run.error().is(ErrSignInEnded) ? " stopped before it showed a sign-in link. Try again."
                                                       : " did not show a sign-in link. Try again.";
    return fail(tool_fail("no_link", title(tool) + why));
  }
  t->run_ = std::move(*run);
  return t;
}

void keep_gemini_choice(const fs::path& folder) {
  const fs::path path = folder / "settings.json";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto bytes = read_login_file(path);
  if (bytes) {
    j = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    text::wipe(*bytes);
    if (j.is_discarded() || !j.is_object()) return;
  } else if (!bytes.error().is(files::ErrNotExist)) {
    return;
  }
  auto set_text = [](const nlohmann::ordered_json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  if (set_text(j, "selectedAuthType")) return;
  if (!j.contains("security") || !j["security"].is_object()) j["security"] = nlohmann::ordered_json::object();
  auto& security = j["security"];
  if (!security.contains("auth") || !security["auth"].is_object()) security["auth"] = nlohmann::ordered_json::object();
  if (set_text(security["auth"], "selectedType")) return;
  security["auth"]["selectedType"] = "oauth-personal";
  std::ignore = write_private(path, j.dump(2) + "\n");  // silent: the tool asks again next time
}

}  // namespace tolvo::accounts
