// The meter reader's rules: which sign-ins have a meter, kept readings, read slots, the
// dispatch to the provider readers and the names they share.
#include "internal/accounts/meters.hpp"

#include <arpa/inet.h>

#include <cmath>

#include <fmt/format.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/checks.hpp"
#include "internal/accounts/env.hpp"
#include "internal/accounts/private.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::accounts {

namespace ch = std::chrono;

namespace {

constexpr auto kGood = ch::minutes(5);
constexpr auto kNoted = ch::seconds(60);
constexpr auto kFresh = ch::seconds(30);
constexpr auto kKeptMost = ch::hours(1);
constexpr auto kMissingKept = ch::seconds(60);
constexpr int kSlots = 2;
constexpr const char* kBusy = "The Mac is busy reading other meters. Try again in a moment.";

bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Reading noted(std::string note) {
  Reading r;
  r.note = std::move(note);
  return r;
}

}  // namespace

std::string no_meter(const Signin& s) {
  if (s.kind == "apikey") {
    if (is_provider(s.provider)) return "No plan meter: " + api_key_vendor(s.provider);
    return "An API key has no plan meter.";
  }
  if (s.kind == "token") {
    return s.provider == "claude" ? "" : "A token copied from another computer has no plan meter here.";
  }
  if (s.kind == "bedrock") {
    return s.provider == "claude" ? "" : "Amazon Bedrock bills through AWS, so it has no plan meter.";
  }
  if (is_provider(s.provider)) return "";
  return s.provider + " has no plan meter the Mac can read.";
}

std::string ledger_note(std::string_view provider, int64_t bare) {
  std::string name = title(provider);
  if (provider == "cursor") return "Cursor doesn't report tokens per turn, so only turns and time count.";
  if (bare == 1) return name + " didn't say what 1 of these turns used.";
  if (bare > 1) return fmt::format("{} didn't say what {} of these turns used.", name, bare);
  if (provider == "codex" || provider == "gemini") return name + " reports tokens per turn, not their cost.";
  return "";
}

std::string window_name(std::optional<int64_t> minutes) {
  if (!minutes || *minutes <= 0) return "";
  int64_t m = *minutes;
  if (m == 1440) return "Day";
  if (m == 10080) return "Week";
  if (m >= 40320 && m <= 44640) return "Month";
  if (m % 1440 == 0) return fmt::format("{}-day", m / 1440);
  if (m % 60 == 0) return fmt::format("{}-hour", m / 60);
  return fmt::format("{}-minute", m);
}

std::string period_name(std::string_view kind, std::optional<Time> start, std::optional<Time> end) {
  std::string k = kind.empty() ? "" : str::lower(kind);
  if (k.ends_with("daily")) return "Day";
  if (k.ends_with("weekly")) return "Week";
  if (k.ends_with("monthly")) return "Month";
  if (start && end && *end > *start) {
    auto mins = ch::round<ch::minutes>(*end - *start).count();
    return window_name(mins);
  }
  return "";
}

std::optional<Time> ms_time(double ms) {
  if (!std::isfinite(ms) || ms <= 0 || ms > 1e15) return std::nullopt;
  return Time(ch::milliseconds(int64_t(ms)));
}

Status flex_num(const nlohmann::json& j, double& v) {
  if (j.is_null()) return {};
  if (j.is_number()) {
    v = j.get<double>();
    return {};
  }
  if (!j.is_string()) return fail(Error("accounts: not a number"));
  std::string t = j.get<std::string>();
  while (!t.empty() && t.front() == '"') t.erase(t.begin());
  while (!t.empty() && t.back() == '"') t.pop_back();
  if (t.empty() || t == "null") return {};
  try {
    size_t used = 0;
    double d = std::stod(t, &used);
    if (used != t.size()) return fail(Error("accounts: not a number"));
    v = d;
  } catch (...) {
    return fail(Error("accounts: not a number"));
  }
  return {};
}

Result<std::string> api_origin(std::string_view setting, std::string_view value) {
  std::string v(str::trim(value));
  if (v.empty()) return std::string();
  auto bad = [&] {
    return fail(Error::format("accounts: {} must be an https:// origin, or http:// to a loopback address", setting));
  };
  std::string rest;
  bool plain = false;
  if (v.starts_with("https://")) {
    rest = v.substr(8);
  } else if (v.starts_with("http://")) {
    rest = v.substr(7);
    plain = true;
  } else {
    return bad();
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) return bad();
  if (plain) {
    std::string host = rest;
    if (host.starts_with("[")) {
      auto close = host.find(']');
      if (close == std::string::npos) return bad();
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
      host = host.substr(0, colon);
    }
    if (!loopback_host(host)) return bad();
  }
  return v.substr(0, v.find_last_not_of('/') + 1);
}

// ---- the reader ----

Time Meters::now() const { return clock ? clock() : ch::system_clock::now(); }

std::string Meters::home_dir() const {
  if (!user_home.empty()) return user_home;
  return Checks{}.home();
}

bool Meters::on_mac() const { return (os_name.empty() ? std::string(kBuildOs) : os_name) == "darwin"; }

Result<std::string> Meters::read_login(const std::string& path) const {
  if (read_file) return read_file(path);
  return read_login_file(path);
}

std::optional<Reading> Meters::kept_for(const std::string& key, bool fresh) const {
  std::lock_guard g(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  ch::nanoseconds limit = fresh ? ch::nanoseconds(kFresh) : !it->second.r.note.empty() ? ch::nanoseconds(kNoted) : ch::nanoseconds(kGood);
  if (now() - it->second.at < limit) return it->second.r;
  return std::nullopt;
}

std::optional<Reading> Meters::kept(const std::string& key) const {
  std::lock_guard g(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  auto age = now() - it->second.at;
  if (age > kKeptMost) return std::nullopt;
  if (it->second.r.missing_command && age >= kMissingKept) return std::nullopt;
  return it->second.r;
}

void Meters::keep(const std::string& key, const Reading& r) {
  std::lock_guard g(mu_);
  kept_[key] = Kept{r, now()};
}

void Meters::forget_except(const std::set<std::string>& keep) {
  std::lock_guard g(mu_);
  std::erase_if(kept_, [&](const auto& e) { return !keep.contains(e.first); });
}

Meters::Claim Meters::claim(const Context& ctx, const std::string& key) {
  std::unique_lock g(mu_);
  // Waits wake on every release and every context end; the short step bounds a missed one.
  constexpr auto kStep = ch::milliseconds(20);
  if (asking_.contains(key)) {
    while (asking_.contains(key)) {
      if (ctx.done()) return {};
      cv_.wait_for(g, kStep);
    }
    return {.ok = true, .again = true};
  }
  asking_.insert(key);
  auto until = ch::steady_clock::now() + slot_wait;
  while (busy_ >= kSlots) {
    if (ctx.done() || ch::steady_clock::now() >= until) {
      asking_.erase(key);
      cv_.notify_all();
      return {};
    }
    cv_.wait_for(g, kStep);
  }
  ++busy_;
  return {.ok = true, .held = true};
}

void Meters::release(const std::string& key) {
  std::lock_guard g(mu_);
  --busy_;
  asking_.erase(key);
  cv_.notify_all();
}

Reading Meters::read(const Context& ctx, const std::string& key, const Signin& s, bool fresh) {
  if (std::string n = no_meter(s); !n.empty()) return noted(std::move(n));
  for (int pass = 0; pass < 2; ++pass) {
    if (auto r = kept_for(key, pass == 0 && fresh)) return *r;
    Claim c = claim(ctx, key);
    if (!c.ok) break;
    if (c.again) continue;
    Reading r = dispatch(ctx, s);
    // A read cut short by the caller's end never replaces a good one.
    if (!ctx.done()) keep(key, r);
    release(key);
    return r;
  }
  if (auto r = kept(key)) return *r;
  return noted(kBusy);
}

Reading Meters::dispatch(const Context& ctx, const Signin& s) {
  if (s.kind == "token") return read_claude_token(ctx, s);
  if (s.kind == "bedrock") {
    if (monitoring) return monitoring(ctx, s);
    return noted("This computer does not read Amazon Bedrock usage yet.");
  }
  if (s.provider == "grok") return read_grok(ctx, s.home);
  if (s.provider == "codex") return read_codex(ctx, s.home);
  if (s.provider == "claude") return read_claude(ctx, s.home);
  if (s.provider == "cursor") return read_cursor(ctx);
  if (s.provider == "gemini") return read_gemini(ctx, s.home);
  return noted(no_meter(s));
}

Meters::Answer Meters::ask(const Context& ctx, net::ClientRequest req) {
  constexpr size_t kMost = 65536;
  std::string body;
  req.follow_redirects = false;
  req.timeout = ch::minutes(5);  // the caller's context bounds the call
  req.on_data = [&body](std::string_view chunk) {
    size_t room = kMost - body.size();
    body.append(chunk.substr(0, room));
    return chunk.size() <= room;
  };
  auto resp = client ? client(ctx, req) : net::fetch(ctx, req);
  Answer a;
  if (!resp) {
    a.err = resp.error();
    return a;
  }
  a.status = resp->status;
  a.body = client && body.empty() ? resp->body.substr(0, kMost) : std::move(body);
  return a;
}

std::vector<std::string> Meters::tool_env(const std::string& var, const std::string& home) const {
  std::vector<std::string> env = strip_auth(environ, runtime);
  if (!home.empty()) env.push_back(var + "=" + home);
  return env;
}

}  // namespace tolvo::accounts
