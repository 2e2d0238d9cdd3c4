// The supervision loop of the two tunnels, their statuses, and the settings behind them.
#include <boost/url/parse.hpp>

#include "internal/paths/paths.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace tolvo::paths {

namespace {

using namespace std::chrono_literals;

constexpr auto kEvery = 2s;
constexpr auto kPause = 2s;
constexpr auto kRefusedWait = 300s;
// Starts that end before the tunnel comes up, in a row, before the long wait.
constexpr int kKeepTrying = 3;

const char* const kRemoteOff = "Remote control is off. This Mac stays private.";
const char* const kNoToken = "The tunnel's token is not in the Keychain. Paste it again.";
const char* const kNoOrigin = "The tunnel port did not open. Restart Tolvo Companion.";
const char* const kQuickUp =
    "The tunnel has an address. Tolvo has not checked that a phone can connect, and cannot tell its callers apart.";

std::string or_off(const std::string& s) { return s.empty() ? "off" : s; }

std::chrono::milliseconds or_default(std::chrono::milliseconds d, std::chrono::milliseconds def) {
  return d > 0ms ? d : def;
}

}  // namespace

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    stop_locked(own_, "off", "");
    stop_locked(quick_, "off", "");
  }
  tasks_.join();
}

log::Logger& Manager::logger() const { return log ? *log : *log::default_logger(); }

// ---- settings ----

void Manager::load_locked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = files::read(std::filesystem::path(dir) / "tunnel.json");
  if (text) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object()) {
      auto h = j.find("hostname");
      auto q = j.find("quick");
      bool shaped = (h == j.end() || h->is_string()) && (q == j.end() || q->is_boolean());
      std::string host = shaped && h != j.end() ? h->get<std::string>() : "";
      auto clean = host.empty() ? std::optional<std::string>("") : clean_hostname(host);
      if (shaped && clean) settings_ = Settings{*clean, q != j.end() && q->get<bool>()};
    }
  }
  has_token_ = tokens && tokens->has(kTokenName);
}

Status Manager::save_locked(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.hostname.empty()) j["hostname"] = s.hostname;
  if (s.quick) j["quick"] = true;
  TRY_STATUS(files::write_atomic(std::filesystem::path(dir) / "tunnel.json", j.dump()));
  settings_ = s;
  return {};
}

// A new own-domain key: the running tunnel is replaced at the next pass, and tried at once.
void Manager::own_changed_locked() {
  ++gen_;
  own_.refused_key.clear();
  own_.fails = 0;
  own_.retry_at = {};
  wake();
}

Status Manager::set_own(std::string_view hostname, std::string_view token) {
  auto host = clean_hostname(hostname);
  if (!host) return fail(ErrHostname);
  std::optional<std::string> fresh;
  if (!str::trim(token).empty()) {
    fresh = find_token(token);
    if (!fresh) return fail(ErrToken);
  }
  std::lock_guard lock(mu_);
  load_locked();
  if (!fresh && !has_token_) return fail(ErrToken);
  if (fresh) {
    if (!tokens || !tokens->set(kTokenName, *fresh)) return fail(ErrKeychain);
    has_token_ = true;
  }
  TRY_STATUS(save_locked(Settings{*host, settings_.quick}));
  own_changed_locked();
  return {};
}

Status Manager::remove_own() {
  std::lock_guard lock(mu_);
  load_locked();
  if (!tokens || !tokens->erase(kTokenName)) return fail(ErrKeychain);
  has_token_ = false;
  TRY_STATUS(save_locked(Settings{"", settings_.quick}));
  own_changed_locked();
  return {};
}

Status Manager::set_quick(bool on) {
  std::lock_guard lock(mu_);
  load_locked();
  TRY_STATUS(save_locked(Settings{settings_.hostname, on}));
  quick_.refused_key.clear();
  quick_.fails = 0;
  quick_.retry_at = {};
  wake();
  return {};
}

// ---- answers ----

std::vector<std::string> Manager::tailnet(const Context& ctx) {
  if (!tailscale) return {};
  return reachable(listen, tailscale->addresses(ctx));
}

Answer Manager::paths(const Context& ctx) {
  if (!remote()) return {};
  Answer a;
  a.tailscale = tailnet(ctx);
  std::lock_guard lock(mu_);
  load_locked();
  if (own_.status == "up" && !settings_.hostname.empty()) a.domain = "https://" + settings_.hostname;
  if (quick_.status == "up") a.quick = quick_url_.get();
  return a;
}

std::string Manager::tunnel() {
  if (!remote()) return "";
  std::lock_guard lock(mu_);
  load_locked();
  if (own_.status == "up" && !settings_.hostname.empty()) return "https://" + settings_.hostname;
  if (quick_.status == "up") return quick_url_.get();
  return "";
}

TunnelStatus Manager::status(const Context& ctx) {
  TunnelStatus s;
  if (remote()) s.tailscale = tailnet(ctx);
  s.cloudflared = static_cast<bool>(look ? look() : tunnel::look());
  std::lock_guard lock(mu_);
  load_locked();
  s.hostname = settings_.hostname;
  s.token = has_token_;
  s.status = or_off(own_.status);
  s.reason = own_.reason;
  s.quick = settings_.quick;
  s.quick_status = or_off(quick_.status);
  if (quick_.status == "up") {
    s.quick_url = quick_url_.get();
    s.quick_reason = kQuickUp;
  } else {
    s.quick_reason = quick_.reason;
  }
  s.origin = origin;
  return s;
}

// ---- the loop ----

void Manager::wake() {
  kick_ = true;
  kick_cv_.notify_all();
}

void Manager::run(const Context& ctx) {
  auto tick = or_default(every, kEvery);
  auto woken = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    kick_cv_.notify_all();
  });
  while (!ctx.done()) {
    reconcile(ctx);
    std::unique_lock lock(mu_);
    kick_cv_.wait_for(lock, tick, [&] { return kick_ || ctx.done(); });
    kick_ = false;
  }
  std::vector<std::shared_ptr<Event>> running;
  {
    std::lock_guard lock(mu_);
    for (Runner* r : {&own_, &quick_}) {
      if (auto done = stop_locked(*r, "off", "")) running.push_back(done);
    }
  }
  // The tunnels' children end because their contexts are cancelled.
  for (auto& done : running) done->wait_for(std::chrono::hours(1));
  woken.reset();
  // Tasks stopped earlier may still report their end, which takes the lock: joined outside it.
  tasks_.join();
}

bool Manager::wanted_locked(bool on) {
  load_locked();
  return on && ((!settings_.hostname.empty() && has_token_) || settings_.quick || force_quick);
}

void Manager::reconcile(const Context& loop) {
  bool on = remote();
  bool looked;
  {
    std::lock_guard lock(mu_);
    looked = wanted_locked(on);
  }
  // PATH is searched only for a tunnel that is wanted, not on every pass of an idle bridge.
  std::string bin;
  std::optional<Error> missing;
  if (looked) {
    if (auto found = look ? look() : tunnel::look()) {
      bin = *found;
    } else {
      missing = found.error();
    }
  }
  if (origin.empty()) missing = Error(kNoOrigin);

  std::lock_guard lock(mu_);
  if (!looked && wanted_locked(on)) {
    wake();  // wanted since the look above: the next pass looks
    return;
  }
  auto now = Clock::now();
  const std::string want = settings_.hostname + "#" + std::to_string(gen_);
  if (!on) {
    stop_locked(own_, "off", kRemoteOff);
    stop_locked(quick_, "off", kRemoteOff);
    return;
  }

  if (settings_.hostname.empty() || !has_token_) {
    stop_locked(own_, "off", "");
  } else if (missing) {
    stop_locked(own_, "off", missing->message());
  } else if (own_.task && own_.key == want) {
    // running as wanted
  } else if (want == own_.refused_key || own_.retry_at > now) {
    stop_locked(own_, own_.status, own_.reason);
  } else {
    stop_locked(own_, "starting", "");
    auto token = tokens ? tokens->get(kTokenName) : Result<std::string>(fail("no store"));
    if (!token || token->empty()) {
      own_.status = "off";
      own_.reason = kNoToken;
    } else {
      start_own_locked(loop, want, bin, *token);
    }
  }

  if (!settings_.quick && !force_quick) {
    stop_locked(quick_, "off", "");
  } else if (missing) {
    stop_locked(quick_, "off", missing->message());
  } else if (quick_.task) {
    // running
  } else if (quick_.refused_key == "quick" || quick_.retry_at > now) {
    // waiting for the next try
  } else {
    start_quick_locked(loop, bin);
  }
}

std::shared_ptr<Event> Manager::stop_locked(Runner& r, const std::string& status, const std::string& reason) {
  if (r.task) r.task->cancel();
  auto done = r.task ? r.done : nullptr;
  r.key.clear();
  r.task.reset();
  r.done.reset();
  r.was_up = false;
  r.status = status;
  r.reason = reason;
  if (status == "off") {
    r.fails = 0;
    r.retry_at = {};
  }
  return done;
}

void Manager::spawn_locked(Runner& r, const std::string& kind, const Context& task, std::function<Status()> body) {
  auto done = std::make_shared<Event>();
  r.task = task;
  r.done = done;
  r.status = "starting";
  r.reason.clear();
  logger().info("tunnel", {{"kind", kind}, {"result", "starting"}});
  std::string key = r.key;
  tasks_.start(kind, [this, &r, key, kind, done, body = std::move(body)] {
    Status s = body();
    exited(r, key, s ? Error("cloudflared exited") : s.error(), kind);
    done->fire();
  });
}

void Manager::start_own_locked(const Context& loop, const std::string& key, const std::string& bin,
                               const std::string& token) {
  Context task = loop.child();
  own_.key = key;
  RunOwn runner = run_own ? run_own : RunOwn(tunnel::run_named);
  spawn_locked(own_, "own-domain", task, [this, task, runner, bin, origin = origin, token, key] {
    return runner(task, bin, environ, origin, token, [this, key](bool up) { note_up(own_, key, up); });
  });
}

void Manager::start_quick_locked(const Context& loop, const std::string& bin) {
  std::string port;
  if (auto u = boost::urls::parse_uri(origin)) port = std::string(u->port());
  Context task = loop.child();
  quick_.key = "quick";
  RunQuick runner = run_quick ? run_quick : RunQuick(tunnel::run);
  spawn_locked(quick_, "quick", task, [this, task, runner, bin, port] {
    return runner(task, bin, environ, port, &quick_url_, [this](const std::string& url) {
      note_up(quick_, "quick", true);
      if (on_quick_url) on_quick_url(url);
    });
  });
}

void Manager::note_up(Runner& r, const std::string& key, bool up) {
  std::lock_guard lock(mu_);
  if (!r.task || r.key != key) return;
  if (up) {
    r.status = "up";
    r.reason.clear();
    r.fails = 0;
    r.was_up = true;
  } else {
    r.status = "starting";
  }
}

void Manager::exited(Runner& r, const std::string& key, const Error& err, const std::string& kind) {
  std::lock_guard lock(mu_);
  if (!r.task || r.key != key) return;
  bool was_up = r.was_up;
  r.key.clear();
  r.task.reset();
  r.done.reset();
  r.was_up = false;
  const tunnel::Refused* refused = err.detail<tunnel::Refused>();
  auto now = Clock::now();
  auto base = or_default(pause, kPause);
  if (refused && refused->token) {
    r.status = "refused";
    r.reason = refused->why;
    r.refused_key = key;
    logger().info("tunnel", {{"kind", kind}, {"result", "refused"}});
  } else if (was_up) {
    r.status = "starting";
    r.reason.clear();
    r.fails = 0;
    r.retry_at = now + base;
    logger().info("tunnel", {{"kind", kind}, {"result", "stopped"}});
  } else {
    ++r.fails;
    r.reason = refused ? refused->why : err.message();
    if (r.fails < kKeepTrying) {
      r.status = "starting";
      r.retry_at = now + base * (1 << r.fails);
    } else {
      r.status = "refused";
      r.retry_at = now + or_default(refused_wait, kRefusedWait);
    }
    logger().info("tunnel", {{"kind", kind}, {"result", "stopped before it came up"}, {"fails", r.fails}});
  }
  wake();
}

}  // namespace tolvo::paths
