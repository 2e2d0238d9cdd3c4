// The screens group's handlers on recorded calls: the sandbox routes over a stand-in sandbox
// manager with one running box on the stand-in helper, the reaper's busy test, the owner-setup
// gate, the transfer slots, and the small parsers.
#include "internal/httpapi/screens/screens.hpp"

#include <gtest/gtest.h>

#include "internal/daemon/daemon.hpp"

#include "internal/httpapi/testing.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tolvo::testing::wait_until;

const std::string kSecret(64, '7');
const std::string kBox = "sess-0001";

// One running box whose desktop runs the stand-in helper; every other session has none.
class FakeSandboxes : public sandbox::Boxes {
 public:
  FakeSandboxes() {
    screen::Desktop::Config c;
    c.name = "sandbox";
    c.start = screen::command([this](const std::string&) {
      return std::vector<std::string>{(::tolvo::testing::build_dir() / "tests" / "fakescreen" / "fakescreen").string(),
                                      dir.path().string()};
    });
    desk = screen::Desktop::make(std::move(c));
  }
  ~FakeSandboxes() override { desk->close(); }

  sandbox::Status status(const std::string& s) override {
    sandbox::Status st;
    if (s == kBox) {
      st.state = "running";
      st.keep = keep;
      st.progress = 0;
    }
    return st;
  }
  Status start(const Context&, const std::string& s, bool k) override { return note("start " + s + " " + str(k)); }
  Status stop_as(const Context&, const std::string& s, bool save) override {
    return s == kBox ? note("stop_as " + str(save)) : Status(fail(sandbox::ErrNotFound));
  }
  Status end(const Context&, const std::string& s, bool remove) override {
    if (s == "sess-busy") return fail("sandbox: still starting");
    return s == kBox ? note("end " + str(remove)) : Status(fail(sandbox::ErrNotFound));
  }
  Status set_keep(const std::string& s, bool k) override {
    if (s != kBox) return fail(sandbox::ErrNotFound);
    keep = k;
    return note("keep " + str(k));
  }
  sandbox::BoxView box(const std::string& s) override {
    if (s == kBox) return {true, desk};
    return {};
  }
  void touch(const std::string& s) override { std::ignore = note("touch " + s); }
  void reap(const Context&, std::chrono::system_clock::time_point, const std::function<bool(const std::string&)>&) override {}
  Result<std::string> put(const Context&, const std::string&, const std::string& name, const std::string& data) override {
    if (name == "fail.txt") return fail(std::string(300, 'e') + "\nmore");
    std::ignore = note("put " + name + " " + data);
    return "/home/agent/Uploads/" + name;
  }
  Result<std::vector<sandbox::File>> files(const Context&, const std::string&) override { return listed; }
  Result<std::string> get(const Context&, const std::string&, const std::string& path) override {
    if (path != "/home/agent/a b.txt") return fail("sandbox: only files in the home folder");
    return std::string("bytes");
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  ::tolvo::testing::TempDir dir{"screens-fakebox"};
  std::shared_ptr<screen::Desktop> desk;
  std::vector<sandbox::File> listed;
  bool keep = false;

 private:
  static std::string str(bool b) { return b ? "true" : "false"; }
  Status note(std::string c) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(c));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls_;
};

struct Rig {
  testing::Bridge bridge;
  std::shared_ptr<FakeSandboxes> boxes = std::make_shared<FakeSandboxes>();
  std::shared_ptr<transfer::Slots> slots = std::make_shared<transfer::Slots>();
  std::string owner, member;
  bool setup_code = false;
  Result<json> lookup = json{{"id", kBox}};
  std::shared_ptr<Screens> g;

  Rig() {
    bridge.server->channel_secret = kSecret;
    owner = bridge.server->keeper->device_store().add_device("Owner phone", "owner")->token;
    member = bridge.server->keeper->device_store().add_device("Member phone", "member")->token;
    Screens::Deps d;
    d.guards = bridge.server.get();
    d.sandboxes = boxes;
    d.slots = slots;
    d.watch_gated = [this](const std::function<Status()>& start) {
      Screens::Gated out;
      out.release = [] {};
      if (setup_code) {
        out.refused = true;
        return out;
      }
      if (auto st = start(); !st) out.err = st.error();
      return out;
    };
    d.lookup_session = [this](const Context&, const std::string&) { return lookup; };
    g = std::make_shared<Screens>(std::move(d));
  }
  struct Got {
    int status;
    json body;
    std::string raw;
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  Got call(void (Screens::*h)(net::ResponseWriter&, net::Request&), const std::string& method,
           const std::string& target, const std::string& body = "", bool channel = true,
           const std::string& session = kBox) {
    auto r = net::make_request(method, target, body);
    r.headers.set("X-Pelk-Mobile", "1");
    r.headers.set("Authorization", "Bearer " + owner);
    if (channel) {
      r.headers.set("X-Pelk-Channel", kSecret);
      r.headers.set("X-Pelk-Channel-Key", crypto::sha256_hex(owner));
    }
    r.path_values["id"] = session;
    net::Recorder w;
    ((*g).*h)(w, r);
    return {w.code(), json::parse(w.body, nullptr, false), w.body};
  }
};

TEST(SandboxRoutes, GateIdsChannelAndRunning) {
  Rig rig;
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"sess-01", false}, {std::string(81, 'a'), false}, {"sess_0001", false}, {"sess.0001", false},
           {"sess-000\xc3\xa9", false}, {std::string(8, 'a'), true}, {std::string(80, 'Z'), true}}) {
    auto got = rig.call(&Screens::sandbox_get, "GET", "/", "", true, id);
    EXPECT_EQ(got.status, ok ? 200 : 400) << id;
    if (!ok) {
      EXPECT_EQ(got.body.value("message", ""), "bad session id");
    }
  }
  EXPECT_EQ(rig.call(&Screens::sandbox_get, "GET", "/", "", true, "sess-none").body,
            (json{{"state", "none"}, {"keep", false}, {"watching", json::array()}, {"agent", false}}));
  // The channel is asked before whether the box runs.
  EXPECT_EQ(rig.call(&Screens::sandbox_stream, "GET", "/", "", false, "sess-none").error(), "channel_required");
  EXPECT_EQ(rig.call(&Screens::sandbox_stream, "GET", "/", "", true, "sess-none").error(), "not_running");
  EXPECT_EQ(rig.call(&Screens::sandbox_file_list, "GET", "/", "", false).body.value("message", ""),
            "Files go to the sandbox only over the end-to-end link.");
  EXPECT_EQ(rig.call(&Screens::sandbox_upload, "POST", "/", "{}", true, "sess-none").error(), "not_running");
  // Claiming needs a viewer; the gate touched the box on each call.
  EXPECT_EQ(rig.call(&Screens::sandbox_claim, "POST", "/", R"({"on":true})").error(), "not_watching");
  auto calls = rig.boxes->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "touch " + kBox), calls.end());
}

TEST(SandboxRoutes, Actions) {
  Rig rig;
  struct Case {
    std::string body, session;
    int status;
    std::string want;  // error code, or the call the manager saw
  };
  std::vector<Case> cases = {
      {R"({"action":"start","keep":true})", kBox, 200, "start " + kBox + " true"},
      {R"({"action":"stop","save":true})", kBox, 200, "stop_as true"},
      {R"({"action":"stop","save":false})", kBox, 200, "stop_as false"},
      {R"({"action":"stop"})", kBox, 200, "end false"},
      {R"({"action":"remove"})", kBox, 200, "end true"},
      {R"({"action":"keep","keep":true})", kBox, 200, "keep true"},
      {R"({"action":"keep","keep":true})", "sess-none", 404, "not_found"},
      {R"({"action":"remove"})", "sess-none", 404, "not_found"},
      {R"({"action":"stop"})", "sess-busy", 409, "sandbox"},
      {R"({"action":"pause"})", kBox, 400, "bad_request"},
      {R"({"action":"stop","x":1})", kBox, 400, "bad_request"},
      {R"({"action":"stop","keep":"yes"})", kBox, 400, "bad_request"},
      {std::string(1025, ' '), kBox, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    size_t before = rig.boxes->calls().size();
    auto got = rig.call(&Screens::sandbox_post, "POST", "/", c.body, true, c.session);
    EXPECT_EQ(got.status, c.status) << c.body;
    if (c.status == 200) {
      auto calls = rig.boxes->calls();
      ASSERT_GT(calls.size(), before) << c.body;
      EXPECT_EQ(calls.back(), c.want);
      EXPECT_EQ(got.body["state"], "running");
    } else {
      EXPECT_EQ(got.error(), c.want) << c.body;
    }
  }
  EXPECT_EQ(rig.call(&Screens::sandbox_post, "POST", "/", R"({"action":"pause"})").body.value("message", ""),
            "action is start, stop, keep or remove");
  // A start needs its thread confirmed: one the lookup does not know, or a lookup that cannot
  // ask, starts nothing.
  struct Refused {
    Result<json> lookup;
    int status;
    std::string error, message;
  };
  const Refused refused[] = {
      {json(nullptr), 404, "not_found", "session not found"},
      {fail("daemon: unreachable"), 503, "unavailable",
       "The sandbox was not started because this session could not be looked up."},
      {fail(daemon::failure({"pelk_quit", "Pelk is not running.", false, ""})), 503, "pelk_quit",
       "The sandbox was not started because this session could not be looked up. Pelk is not running."},
  };
  for (const auto& c : refused) {
    rig.lookup = c.lookup;
    size_t before = rig.boxes->calls().size();
    auto got = rig.call(&Screens::sandbox_post, "POST", "/", R"({"action":"start"})");
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(got.body.value("message", ""), c.message);
    EXPECT_EQ(rig.boxes->calls().size(), before) << "nothing is started";
  }
}

TEST(SandboxRoutes, FilesAndSlots) {
  Rig rig;
  EXPECT_EQ(rig.call(&Screens::sandbox_file_list, "GET", "/").raw, "{\"files\":[]}\n");
  rig.boxes->listed = {{"/home/agent/a.txt", "a.txt", 3, "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(rig.call(&Screens::sandbox_file_list, "GET", "/").raw,
            R"({"files":[{"path":"/home/agent/a.txt","name":"a.txt","size":3,"modified":"2026-01-01T00:00:00Z"}]})"
            "\n");
  json up = {{"name", "../.notes.txt"}, {"data", crypto::base64_encode("hi")}, {"dir", "/ignored"}};
  EXPECT_EQ(rig.call(&Screens::sandbox_upload, "POST", "/", up.dump()).body,
            (json{{"ok", true}, {"path", "/home/agent/Uploads/notes.txt"}}));
  EXPECT_EQ(rig.call(&Screens::sandbox_upload, "POST", "/", json{{"name", "fail.txt"}}.dump()).error(), "files");
  EXPECT_EQ(rig.call(&Screens::sandbox_upload, "POST", "/", R"({"data":"***"})").error(), "too_large");
  auto got = rig.call(&Screens::sandbox_file, "GET", "/?path=%2Fhome%2Fagent%2Fa%20b.txt");
  EXPECT_EQ(got.body, (json{{"data", crypto::base64_encode("bytes")}, {"name", "a b.txt"}, {"size", 5}}));
  EXPECT_EQ(rig.call(&Screens::sandbox_file, "GET", "/?path=/etc/passwd").error(), "not_found");
  // Two transfers at once hold both slots; a third is refused at once, and passes after.
  auto a = rig.slots->take(), b = rig.slots->take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(rig.call(&Screens::sandbox_file, "GET", "/?path=%2Fhome%2Fagent%2Fa%20b.txt").status, 429);
  EXPECT_EQ(rig.call(&Screens::sandbox_upload, "POST", "/", up.dump()).error(), "busy");
  a.reset();
  EXPECT_EQ(rig.call(&Screens::sandbox_file, "GET", "/?path=%2Fhome%2Fagent%2Fa%20b.txt").status, 200);
  EXPECT_EQ(rig.slots->free(), 1);
}

TEST(SandboxRoutes, AStreamWhileASetupCodeShowsAndTheClampedStart) {
  Rig rig;
  rig.setup_code = true;
  EXPECT_EQ(rig.call(&Screens::sandbox_stream, "GET", "/?fps=500").status, 423);
  EXPECT_TRUE(rig.boxes->desk->state().watching.empty());
  rig.setup_code = false;
  // Eight viewers fill the desktop; the ninth call is refused before any byte of a stream.
  std::vector<std::shared_ptr<screen::Viewer>> eight;
  for (int i = 0; i < 8; ++i) {
    auto v = rig.boxes->desk->watch(Context::background(), "dev" + std::to_string(i), "Phone", "", {});
    ASSERT_TRUE(v) << v.error().message();
    eight.push_back(*v);
  }
  auto ninth = rig.call(&Screens::sandbox_stream, "GET", "/");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body.value("message", ""), "Too many viewers are watching.");
  for (auto& v : eight) v->close();
  std::string display(65, 'd');
  auto r = net::make_request("GET", "/");
  net::Recorder w;
  pair::Identity who;
  who.id = "dev";
  who.name = "Phone";
  who.role = "owner";
  rig.g->stream_desktop(w, r, *rig.boxes->desk, who, display);
  EXPECT_EQ(w.code(), 400);
  EXPECT_TRUE(rig.boxes->desk->state().watching.empty());
}

TEST(Reaper, BusyTest) {
  testing::Bridge bridge;
  int asked = 0;
  Result<std::vector<std::string>> running = std::vector<std::string>{"sess-0002"};
  Screens::Deps d;
  d.running = [&](const Context&) {
    ++asked;
    return running;
  };
  d.acp_working = [](const std::string& id) { return id == "acp-working"; };
  Screens g(std::move(d));
  auto busy = g.session_working(Context::background());
  EXPECT_TRUE(busy("acp-working"));  // a working direct thread, never in the app's list
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(busy("sess-0002"));
  EXPECT_FALSE(busy("sess-0003"));
  EXPECT_FALSE(busy("acp-idle"));
  EXPECT_EQ(asked, 1);  // once per pass
  running = std::vector<std::string>{};
  EXPECT_FALSE(g.session_working(Context::background())("sess-0002"));
  running = fail("daemon: unreachable");
  EXPECT_TRUE(g.session_working(Context::background())("sess-0003"));
}

TEST(ScreenParsers, QueryIntOrderedAndClip) {
  for (const auto& [raw, lo, hi, want] : std::vector<std::tuple<std::string, int, int, int>>{
           {"0", 1, 60, 0}, {"abc", 1, 60, 0}, {"", 1, 60, 0}, {"500", 1, 60, 60}, {"-3", 1, 60, 1},
           {"+7", 1, 60, 7}, {"50", 200, 20000, 200}, {"10000", 320, 7680, 7680}, {"99999999999999999999", 1, 60, 60},
           {"1.5", 1, 60, 0}}) {
    EXPECT_EQ(query_int(raw, lo, hi), want) << raw;
  }
  for (const auto& [type, want] : std::vector<std::pair<std::string, bool>>{
           {"application/x-ndjson; control=ordered", true}, {"application/x-ndjson;Control= ORDERED ", true},
           {"application/x-ndjson; control=\"ordered\"", true}, {"application/x-ndjson", false},
           {"application/x-ndjson; control", false}, {"", false}, {"control=ordered", false}}) {
    auto r = net::make_request("POST", "/");
    r.headers.set("Content-Type", type);
    EXPECT_EQ(ordered_request(r), want) << type;
  }
  std::string text = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b') + "\nc";
  std::string clipped = clip_err(text);
  EXPECT_EQ(clipped, std::string(199, 'a') + "\xEF\xBF\xBD…");
  EXPECT_EQ(clip_err("one\ntwo\tthree"), "one two three");
}

TEST(ScreenParsers, Batches) {
  int64_t seq = 0;
  auto b = decode_batch(R"({"seq":4,"claim":true,"events":[{"t":"press","k":"a","mods":["cmd"]}]} trailing)", &seq);
  ASSERT_TRUE(b);
  EXPECT_EQ(seq, 4);
  EXPECT_TRUE(b->claim);
  EXPECT_EQ(b->events.at(0).mods, std::vector<std::string>{"cmd"});
  seq = 0;
  EXPECT_FALSE(decode_batch(R"({"seq":9,"events":[{"t":"move","q":1}]})", &seq));
  EXPECT_EQ(seq, 9);  // the answer still carries it
  EXPECT_FALSE(decode_batch(R"({"events":[{"t":"click","n":1.5}]})"));
  EXPECT_FALSE(decode_batch(R"({"claim":"yes"})"));
  EXPECT_FALSE(decode_batch(R"([1])"));
  for (const auto& [text, ordered, want] : std::vector<std::tuple<std::string, bool, bool>>{
           {R"({"release":true})", true, true}, {R"({"release":true,"claim":true})", true, false},
           {R"({"claim":true})", true, true}, {R"({})", true, false}, {R"({"release":true})", false, false},
           {R"({"claim":true})", false, false}, {R"({"events":[{"t":"move"}]})", false, true}}) {
    EXPECT_EQ(line_passes(*decode_batch(text), ordered), want) << text << ordered;
  }
}

}  // namespace
}  // namespace tolvo::httpapi
