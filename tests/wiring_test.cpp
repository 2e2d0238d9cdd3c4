// The serve wiring as a whole: the real program starts only with every route group made and
// every hook it must set set, and the features behind the hooks it used to leave unset work
// through it: pinned desktop-app sessions past the recent list in the stream, the desktop
// app's state and sidebar on the companion's status, a role change behind the owner-setup
// gate that tells the owners at once, a direct thread in a desktop-app project, and the
// tunnel in the diagnostics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "tests/fakecloudflared/fake_cloudflared.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kOwner(64, 'a');
const std::string kSecret(64, '7');

json device(const std::string& id, const std::string& role, const std::string& token) {
  return {{"id", id},
          {"name", "Phone " + id},
          {"role", role},
          {"keyHash", crypto::sha256_hex(token)},
          {"created", "2026-01-01T00:00:00Z"}};
}

// A bridge whose user's home holds the daemon stand-in, with one owner phone.
struct Desk {
  TempDir home{"wiring-home"};
  TempDir data{"wiring-data"};
  std::unique_ptr<fakepelkd::FakePelkd> fake;
  std::unique_ptr<Bridge> b;

  explicit Desk(std::vector<std::string> env = {}, bool daemon = true) {
    write_file(data.path() / "devices.json", json::array({device("own1", "owner", kOwner)}).dump());
    if (daemon) fake = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home.path()});
    env.insert(env.begin(), "HOME=" + home.path().string());
    auto r = Bridge::start({.env = env, .dir = data.path()});
    EXPECT_TRUE(r) << r.error().message();
    if (r) b = std::move(*r);
  }
  net::Headers owner() const {
    net::Headers h;
    h.set("Authorization", "Bearer " + kOwner);
    h.set("X-Pelk-Mobile", "1");
    h.set("Content-Type", "application/json");
    return h;
  }
  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr,
                            net::Headers h = {}) const {
    auto r = b->call(method, path, body.is_null() ? "" : body.dump(), h.all().empty() ? owner() : h, 0, 30s);
    if (!r) return {0, json{{"call", r.error().message()}}};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
};

// The start-up check passes in both modes, so every group is made and every hook the wiring
// must set is set; the start-up check's table is in internal/httpapi/required_test.cpp.
TEST(Wiring, EveryGroupAndHookAtStart) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"serve", "--host", "--addr", "127.0.0.1:0"}}) {
    BridgeOptions opt{.args = args};
    if (!args.empty()) opt.args.back() = "127.0.0.1:" + std::to_string(free_port_pair());
    auto r = Bridge::start(opt);
    ASSERT_TRUE(r) << (args.empty() ? "serve" : "serve --host") << ": " << r.error().message();
    EXPECT_EQ((*r)->get("/healthz")->status, 200);
    EXPECT_EQ((*r)->err().find("hook is not set"), std::string::npos) << (*r)->err();
  }
}

// A pinned session that newer ones pushed out of the recent 50 is in the stream's snapshot,
// and one pinned while the stream is open arrives as an act line.
TEST(Wiring, PinnedSessionsBeyondTheRecentList) {
  Desk d;
  ASSERT_TRUE(d.b);
  json list = newest_sessions(60);
  list.push_back({{"id", "old-session-1"}, {"projectId", "proj-0002"}, {"updatedAt", "2025-01-01T00:00:00Z"}});
  list.push_back({{"id", "old-session-2"}, {"projectId", "proj-0002"}, {"updatedAt", "2025-01-02T00:00:00Z"}});
  d.fake->script(
      "projects:list",
      {{{"send",
         {{"type", "projects:list"},
          {"projects", {{{"id", "proj-0001"}, {"name", "Site"}}, {{"id", "proj-0002"}, {"name", "Old"}}}}}}}});
  d.fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", json::array()}}}}}, -1,
                 {{"status", "running"}});
  d.fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", list}}}}});

  ASSERT_EQ(d.call("POST", "/api/inbox", {{"id", "old-session-1"}, {"pin", true}}).first, 200);
  StreamClient c(d.b->port(), kOwner, "/api/stream");
  ASSERT_EQ(c.status(), 200);
  json hello = json::parse(c.line());
  json snap = json::parse(c.line(10s));
  ASSERT_EQ(snap["t"], "snapshot") << snap;
  auto find = [](const json& sessions, const std::string& id) {
    for (const auto& s : sessions) {
      if (s.value("id", "") == id) return s;
    }
    return json();
  };
  json old = find(snap["sessions"], "old-session-1");
  ASSERT_TRUE(old.is_object()) << snap["sessions"].size() << " sessions, none old-session-1";
  EXPECT_EQ(old["pinned"], true);
  EXPECT_EQ(old["projectName"], "Old");
  EXPECT_FALSE(find(snap["sessions"], "old-session-2").is_object());

  ASSERT_EQ(d.call("POST", "/api/inbox", {{"id", "old-session-2"}, {"pin", true}}).first, 200);
  // The recent list is read again within its 8 s.
  json act;
  ASSERT_TRUE(wait_until(
      [&] {
        std::string line = c.line(1s);
        if (line.empty()) return false;
        json j = json::parse(line, nullptr, false);
        if (j.value("t", "") == "act" && j["session"].value("id", "") == "old-session-2") act = j;
        return act.is_object();
      },
      20s));
  EXPECT_EQ(act["kind"], "session");
  EXPECT_EQ(act["session"]["pinned"], true);
  EXPECT_EQ(act["session"]["projectName"], "Old");
}

// The companion's status reads the desktop app's state and, while it is up, its sidebar side.
TEST(Wiring, CompanionStatusSeesTheDesktopApp) {
  Desk d;
  ASSERT_TRUE(d.b);
  d.fake->script("vrisk:minimapPosition:get", {{{"send", {{"type", "vrisk:minimapPosition"}, {"position", "right"}}}}});
  auto [st, s] = d.call("GET", "/companion/status", nullptr, d.b->local_headers());
  ASSERT_EQ(st, 200) << s;
  EXPECT_EQ(s["pelk"], "up") << s;
  EXPECT_EQ(s["sidebar"], "right") << s;
}

// A role change is refused while a desktop is watched through the owner-setup gate and goes
// through once the view is closed; the owners hear of a new owner at once, not at the next
// owner watch.
TEST(Wiring, RoleChangeBehindTheOwnerSetupGate) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  fs::path screen = testing::build_dir() / "tests" / "fakescreen" / "fakescreen";
  ASSERT_TRUE(fs::exists(screen)) << screen;
  TempDir frames{"wiring-screen"};
  Desk d({"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, "TOLVO_SCREEN_HELPER=" + screen.string(),
          "FAKESCREEN_DIR=" + frames.path().string()},
         false);
  ASSERT_TRUE(d.b);
  auto keeper = pair::Keeper::load(d.data.path(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto member = (*keeper)->device_store().add_device("Phone B", "member");
  ASSERT_TRUE(member) << member.error().message();
  const json role = {{"id", member->device.id}, {"role", "owner"}};
  write_file(frames.path() / "info",
             R"({"screen":true,"input":false,"displays":[{"id":"1","name":"Main","w":800,"h":600,"main":true}]})");
  ASSERT_EQ(d.call("POST", "/companion/screen", {{"on", true}}, d.b->local_headers()).first, 204);

  {
    StreamClient view(d.b->port(), "/api/screen/stream", channel_headers(kSecret, kOwner));
    ASSERT_EQ(view.status(), 200);
    auto [st, body] = d.call("POST", "/companion/phone/role", role, d.b->local_headers());
    EXPECT_EQ(st, 409) << body;
    EXPECT_EQ(body.value("error", ""), "screen_shared") << body;
  }
  int status = 0;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] { return (status = d.call("POST", "/companion/phone/role", role, d.b->local_headers()).first) != 409; }, 5s));
  EXPECT_EQ(status, 204);
  // The notice's log line, well before the owner watch's 5 s.
  auto told = [&] {
    for (const auto& line : str::split(d.b->out(), '\n')) {
      if (line.find("id=" + member->device.id) != std::string::npos && line.find("now an owner") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(told, 2s)) << d.b->out();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::slack(4s));
}

// A direct thread starts in a folder the desktop app lists as a project, and its models are
// read for that project.
TEST(Wiring, DirectThreadInADesktopAppProject) {
  TempDir bin{"wiring-bin"};
  TempDir project{"wiring-project"};
  TempDir sockets{"wiring-tmux"};
  fs::path scenario = bin.path() / "scenario.json";
  fs::path record = bin.path() / "record.jsonl";
  json models = {{"availableModels", json::array({{{"modelId", "m1"}, {"name", "Model One"}}})},
                 {"currentModelId", "m1"}};
  write_file(scenario, json{{"record", record.string()},
                            {"methods", {{"session/new", {{"result", {{"sessionId", "s1"}, {"models", models}}}}}}}}
                           .dump());
  write_script(bin.path() / "gemini", "exec " + ::tolvo::testing::fakeacp_binary().string() + " \"$@\"\n");
  write_script(bin.path() / "npm", "exit 1\n");
  if (fs::exists("/usr/bin/tmux")) fs::create_symlink("/usr/bin/tmux", bin.path() / "tmux");
  Desk d({"PATH=" + bin.path().string(), "TMUX_TMPDIR=" + sockets.path().string(), "SHELL=/bin/sh",
          "FAKEACP_SCENARIO=" + scenario.string(), "GEMINI_API_KEY=g"});
  ASSERT_TRUE(d.b);
  d.fake->script("projects:list",
                 {{{"send",
                    {{"type", "projects:list"},
                     {"projects", {{{"id", "proj-0001"}, {"name", "Site"}, {"path", project.path().string()}}}}}}}});
  auto [mst, m] = d.call("GET", "/api/acp/models?agent=gemini&projectId=proj-0001");
  EXPECT_EQ(mst, 200) << m;
  auto [st, body] =
      d.call("POST", "/api/sessions",
             {{"runtime", "acp"}, {"projectId", "proj-0001"}, {"goal", "hello desk"}, {"agent", "gemini"}});
  ASSERT_EQ(st, 200) << body;
  EXPECT_TRUE(body.value("id", "").starts_with("acp-")) << body;
  EXPECT_TRUE(wait_until([&] { return read_file(record).find("hello desk") != std::string::npos; }, 15s));
  EXPECT_NE(read_file(record).find(project.path().string()), std::string::npos) << read_file(record);
  d.b.reset();
  if (fs::exists(bin.path() / "tmux")) std::ignore = tmux_at(sockets.path(), {"kill-server"});
}

// The diagnostics say a tunnel runs while the quick tunnel is up.
TEST(Wiring, DiagnosticsSeeTheTunnel) {
  testing::FakeCloudflared cf;
  cf.plan("banner calm-sea-42.trycloudflare.com\nhold\n");
  Desk d({"PATH=" + cf.programs().path()}, false);
  ASSERT_TRUE(d.b);
  auto [st, diag] = d.call("GET", "/api/diagnostics");
  ASSERT_EQ(st, 200) << diag;
  EXPECT_EQ(diag["tunnel"], false);
  auto [on, ignored] = d.call("POST", "/local/tunnel", {{"quick", true}}, d.b->local_headers());
  ASSERT_EQ(on, 200) << ignored;
  EXPECT_TRUE(wait_until([&] { return d.call("GET", "/api/diagnostics").second.value("tunnel", false); }, 10s));
  ASSERT_EQ(d.call("POST", "/local/tunnel", {{"quick", false}}, d.b->local_headers()).first, 200);
  EXPECT_TRUE(wait_until([&] { return !d.call("GET", "/api/diagnostics").second.value("tunnel", true); }, 10s));
}

}  // namespace
}  // namespace tolvo::test
