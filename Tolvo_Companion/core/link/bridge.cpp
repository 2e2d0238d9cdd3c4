#include "Tolvo_Companion/core/link/bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Tolvo_Companion/core/link/local.hpp"
#include "internal/confdir/confdir.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool RestartBackoff::take(Clock::time_point now) {
  if (now < next) return false;
  next = now + delay;
  delay = std::min<Clock::duration>(delay * 2, most);
  return true;
}

std::string command_path(const std::optional<std::string>& path) {
  std::vector<std::string> dirs;
  for (auto& d : str::split(path.value_or("/usr/bin:/bin:/usr/sbin:/sbin"), ':'))
    if (!d.empty()) dirs.push_back(std::move(d));
  auto has = [&](const std::string& d) { return std::find(dirs.begin(), dirs.end(), d) != dirs.end(); };
  if (!has("/usr/local/bin")) dirs.insert(dirs.begin(), "/usr/local/bin");
  if (!has("/opt/homebrew/bin")) dirs.insert(dirs.begin(), "/opt/homebrew/bin");
  return joined(dirs, ":");
}

std::optional<bool> consent_to_say(std::optional<bool> bridge, bool owner, bool refused,
                                   std::optional<bool> bridge_answered) {
  if (!bridge) return std::nullopt;
  if (owner != *bridge) return owner;
  if (!owner && !*bridge && refused && bridge_answered == false) return false;
  return std::nullopt;
}

namespace {

std::optional<bool> stored_bool(const Defaults& d, const std::string& domain, const char* key) {
  auto v = d.get(domain, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

long long stored_number(const Defaults& d, const std::string& domain, const char* key) {
  auto v = d.get(domain, key);
  if (!v || !v->is_number()) return 0;
  return v->get<long long>();
}

bool executable_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool consent_allowed(const Defaults& d, const std::string& domain) {
  return stored_bool(d, domain, "tolvo.consent.on") == true && stored_number(d, domain, "tolvo.consent.answered") > 1;
}

bool consent_refused(const Defaults& d, const std::string& domain) {
  return stored_number(d, domain, "tolvo.consent.answered") >= 1 && stored_bool(d, domain, "tolvo.consent.on") == false;
}

Bridge::Bridge(Requests& requests, Host host)
    : requests_(requests), host_(std::move(host)), scope_(requests.executor()) {}

std::optional<std::string> Bridge::bridge_binary() const {
  std::string set = confdir::getenv("TOLVO_COMPANION_BIN");
  if (executable_file(set)) return set;
  std::string beside = confdir::join({host_.self_dir, "tolvo"});
  if (!host_.self_dir.empty() && executable_file(beside)) return beside;
  return std::nullopt;
}

void Bridge::start() {
  if (polling_) return;
  polling_ = true;
  // Crash reports start here once they are built.
  polls_.tell();
  scope_.spawn(poll());
}

Task<void> Bridge::poll() {
  auto first = ensure();
  co_await first;
  for (;;) {
    auto r = refresh();
    co_await r;
    polls_.tell();
    co_await sleep_for(executor(), 2s);
  }
}

Task<bool> Bridge::healthy() {
  net::ClientRequest r;
  r.url = base_url() + "/healthz";
  r.timeout = 1500ms;
  r.connect_timeout = 1500ms;
  auto t = requests_.send(std::move(r));
  Answer a = co_await t;
  co_return a && a->status == 200;
}

Task<void> Bridge::ensure() {
  auto probe = healthy();
  if (co_await probe) {
    publish(&Published::ready, true);
    backoff_.reset();
    co_return;
  }
  if (child_) co_return;
  auto bin = bridge_binary();
  if (!bin) {
    publish(&Published::line, std::string(kIncomplete));
    co_return;
  }
  Launch l;
  l.argv = {*bin, "--addr", bridge_addr()};
  const char* path = std::getenv("PATH");
  l.env = proc::merge_env(proc::current_env(),
                          {"PATH=" + command_path(path ? std::optional<std::string>(path) : std::nullopt),
                           "TOLVO_QUIET=1"});
  if (stopped_) co_return;
  started_by_us_ = true;
  child_ = host_.launcher.launch(l);
  if (!child_) {
    publish(&Published::line, std::string(kDidNotStart));
    co_return;
  }
  for (int i = 0; i < 20; ++i) {
    auto p = healthy();
    if (co_await p) {
      publish(&Published::ready, true);
      co_return;
    }
    co_await sleep_for(executor(), 250ms);
  }
  publish(&Published::line, std::string(child_ && child_->running() ? kNotAnswering : kDidNotStart));
}

Task<void> Bridge::recover() {
  if (stopped_ || !started_by_us_) co_return;
  if (child_ && child_->running()) co_return;
  child_.reset();
  if (!backoff_.take(executor().now())) co_return;
  publish(&Published::line, std::string(kRestarting));
  auto e = ensure();
  co_await e;
}

Task<void> Bridge::refresh() {
  const uint64_t seq = ++status_sent_;
  auto t = requests_.send(LocalRequest::make("/companion/status", std::nullopt, 4));
  Answer a = co_await t;
  // A later request's answer is already applied: this one is out of date.
  if (seq < status_applied_) co_return;
  if (!a) {
    auto probe = healthy();
    if (co_await probe) {
      publish(&Published::ready, true);
      co_return;
    }
    if (state_.ready) publish(&Published::line, std::string(kReaching));
    publish(&Published::ready, false);
    auto r = recover();
    co_await r;
    co_return;
  }
  if (a->status != 200) co_return;
  auto s = CompanionStatus::parse(a->body);
  if (!s) co_return;
  status_applied_ = seq;
  auto applying = apply_status(std::move(*s), seq);
  co_await applying;
}

Task<void> Bridge::apply_status(CompanionStatus s, uint64_t seq) {
  publish(&Published::ready, true);
  backoff_.reset();
  publish(&Published::name, s.name && !s.name->empty() ? *s.name : std::string("This Mac"));
  publish(&Published::line, s.line.value_or(""));
  publish(&Published::on, s.on.value_or(false));
  if (people_step_) {
    auto people = people_step_(s.phones, [this, seq] { return seq >= status_applied_; });
    co_await people;
    // A later status was applied while the people were read: the rest of this one is older.
    if (seq < status_applied_) co_return;
  }
  if (screen_step_) screen_step_(s.screen.value_or(CompanionScreen{}));
  pass_diagnostics(s.diagnostics, s.diagnostics_answered);
  publish(&Published::pelk, s.pelk);
  if (!state_.sidebar_busy) {
    std::string side = s.sidebar.value_or("");
    if (side == "left" || side == "right" || side.empty()) publish(&Published::sidebar, side);
  }
}

void Bridge::pass_diagnostics(std::optional<bool> bridge, std::optional<bool> answered) {
  bool allowed = consent_allowed(host_.defaults, host_.bundle);
  bool refused = consent_refused(host_.defaults, host_.bundle);
  auto say = consent_to_say(bridge, allowed, refused, answered);
  auto now = executor().now();
  if (say && (diagnostics_said_ == Executor::Clock::time_point::min() || now - diagnostics_said_ >= 60s)) {
    diagnostics_said_ = now;
    scope_.spawn(post("/companion/diagnostics", json{{"allowed", *say}}));
  }
  if (allowed && bridge == true) hand_over_reports();
}

Task<void> Bridge::post(std::string path, json body) {
  auto t = requests_.send(LocalRequest::make(path, body, 8));
  Answer a = co_await t;
  (void)a;
}

void Bridge::stop_if_owned() {
  stopped_ = true;
  if (started_by_us_ && child_) {
    child_->terminate();
    child_.reset();
  }
}

Task<void> Bridge::toggle() {
  if (!state_.ready) co_return;
  auto p = post("/companion/remote", json{{"on", !state_.on}});
  co_await p;
  auto r = refresh();
  co_await r;
}

Task<bool> Bridge::rename(std::string name) {
  std::string trimmed(str::trim(name));
  if (trimmed.empty()) {
    publish(&Published::name_note, std::string("Type a name first."));
    co_return false;
  }
  publish(&Published::name_note, std::string());
  auto t = requests_.send(LocalRequest::make("/companion/name", json{{"name", trimmed}}, 8));
  Answer a = co_await t;
  if (!a || a->status != 204) {
    publish(&Published::name_note, std::string("That name was not saved."));
    co_return false;
  }
  auto r = refresh();
  co_await r;
  co_return true;
}

Task<void> Bridge::set_sidebar(std::string side) {
  if (side != "left" && side != "right") co_return;
  if (state_.sidebar_busy) co_return;
  publish(&Published::sidebar_busy, true);
  publish(&Published::sidebar_note, std::string());
  auto t = requests_.send(LocalRequest::make("/companion/sidebar", json{{"position", side}}, 8));
  Answer a = co_await t;
  if (!a || a->status != 204) {
    publish(&Published::sidebar_note, std::string("Pelk did not move the sidebar."));
    publish(&Published::sidebar_busy, false);
    co_return;
  }
  publish(&Published::sidebar, side);
  auto r = refresh();
  co_await r;
  publish(&Published::sidebar_busy, false);
}

}  // namespace tolvo::companion
