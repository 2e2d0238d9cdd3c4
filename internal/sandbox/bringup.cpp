// One session's box coming up: the start that returns at once, the wait for it, and the
// bring-up task with its command lines (run, browser probe, streamer, hand-over of control).
#include "internal/sandbox/sandbox_manager.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/screen/screen.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr auto kUpWait = 120s;
constexpr auto kOneCpuWait = 90s;
constexpr auto kProbeEvery = 250ms;
constexpr auto kHandOverWait = 15s;
constexpr auto kLinger = 10s;
constexpr auto kReadyPoll = 20ms;
constexpr auto kRunsWait = 10s;  // one look at a box's container
constexpr auto kDropWait = 30s;  // listing and removing a container a failed run left

const char* const kProbe = "import urllib.request; urllib.request.urlopen('http://127.0.0.1:9222/json/version', timeout=1)";

}  // namespace

BoxView Manager::box(const std::string& session) {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(session);
  if (it == boxes_.end() || it->second->state != "running") return {};
  return {true, it->second->desktop};
}

std::shared_ptr<Box> Manager::running_box(const std::string& session) {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(session);
  if (it == boxes_.end() || it->second->state != "running") return nullptr;
  return it->second;
}

void Manager::touch(const std::string& session) {
  std::lock_guard lock(mu_);
  if (auto it = boxes_.find(session); it != boxes_.end()) it->second->used_at = Clock::now();
}

void Manager::tool_used(const std::string& session) {
  bool turned_on = false;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(session);
    if (it == boxes_.end()) return;
    auto now = Clock::now();
    turned_on = now - it->second->tool_at >= kAgentWindow;
    it->second->used_at = now;
    it->second->tool_at = now;
  }
  if (turned_on) changed();
}

// The caller's context is not the bring-up's: a bring-up (and the image build in it) runs
// under the serve context, so that a request that gives up ends no other waiter's start.
::tolvo::Status Manager::start(const Context&, const std::string& session, bool keep) {
  if (!valid_session(session)) return fail(ErrBadId);
  std::shared_ptr<Box> b;
  Context ctx = Context::background();
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(session);
    if (it != boxes_.end()) {
      b = it->second;
      if (b->state == "preparing" || b->state == "starting" || b->state == "running") return {};
    } else {
      b = std::make_shared<Box>();
      b->session = session;
      b->name = name_for(session);
      b->keep = keep;
      boxes_[session] = b;
      kept_locked()[session] = keep;
      if (auto w = write_kept_locked(); !w) {
        logger()->warn("sandbox", {{"session", session}, {"saved", "not written"}, {"err", w.error()}});
      }
    }
    b->state = "preparing";
    b->message.clear();
    b->reason.clear();
    b->ready = std::make_shared<Event>();
    b->used_at = Clock::now();
    ctx = life();
  }
  changed();
  spawn("sandbox bring-up", [this, ctx, b] { bring_up(ctx, b); });
  return {};
}

// A box is "running" from its bring-up on, but its container may have died since (killed, out
// of memory, the runtime restarted): the agent's next call then brings it up again rather than
// getting an exec into a dead container, call after call.
bool Manager::still_runs(const Context& ctx, const std::shared_ptr<Box>& b) {
  std::optional<Runtime> rt;
  std::string name;
  {
    std::lock_guard lock(mu_);
    rt = b->rt ? b->rt : rt_;
    name = b->name;
  }
  if (!rt || rt->name != "docker") return true;
  auto out = runner()(ctx.with_timeout(kRunsWait), {rt->bin, "inspect", "-f", "{{.State.Running}}", name});
  if (out && str::trim(*out) != "false") return true;
  if (!out && ctx.err()) return true;  // the caller gave up: tell nothing about the box
  std::shared_ptr<screen::Desktop> desk;
  {
    std::lock_guard lock(mu_);
    if (b->state != "running") return false;
    b->state = "stopped";
    desk = std::move(b->desktop);
    b->desktop.reset();
  }
  logger()->info("sandbox", {{"session", b->session}, {"state", "stopped"}, {"why", "container not running"}});
  if (desk) desk->close();
  changed();
  return false;
}

Result<std::shared_ptr<Box>> Manager::ready(const Context& ctx, const std::string& session) {
  if (auto b = running_box(session); b && still_runs(ctx, b)) return b;
  TRY_STATUS(start(ctx, session, false));
  std::shared_ptr<Box> b;
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(session);
    if (it == boxes_.end()) return fail(ErrNotFound);
    b = it->second;
    ev = b->ready;
  }
  // Only this wait ends with ctx; the bring-up goes on for the others.
  while (!ev->wait_for(kReadyPoll)) {
    if (auto e = ctx.err()) return fail(*e);
  }
  std::lock_guard lock(mu_);
  if (b->state == "running") return b;
  return fail(std::string(str::trim(b->message + " " + b->reason)));
}

std::vector<std::string> Manager::run_argv(const Runtime& rt, const std::string& container, const std::string& session,
                                           bool keep, const std::string& image, int want_cpus,
                                           const std::string& mem) const {
  std::vector<std::string> argv{rt.bin,
                                "run",
                                "-d",
                                "--name",
                                container,
                                "--label",
                                "tolvo.sandbox=1",
                                "--label",
                                "tolvo.session=" + session,
                                "--label",
                                std::string("tolvo.keep=") + (keep ? "1" : "0"),
                                "--label",
                                "tolvo.bridge=" + confdir::mark(dir),
                                "--cpus",
                                std::to_string(want_cpus),
                                "--memory",
                                mem,
                                "--shm-size",
                                "512M",
                                "--cap-drop",
                                rt.name == "docker" ? "NET_RAW" : "CAP_NET_RAW"};
  if (rt.name == "docker") argv.insert(argv.end(), {"-e", "TOLVO_CHROMIUM=--no-sandbox --test-type"});
  argv.push_back(image);
  return argv;
}

Result<std::string> Manager::image_step(const Context& ctx, const Runtime& rt) {
  std::string ref = image_tag();
  set_want(true);
  TRY_STATUS(ensure_image(ctx, rt, ref, true));
  return ref;
}

void Manager::fail_box(const std::shared_ptr<Box>& b, const std::string& message, const std::string& reason,
                       const std::optional<Error>& err) {
  logger()->warn("sandbox", {{"session", b->session},
                             {"result", message},
                             {"reason", reason},
                             {"err", err ? err->message() : std::string()}});
  std::shared_ptr<Event> ready;
  {
    std::lock_guard lock(mu_);
    b->state = "failed";
    b->message = message;
    b->reason = reason;
    ready = b->ready;
  }
  changed();
  // Last, so that a waiter finds everything of the failure told.
  ready->fire();
}

void Manager::bring_up(const Context& ctx, std::shared_ptr<Box> b) {
  auto rt = runtime_for(ctx);
  if (!rt) return fail_box(b, why(rt.error()), "", rt.error());
  auto ref = image_step(ctx, *rt);
  if (!ref) return fail_box(b, "The sandbox desktop could not be made.", explain(rt->name, ref.error()), ref.error());
  std::string first, session;
  {
    std::lock_guard lock(mu_);
    b->state = "starting";
    b->rt = *rt;
    first = b->name;
    session = b->session;
  }
  changed();

  auto up = ctx.with_timeout(kUpWait);
  std::string older = first == name_for(session) ? legacy_name_for(session) : "";
  bool exists = false, theirs = false;
  auto listed = runner()(up, list_argv(*rt));
  for (const auto& row : listed ? parse_list(*rt, *listed) : std::vector<ListRow>{}) {
    if (row.name != first && (older.empty() || row.name != older || exists)) continue;
    if (!owns(row.bridge)) {
      if (row.name == first) theirs = true;
      continue;
    }
    std::lock_guard lock(mu_);
    b->name = row.name;
    auto& kept = kept_locked();
    auto k = kept.find(session);
    b->keep = k != kept.end() ? k->second : row.keep;
    exists = true;
  }
  {
    std::lock_guard lock(mu_);
    b->theirs = theirs;
  }
  if (theirs) return fail_box(b, "Another Tolvo bridge on this Mac has this session's sandbox.", "", std::nullopt);

  auto fit = fitted(up, *rt, cpus, memory);
  std::string low = low_memory(fit.have);
  bool keep = false;
  std::string name;
  {
    std::lock_guard lock(mu_);
    b->reason = low;
    keep = b->keep;
    name = b->name;
  }
  if (!low.empty()) changed();

  Result<std::string> started;
  if (exists) {
    if (auto update = update_argv(*rt, name, fit.cpus, fit.mem, fit.have)) started = runner()(up, *update);
    if (started) started = runner()(up, {rt->bin, "start", name});
  } else {
    started = runner()(up, run_argv(*rt, name, session, keep, *ref, fit.cpus, fit.mem));
  }
  if (!started) {
    forget_fit();
    if (!exists && listed && !keep) drop_unstarted(*rt, name);
    std::string reason = explain(rt->name, started.error());
    return fail_box(b, "The sandbox did not start.", reason.empty() ? low : reason, started.error());
  }

  auto wait = fit.cpus == 1 ? kOneCpuWait : kReadyWait;
  if (auto w = wait_browser(up, *rt, name, wait); !w) {
    std::string reason = !low.empty() ? low
                                      : "Google Chrome did not answer within " +
                                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                            " seconds.";
    return fail_box(b, "The sandbox started, but its browser did not.", reason, w.error());
  }
  auto desk = make_desktop(*rt, name);
  std::shared_ptr<Event> ready;
  {
    std::lock_guard lock(mu_);
    b->state = "running";
    b->message.clear();
    b->used_at = Clock::now();
    b->desktop = std::move(desk);
    ready = b->ready;
  }
  logger()->info("sandbox", {{"session", session}, {"state", "running"}, {"runtime", rt->name}, {"keep", keep}});
  changed();
  ready->fire();
}

// The list before the run showed no container of this name, so one of this bridge there now that
// does not run is what the failed run made (left "created"): it goes, so that nothing the person
// never saw start lingers, also after the bridge stops. The bring-up's own context may have ended
// with the bridge; the removal has a limit of its own.
void Manager::drop_unstarted(const Runtime& rt, const std::string& name) {
  auto c = Context::background().with_timeout(kDropWait);
  auto listed = runner()(c, list_argv(rt));
  if (!listed) return;
  for (const auto& row : parse_list(rt, *listed)) {
    if (row.name != name || !owns(row.bridge) || row.running) continue;
    if (auto r = rm(c, rt, name); !r) {
      logger()->warn("sandbox", {{"container", name}, {"state", "not removed"}, {"err", r.error()}});
    } else {
      logger()->info("sandbox", {{"container", name}, {"state", "removed"}, {"why", "never started"}});
    }
    return;
  }
}

::tolvo::Status Manager::wait_browser(const Context& ctx, const Runtime& rt, const std::string& container,
                                      std::chrono::milliseconds wait) {
  auto c = ctx.with_timeout(wait);
  for (;;) {
    auto r = runner()(c, {rt.bin, "exec", container, "python3", "-c", kProbe});
    if (r) return {};
    if (c.done() || c.wait_for(kProbeEvery)) return fail(r.error());
  }
}

void Manager::hand_over(const Runtime& rt, const std::string& container, bool on) {
  const auto& t = tools_for(container);
  std::string line = on ? "touch " + std::string(t.control) +
                              "; notify-send -a Tolvo -i input-mouse \"You have control\" \"The agent waits until you "
                              "give it back.\" 2>/dev/null; true"
                        : "rm -f " + std::string(t.control) +
                              "; notify-send -a Tolvo -i input-mouse \"The agent can use this desktop again\" "
                              "2>/dev/null; true";
  auto r = runner()(Context::background().with_timeout(kHandOverWait), {rt.bin, "exec", container, "sh", "-c", line});
  if (!r) logger()->warn("sandbox", {{"container", container}, {"control", on}, {"err", r.error()}});
}

std::shared_ptr<screen::Desktop> Manager::make_desktop(const Runtime& rt, const std::string& container) {
  screen::Desktop::Config c;
  c.name = "sandbox";
  c.start = screen::command([bin = rt.bin, container, desk = std::string(tools_for(container).desk)](const std::string&) {
    return std::vector<std::string>{bin, "exec", "-i", container, desk};
  });
  c.log = logger();
  c.linger = kLinger;
  c.on_change = [this] { changed(); };
  c.on_control = [this, rt, container](bool on) { hand_over(rt, container, on); };
  c.resizable = true;
  c.shared = false;
  return screen::Desktop::make(std::move(c));
}

}  // namespace tolvo::sandbox
