// The manager over a recording runner that answers as Docker does: the bring-up's command
// lines and outcomes, the waits, the keep list and every ending, the start-up clean-up, the
// status and the runtime choices.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "internal/confdir/confdir.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {

// Reaches the manager's image counters, as the image area sets them.
struct ManagerTest {
  static void image(Manager& m, const std::string& word, int64_t done, int64_t total) {
    std::lock_guard lock(m.mu_);
    m.image_ = word;
    m.done_ = done;
    m.total_ = total;
  }
  // The keep list as read from its file afresh.
  static void forget_kept(Manager& m) {
    std::lock_guard lock(m.mu_);
    m.kept_.reset();
  }
  static std::map<std::string, bool> kept(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.kept_locked();
  }
};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = "/fake/docker";
const std::string kSession = "3fa8b2c4-e1d9-4a7b-9c3e-5d6f7a8b9c0d";
const std::string kName = "tolvo-sbx-3fa8b2c4e1d94a7b9c3e";
const std::string kOld = "pelk-sbx-3fa8b2c4e1d94a7b9c3e";
const std::string kImage = "tolvo-sandbox:0123456789ab";

// The image is there: the image area's own steps are tested with it.
class Boxes : public Manager {
 public:
  std::optional<Error> image_err;

 private:
  Result<std::string> image_step(const Context&, const Runtime&) override {
    if (image_err) return fail(*image_err);
    return kImage;
  }
};

// Answers as Docker would, records every command, and lets a test hold the browser probe.
struct Docker {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;
  std::string ps;                          // the list's output
  std::string info = "8 8589934592\n";     // CPUs and memory
  std::string inspect = "true\n";          // whether the container runs
  std::map<std::string, std::string> fails;  // first argument -> error text
  std::optional<std::string> after_run;      // the list's output once a run was tried
  bool hold_probe = false;

  Runner runner() {
    return [this](const Context& ctx, const std::vector<std::string>& argv) -> Result<std::string> {
      std::unique_lock lock(mu);
      calls.push_back(argv);
      const std::string& verb = argv.at(1);
      if (verb == "run" && after_run) ps = *after_run;
      if (auto f = fails.find(verb); f != fails.end()) return fail(f->second);
      if (verb == "info") return argv.at(3) == "{{.ServerVersion}}" ? std::string("20.10.24\n") : info;
      if (verb == "ps") return ps;
      if (verb == "inspect") return inspect;
      if (verb == "exec" && argv.at(3) == "python3") {
        while (hold_probe && !ctx.done()) cv.wait_for(lock, 10ms);
        if (ctx.done()) return fail(Error::wrap("proc: docker", *ctx.err()));
      }
      return std::string();
    };
  }
  void release() {
    std::lock_guard lock(mu);
    hold_probe = false;
    cv.notify_all();
  }
  // The commands after the program, one text each, leaving out the health probes.
  std::vector<std::string> verbs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.at(1) == "info" && c.at(3) == "{{.ServerVersion}}") continue;
      std::string line = c.at(1);
      if (c.at(1) == "exec" || c.at(1) == "start" || c.at(1) == "stop" || c.at(1) == "rm") line += " " + c.back();
      if (c.at(1) == "exec" && c.at(3) == "python3") line = "probe " + c.at(2);
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> find(const std::string& verb) {
    std::lock_guard lock(mu);
    for (const auto& c : calls) {
      if (c.at(1) == verb) return c;
    }
    return {};
  }
  void clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
};

std::string row(const std::string& name, const std::string& session, bool keep, const std::string& bridge,
                bool running = false) {
  return R"({"Names":")" + name + R"(","Labels":"tolvo.sandbox=1,tolvo.session=)" + session + ",tolvo.keep=" +
         (keep ? "1" : "0") + ",tolvo.bridge=" + bridge + R"(","State":")" + (running ? "running" : "exited") + "\"}\n";
}

struct Rig {
  testing::TempDir dir{"sandbox-manager"};
  Docker docker;
  std::shared_ptr<Boxes> m = std::make_shared<Boxes>();
  int changes = 0;
  bool keep = false;  // the flag a case starts its box with
  std::mutex mu;
  Rig() {
    m->dir = dir.path().string();
    m->run = docker.runner();
    m->find = [](const Context&) -> Result<Runtime> { return Runtime{"docker", kBin}; };
    m->on_change = [this] {
      std::lock_guard lock(mu);
      ++changes;
    };
  }
  std::string mark() const { return confdir::mark(dir.path().string()); }
  Result<std::shared_ptr<Box>> up(const std::string& session = kSession) {
    return m->ready(Context::background().with_timeout(testing::slack(20s)), session);
  }
  std::string kept_file() const { return testing::read_file(dir.path() / "sandboxes.json"); }
};

// A bring-up that ended before `ready` looked is checked once more by a running box's look (an
// inspect); the bring-up's own commands are the ones before it.
std::vector<std::string> without_look(std::vector<std::string> v) {
  if (!v.empty() && v.back() == "inspect") v.pop_back();
  return v;
}

TEST(BringUp, ANewBoxRunsWithTheKeptFlags) {
  Rig r;
  r.docker.ps = row("tolvo-sbx-other", "other", false, r.mark());
  ASSERT_TRUE(r.m->start(Context::background(), kSession, true));
  auto box = r.up();
  ASSERT_TRUE(box) << box.error().message();
  EXPECT_EQ(without_look(r.docker.verbs()), (std::vector<std::string>{"ps", "info", "run", "probe " + kName}));
  EXPECT_EQ(r.docker.find("run"),
            (std::vector<std::string>{kBin, "run", "-d", "--name", kName, "--label", "tolvo.sandbox=1", "--label",
                                      "tolvo.session=" + kSession, "--label", "tolvo.keep=1", "--label",
                                      "tolvo.bridge=" + r.mark(), "--cpus", "2", "--memory", "2G", "--shm-size", "512M",
                                      "--cap-drop", "NET_RAW", "-e", "TOLVO_CHROMIUM=--no-sandbox --test-type", kImage}));
  EXPECT_EQ(r.docker.find("exec"), (std::vector<std::string>{kBin, "exec", kName, "python3", "-c",
                                                             "import urllib.request; urllib.request.urlopen("
                                                             "'http://127.0.0.1:9222/json/version', timeout=1)"}));
  auto st = r.m->status(kSession);
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.runtime, "docker");
  EXPECT_TRUE(st.keep);
  EXPECT_TRUE(st.message.empty());
  EXPECT_TRUE(st.watching.empty());
  auto view = r.m->box(kSession);
  EXPECT_TRUE(view.running);
  EXPECT_NE(view.desktop, nullptr);
  EXPECT_EQ(r.kept_file(), "{\n  \"saved\": {\n    \"" + kSession + "\": true\n  }\n}\n");
  struct stat sb {};
  ASSERT_EQ(::stat((r.dir.path() / "sandboxes.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Apple's tool names the capability its own way and takes no environment.
  Runtime apple{"container", "/fake/container"};
  auto argv = r.m->run_argv(apple, kName, kSession, false, kImage, 1, "1024M");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"--cap-drop", "CAP_NET_RAW", kImage}));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-e"), argv.end());
}

TEST(BringUp, ExistingContainers) {
  struct Case {
    std::string what, ps;
    std::string name;                   // the box's container afterwards
    std::vector<std::string> verbs;     // commands after the list and the probe of the limits
    bool keep;                          // the box's keep flag afterwards
  };
  const std::vector<Case> cases = {
      {"ours, restarted and resized", row(kName, kSession, true, "@"), kName,
       {"update", "start " + kName, "probe " + kName}, true},
      {"the older name, adopted", row(kOld, kSession, false, "@"), kOld, {"update", "start " + kOld, "probe " + kOld},
       false},
      {"both names: the current one wins", row(kOld, kSession, false, "@") + row(kName, kSession, false, "@"), kName,
       {"update", "start " + kName, "probe " + kName}, false},
      {"an older name of another bridge is passed over", row(kOld, kSession, true, "ffffffffffff"), kName,
       {"run", "probe " + kName}, false},
  };
  for (const auto& c : cases) {
    Rig r;
    std::string ps = c.ps;
    for (size_t at; (at = ps.find('@')) != std::string::npos;) ps.replace(at, 1, r.mark());
    r.docker.ps = ps;
    // The start's flag is the one the keep list holds from then on.
    ASSERT_TRUE(r.m->start(Context::background(), kSession, c.keep));
    auto box = r.up();
    ASSERT_TRUE(box) << c.what << ": " << box.error().message();
    auto verbs = without_look(r.docker.verbs());
    ASSERT_GE(verbs.size(), 2u) << c.what;
    EXPECT_EQ(std::vector<std::string>(verbs.begin() + 2, verbs.end()), c.verbs) << c.what;
    EXPECT_EQ(r.m->running_box(kSession)->name, c.name) << c.what;
    EXPECT_EQ(r.m->status(kSession).keep, c.keep) << c.what;
    if (c.name == kOld) {
      EXPECT_EQ(tools_for((*box)->name).desk, "pelk-desk");
    }
  }
}

TEST(BringUp, Failures) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> set;
    std::string message, reason;
    std::vector<std::string> not_run;  // commands that must not be made
  };
  const std::vector<Case> cases = {
      {"no runtime",
       [](Rig& r) { r.m->find = [](const Context&) -> Result<Runtime> { return fail(ErrNoRuntime); }; },
       "This computer has no Docker this user can use. In Tolvo Companion on your Mac, Other computers can install it.",
       "",
       {"ps", "run"}},
      {"the engine is down, on a named computer",
       [](Rig& r) {
         r.m->find = [](const Context&) -> Result<Runtime> { return fail(ErrEngineDown); };
         r.m->name = [] { return "  build-box "; };
       },
       "Docker's engine isn't running on build-box. Start it there with `sudo systemctl start docker`.", "", {"ps"}},
      {"no image", [](Rig& r) { r.m->image_err = Error("Error response from daemon: No such image: x"); },
       "The sandbox desktop could not be made.", "Its image is missing; the next try makes it again.", {"ps", "run"}},
      {"another bridge's container",
       [](Rig& r) { r.docker.ps = row(kName, kSession, false, "ffffffffffff", true); },
       "Another Tolvo bridge on this Mac has this session's sandbox.", "", {"run", "start", "update", "rm", "stop"}},
      {"the run fails",
       [](Rig& r) {
         r.docker.fails["run"] = "docker: Error response from daemon: Conflict. The container name \"/" + kName +
                                 "\" is already in use by container \"abc\".";
       },
       "The sandbox did not start.", "A container by this sandbox's name is still there. Try again in a moment.", {}},
      {"the run fails with nothing to show, on little memory",
       [](Rig& r) {
         r.docker.info = "2 1073741824\n";
         r.docker.fails["run"] = "the user agent is not allowed here";
       },
       "The sandbox did not start.",
       "This computer gives containers 1.0 GB of memory; a desktop with Google Chrome needs about 1.5 GB, so it may be "
       "slow or its browser may close.",
       {}},
  };
  for (const auto& c : cases) {
    Rig r;
    c.set(r);
    auto box = r.up();
    ASSERT_FALSE(box) << c.what;
    EXPECT_EQ(box.error().message(), std::string(str::trim(c.message + " " + c.reason))) << c.what;
    auto st = r.m->status(kSession);
    EXPECT_EQ(st.state, "failed") << c.what;
    EXPECT_EQ(st.message, c.message) << c.what;
    EXPECT_EQ(st.reason, c.reason) << c.what;
    for (const auto& v : c.not_run) EXPECT_TRUE(r.docker.find(v).empty()) << c.what << ": " << v;
  }
}

// A run that fails after it made the container (left "created") removes it, unless the box is
// kept; what the bring-up did not make, or saw running, or cannot tell, stays.
TEST(BringUp, AFailedRunRemovesTheContainerItMade) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> set;
    std::vector<std::string> verbs;
  };
  const std::string runs = "OCI runtime create failed: unable to start container process";
  const std::vector<Case> cases = {
      {"made and not started", [&](Rig& r) { r.docker.after_run = row(kName, kSession, false, r.mark()); },
       {"ps", "info", "run", "ps", "rm " + kName}},
      {"kept", [&](Rig& r) {
         r.docker.after_run = row(kName, kSession, true, r.mark());
         r.keep = true;
       },
       {"ps", "info", "run"}},
      {"it runs after all", [&](Rig& r) { r.docker.after_run = row(kName, kSession, false, r.mark(), true); },
       {"ps", "info", "run", "ps"}},
      {"another bridge's", [&](Rig& r) { r.docker.after_run = row(kName, kSession, false, "ffffffffffff"); },
       {"ps", "info", "run", "ps"}},
      {"the first list failed", [&](Rig& r) {
         r.docker.fails["ps"] = "Cannot connect to the Docker daemon";
         r.docker.after_run = row(kName, kSession, false, r.mark());
       },
       {"ps", "info", "run"}},
      {"there before: started, not run", [&](Rig& r) {
         r.docker.ps = row(kName, kSession, false, r.mark());
         r.docker.fails["start"] = runs;
       },
       {"ps", "info", "update", "start " + kName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    if (c.what != "there before: started, not run") r.docker.fails["run"] = runs;
    c.set(r);
    ASSERT_TRUE(r.m->start(Context::background(), kSession, r.keep));
    // The bring-up's own failure, not a ready call's: one made after the bring-up ended starts
    // another, whose commands would join these.
    ASSERT_TRUE(testing::wait_until([&] { return r.m->status(kSession).state == "failed"; }, testing::slack(20s)));
    EXPECT_EQ(r.docker.verbs(), c.verbs);
    EXPECT_EQ(r.m->status(kSession).state, "failed");
  }
}

TEST(BringUp, AFailedRunProbesTheLimitsAgain) {
  Rig r;
  r.docker.fails["run"] = "exit status 125";
  ASSERT_FALSE(r.up());
  r.docker.fails.clear();
  ASSERT_TRUE(r.up());
  auto verbs = r.docker.verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "info"), 2);
}

TEST(BringUp, LowMemoryRunsWithAWarningAndOneCpuWaitsLonger) {
  Rig r;
  r.docker.info = "1 1073741824\n";
  auto box = r.up();
  ASSERT_TRUE(box) << box.error().message();
  auto st = r.m->status(kSession);
  EXPECT_EQ(st.state, "running");
  EXPECT_TRUE(st.message.empty());
  EXPECT_TRUE(st.reason.starts_with("This computer gives containers 1.0 GB of memory;")) << st.reason;
  auto run = r.docker.find("run");
  EXPECT_EQ(run.at(14), "1");
  EXPECT_EQ(run.at(16), "1024M");
}

TEST(Start, BadIdsAndRepeats) {
  Rig r;
  for (const std::string& id : {std::string(82, 'a'), std::string("-abc")}) {
    auto s = r.m->start(Context::background(), id, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "sandbox: bad session id");
    EXPECT_EQ(r.m->status(id).state, "none");
  }
  r.docker.hold_probe = true;
  ASSERT_TRUE(r.m->start(Context::background(), kSession, false));
  ASSERT_TRUE(r.m->start(Context::background(), kSession, true));  // a start under way stays as it is
  r.docker.release();
  ASSERT_TRUE(r.up());
  auto verbs = r.docker.verbs();
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "run"), 1);
  EXPECT_FALSE(r.m->status(kSession).keep);

  // A failed box started again with keep on keeps its flag and the file.
  Rig f;
  f.docker.fails["run"] = "exit status 1";
  ASSERT_FALSE(f.up());
  std::string before = f.kept_file();
  ASSERT_TRUE(f.m->start(Context::background(), kSession, true));
  ASSERT_FALSE(f.up());
  EXPECT_FALSE(f.m->status(kSession).keep);
  EXPECT_EQ(f.kept_file(), before);
}

// A waiter that gives up ends only its own wait: the bring-up runs under the manager's
// context, so the box still comes up for the next caller.
TEST(Ready, AWaiterThatGivesUpLeavesTheBringUpRunning) {
  Rig r;
  r.docker.hold_probe = true;
  auto quick = r.m->ready(Context::background().with_timeout(100ms), kSession);
  ASSERT_FALSE(quick);
  EXPECT_TRUE(quick.error().is(ErrDeadline)) << quick.error().message();
  EXPECT_EQ(r.m->status(kSession).state, "starting");
  Result<std::shared_ptr<Box>> other = fail("unset");
  std::thread waiter([&] { other = r.up(); });
  std::this_thread::sleep_for(50ms);
  r.docker.release();
  waiter.join();
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(r.m->status(kSession).state, "running");

  // The manager's own context is the one that ends a bring-up.
  Rig s;
  auto serve = Context::background().child();
  s.m->base = serve;
  s.docker.hold_probe = true;
  ASSERT_TRUE(s.m->start(Context::background(), kSession, false));
  ASSERT_TRUE(testing::wait_until([&] { return s.m->status(kSession).state == "starting"; }, 5s));
  serve.cancel();
  ASSERT_TRUE(testing::wait_until([&] { return s.m->status(kSession).state == "failed"; }, 10s));
  EXPECT_EQ(s.m->status(kSession).message, "The sandbox started, but its browser did not.");
}

TEST(Ready, AContainerThatDiedIsBroughtUpAgain) {
  Rig r;
  ASSERT_TRUE(r.up());
  r.docker.clear();
  ASSERT_TRUE(r.up());  // it runs: one look, nothing more
  EXPECT_EQ(r.docker.verbs(), (std::vector<std::string>{"inspect"}));
  // Killed under the bridge: the next call starts it again instead of handing out a dead box.
  r.docker.inspect = "false\n";
  r.docker.ps = row(kName, kSession, false, r.mark());
  r.docker.clear();
  auto box = r.up();
  ASSERT_TRUE(box) << box.error().message();
  auto verbs = r.docker.verbs();
  EXPECT_EQ(verbs.front(), "inspect");
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "start " + kName), verbs.end()) << ::testing::PrintToString(verbs);
  EXPECT_EQ(r.m->status(kSession).state, "running");
  EXPECT_NE(r.m->box(kSession).desktop, nullptr);
}

TEST(Ending, KeepStopAndRemove) {
  struct Case {
    std::string what;
    bool keep;
    std::function<::tolvo::Status(Manager&)> act;
    std::string command;  // the one ending command
    std::string state;    // afterwards; "none" when forgotten
    std::string saved;    // the session's entry in the file afterwards: "true", "false" or ""
  };
  auto ctx = Context::background();
  const std::vector<Case> cases = {
      {"stop a kept box", true, [&](Manager& m) { return m.stop(ctx, kSession); }, "stop " + kName, "stopped", "true"},
      {"stop a disposable box", false, [&](Manager& m) { return m.stop(ctx, kSession); }, "rm " + kName, "none", ""},
      {"remove a kept box", true, [&](Manager& m) { return m.remove(ctx, kSession); }, "rm " + kName, "none", ""},
      {"keep, then stop", false,
       [&](Manager& m) -> ::tolvo::Status {
         TRY_STATUS(m.set_keep(kSession, true));
         return m.stop(ctx, kSession);
       },
       "stop " + kName, "stopped", "true"},
      {"stop as disposable", true, [&](Manager& m) { return m.stop_as(ctx, kSession, false); }, "rm " + kName, "none", ""},
      {"stop as kept", false, [&](Manager& m) { return m.stop_as(ctx, kSession, true); }, "stop " + kName, "stopped",
       "true"},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.m->start(ctx, kSession, c.keep));
    ASSERT_TRUE(r.up()) << c.what;
    r.docker.clear();
    auto s = c.act(*r.m);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(r.docker.verbs(), std::vector<std::string>{c.command}) << c.what;
    auto cmd = r.docker.find(c.command.substr(0, c.command.find(' ')));
    const std::vector<std::string> flags =
        c.command.starts_with("stop") ? std::vector<std::string>{"-t", "3"} : std::vector<std::string>{"-f"};
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 2, cmd.end() - 1), flags);
    EXPECT_EQ(r.m->status(kSession).state, c.state) << c.what;
    EXPECT_EQ(r.m->list().size(), c.state == "none" ? 0u : 1u) << c.what;
    std::string want = c.saved.empty() ? "{\n  \"saved\": {}\n}\n"
                                       : "{\n  \"saved\": {\n    \"" + kSession + "\": " + c.saved + "\n  }\n}\n";
    EXPECT_EQ(r.kept_file(), want) << c.what;
  }
}

TEST(Ending, OnApplesToolItsOwnCommands) {
  Rig r;
  r.m->find = [](const Context&) -> Result<Runtime> { return Runtime{"container", "/fake/container"}; };
  ASSERT_TRUE(r.up());
  auto run = r.docker.find("run");
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(std::vector<std::string>(run.end() - 3, run.end()), (std::vector<std::string>{"--cap-drop", "CAP_NET_RAW", kImage}));
  EXPECT_EQ(r.docker.find("ls"), (std::vector<std::string>{"/fake/container", "ls", "-a", "--format", "json"}));
  r.docker.clear();
  ASSERT_TRUE(r.m->remove(Context::background(), kSession));
  EXPECT_EQ(r.docker.calls, (std::vector<std::vector<std::string>>{{"/fake/container", "delete", "--force", kName}}));
}

TEST(Ending, Refusals) {
  Rig r;
  auto ctx = Context::background();
  EXPECT_TRUE(r.m->stop(ctx, "nobody").error().is(ErrNotFound));
  EXPECT_TRUE(r.m->set_keep("nobody", true).error().is(ErrNotFound));
  EXPECT_TRUE(r.m->set_keep("-bad", true).error().is(ErrBadId));
  EXPECT_TRUE(r.m->stop_as(ctx, std::string(82, 'a'), true).error().is(ErrBadId));
  r.docker.hold_probe = true;
  ASSERT_TRUE(r.m->start(ctx, kSession, false));
  auto s = r.m->remove(ctx, kSession);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sandbox: still starting");
  r.docker.release();
  ASSERT_TRUE(r.up());
  EXPECT_TRUE(r.docker.find("rm").empty());

  // A failing command leaves the box known and failed.
  r.docker.fails["rm"] = "Error response from daemon: cannot remove: no space left on device";
  ASSERT_FALSE(r.m->remove(ctx, kSession));
  auto st = r.m->status(kSession);
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.message, "The sandbox did not stop.");
  EXPECT_EQ(st.reason, "The computer's disk is full. Free some space, then try again.");
}

// Without a chosen runtime (a new choice, a restarted engine) a box is ended on the runtime
// that holds it, else on one looked up; with none, it stays known instead of being forgotten
// while its container may run.
TEST(Ending, WithoutAChosenRuntime) {
  auto ctx = Context::background();
  Rig r;
  ASSERT_TRUE(r.up());
  r.m->forget_runtime();
  r.m->find = [](const Context&) -> Result<Runtime> { return fail(ErrNoRuntime); };
  r.docker.clear();
  ASSERT_TRUE(r.m->remove(ctx, kSession));
  EXPECT_EQ(r.docker.verbs(), std::vector<std::string>{"rm " + kName});

  // A box that never found a runtime: looked up when ending.
  Rig l;
  l.m->find = [](const Context&) -> Result<Runtime> { return fail(ErrNoRuntime); };
  ASSERT_FALSE(l.up());
  l.m->find = [](const Context&) -> Result<Runtime> { return Runtime{"docker", kBin}; };
  ASSERT_TRUE(l.m->remove(ctx, kSession));
  EXPECT_EQ(l.docker.verbs(), std::vector<std::string>{"rm " + kName});
  EXPECT_EQ(l.m->status(kSession).state, "none");

  // None at all: a failure, and the box stays.
  Rig n;
  n.m->find = [](const Context&) -> Result<Runtime> { return fail(ErrEngineDown); };
  ASSERT_FALSE(n.up());
  auto s = n.m->remove(ctx, kSession);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrEngineDown));
  auto st = n.m->status(kSession);
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.message, "The sandbox did not stop.");
  EXPECT_EQ(n.m->list().size(), 1u);
}

// A keep list that does not parse is set aside, with a warning that names the copy, before the
// next write replaces it.
TEST(Ending, ABadKeepFileIsSetAsideAndReplaced) {
  Rig r;
  testing::LogFile log;
  r.m->log = log.logger();
  for (const std::string bad : {"{not json", R"({"saved":[]})"}) {
    SCOPED_TRACE(bad);
    testing::write_file(r.dir.path() / "sandboxes.json", bad);
    ManagerTest::forget_kept(*r.m);
    EXPECT_TRUE(ManagerTest::kept(*r.m).empty());
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(r.dir.path())) {
      if (e.path().filename().string().starts_with("sandboxes.json.damaged-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), bad);
    EXPECT_NE(log.text().find(aside[0].filename().string()), std::string::npos) << log.text();
    std::filesystem::remove(aside[0]);
  }
  ASSERT_TRUE(r.up());
  EXPECT_FALSE(r.m->status(kSession).keep);
  EXPECT_EQ(r.kept_file(), "{\n  \"saved\": {\n    \"" + kSession + "\": false\n  }\n}\n");
}

TEST(Reap, IdleBoxes) {
  auto ctx = Context::background();
  Rig r;
  const std::string busy = "busy-session-1", idle = "idle-session-1";
  for (const auto& s : {busy, idle}) ASSERT_TRUE(r.up(s)) << s;
  r.docker.clear();
  auto is_busy = [&](const std::string& s) { return s == busy; };
  r.m->reap(ctx, Clock::now() + 29min, is_busy);
  EXPECT_TRUE(r.docker.verbs().empty());
  r.m->reap(ctx, Clock::now() + 31min, is_busy);
  EXPECT_EQ(r.m->status(busy).state, "running");
  EXPECT_EQ(r.m->status(idle).state, "none");
  EXPECT_EQ(r.docker.verbs(), std::vector<std::string>{"rm " + name_for(idle)});
  // The busy one was marked used, so its 30 minutes start again.
  r.docker.clear();
  r.m->reap(ctx, Clock::now() + 29min, [](const std::string&) { return false; });
  EXPECT_TRUE(r.docker.verbs().empty());
}

TEST(Close, EndsEveryRunningBox) {
  auto ctx = Context::background();
  Rig r;
  ASSERT_TRUE(r.m->start(ctx, "kept-session", true));
  ASSERT_TRUE(r.up("kept-session"));
  ASSERT_TRUE(r.up("gone-session"));
  r.docker.fails["run"] = "exit status 1";
  ASSERT_FALSE(r.up("failed-session"));
  r.docker.clear();
  r.m->close(Context::background().with_timeout(30s));
  auto verbs = r.docker.verbs();
  std::sort(verbs.begin(), verbs.end());
  EXPECT_EQ(verbs, (std::vector<std::string>{"rm " + name_for("gone-session"), "stop " + name_for("kept-session")}));
  EXPECT_EQ(r.m->status("kept-session").state, "stopped");
  EXPECT_EQ(r.m->status("failed-session").state, "failed");
}

TEST(Clean, LeftoversOfThisBridge) {
  Rig r;
  testing::write_file(r.dir.path() / "sandboxes.json", R"({"saved":{"listed-off":false,"gone-one":false}})");
  r.docker.ps = row("tolvo-sbx-keptrun", "kept-run", true, r.mark(), true) +
                row("tolvo-sbx-keptstop", "kept-stop", true, r.mark()) +
                row("tolvo-sbx-gone", "gone-one", false, r.mark(), true) +
                row("tolvo-sbx-listedoff", "listed-off", true, r.mark(), true) +
                row("tolvo-sbx-theirs", "theirs", false, "ffffffffffff", true) +
                row("tolvo-sbx-badid", "-bad", true, r.mark(), true) +
                row("tolvo-sbx-unlabelled", "unlabelled", false, "", true);
  r.m->clean(Context::background());
  EXPECT_EQ(r.docker.verbs(), (std::vector<std::string>{"ps", "stop tolvo-sbx-keptrun", "rm tolvo-sbx-gone",
                                                        "rm tolvo-sbx-listedoff", "stop tolvo-sbx-badid"}));
  auto list = r.m->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session, "kept-run");
  EXPECT_EQ(list[0].state, "stopped");
  EXPECT_TRUE(list[0].keep);
  EXPECT_EQ(list[1].session, "kept-stop");
  EXPECT_EQ(r.kept_file(), "{\n  \"saved\": {}\n}\n");
  EXPECT_EQ(r.changes, 1);

  // A kept box found so starts its container again, under its listed name.
  r.docker.ps = row("tolvo-sbx-keptrun", "kept-run", true, r.mark());
  r.docker.clear();
  ASSERT_TRUE(r.up("kept-run"));
  auto verbs = r.docker.verbs();
  EXPECT_NE(std::find(verbs.begin(), verbs.end(), "start tolvo-sbx-keptrun"), verbs.end());
  EXPECT_TRUE(r.m->status("kept-run").keep);  // from its label: the keep list has no entry
}

TEST(Owns, Labels) {
  Manager m;
  testing::TempDir d{"sandbox-owns"};
  m.dir = d.path().string();
  EXPECT_TRUE(m.owns(confdir::mark(m.dir)));
  EXPECT_FALSE(m.owns("ffffffffffff"));
  EXPECT_FALSE(m.owns(""));  // not the default folder
  testing::ScopedEnv env;
  env.set("HOME", d.path().string());
  Manager def;
  def.dir = (d.path() / ".config" / "tolvo").string();
  EXPECT_TRUE(def.owns(""));
}

TEST(Status, CountersAgentAndList) {
  Rig r;
  EXPECT_EQ(r.m->status("nobody").state, "none");
  EXPECT_TRUE(r.m->list().empty());
  r.docker.hold_probe = true;
  auto gate = std::make_shared<Event>();
  r.m->find = [gate](const Context&) -> Result<Runtime> {
    gate->wait_for(10s);
    return Runtime{"docker", kBin};
  };
  ASSERT_TRUE(r.m->start(Context::background(), kSession, false));
  ManagerTest::image(*r.m, "downloading", 150, 100);
  auto st = r.m->status(kSession);
  EXPECT_EQ(st.state, "preparing");
  EXPECT_EQ(st.step, "downloading");
  EXPECT_EQ(st.progress, 1.0);
  ManagerTest::image(*r.m, "building", 1, 4);
  EXPECT_EQ(r.m->status(kSession).progress, 0.25);
  ManagerTest::image(*r.m, "missing", 1, 4);
  EXPECT_EQ(r.m->status(kSession).progress, 0.0);
  gate->fire();
  r.docker.release();
  ASSERT_TRUE(r.up());

  int before = r.changes;
  EXPECT_FALSE(r.m->status(kSession).agent);
  r.m->tool_used(kSession);
  r.m->tool_used(kSession);
  EXPECT_EQ(r.changes, before + 1);
  EXPECT_TRUE(r.m->status(kSession).agent);
  r.m->touch(kSession);
  EXPECT_EQ(r.changes, before + 1);
  EXPECT_FALSE(r.m->box("nobody").running);
}

TEST(RuntimeName, AMissIsHeldOff) {
  int looks = 0;
  Manager m;
  m.find = [&](const Context&) -> Result<Runtime> {
    ++looks;
    return fail(ErrNoRuntime);
  };
  EXPECT_EQ(m.runtime_name(Context::background()), "");
  EXPECT_EQ(m.runtime_name(Context::background()), "");
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(m.setup(Context::background()).runtime, "");
  EXPECT_EQ(looks, 1);
  m.forget_runtime();
  m.find = [&](const Context&) -> Result<Runtime> { return Runtime{"docker", kBin}; };
  EXPECT_EQ(m.runtime_name(Context::background()), "docker");
}

}  // namespace
}  // namespace tolvo::sandbox
