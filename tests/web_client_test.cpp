// The browser client at "/" in headless Chromium against a running bridge: signing in by key
// and what each refusal shows, a thread's road with the fake agent (start, live row,
// transcript, question, a stale answer, a message while busy, interrupt, end), bridge text
// shown as text, the terminal's screen model and a live tmux terminal drawn in colour, and
// the accessibility checker on each view at a phone's and a desktop's size.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"
#include "tests/browser.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kHostile = "<img src=x onerror=alert(1)>";
const std::string kBreakout = "</pre><script>window.ran=1</script>";
// The loopback secret the relay's join channel carries, so that a phone can join by an invite.
const std::string kChannelSecret(64, '5');

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A real component the test needs: without it the test skips, and under CI=true it fails.
#define NEED(found, why)                \
  do {                                  \
    if (!(found)) {                     \
      if (in_ci()) FAIL() << (why);     \
      GTEST_SKIP() << (why);            \
    }                                   \
  } while (0)

json update(json u) {
  return {{"notify", {{"method", "session/update"}, {"params", {{"sessionId", "fake-session-1"}, {"update", u}}}}}};
}

// Each turn: two chunks, a tool call whose output holds markup and escapes, a question of two
// options, then a long stretch of work.
json road_scenario() {
  json ask = {{"request",
               {{"method", "session/request_permission"},
                {"params",
                 {{"sessionId", "fake-session-1"},
                  {"toolCall", {{"toolCallId", "t2"}, {"title", "Run the tests"}, {"kind", "execute"}, {"status", "pending"}}},
                  {"options", json::parse(R"([{"optionId":"allow","name":"Allow","kind":"allow_once"},
                                             {"optionId":"deny","name":"Deny","kind":"reject_once"}])")}}}}}};
  json output = json::array({{{"type", "content"},
                              {"content", {{"type", "text"}, {"text", kBreakout + kHostile + "\x1b[31mred\x1b[0m"}}}}});
  json steps = {
      update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "First chunk, "}}}}),
      update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "then " + kHostile}}}}),
      update({{"sessionUpdate", "tool_call"},
              {"toolCallId", "t1"},
              {"title", "Show the page"},
              {"kind", "execute"},
              {"status", "in_progress"},
              {"rawInput", {{"command", "cat page.html"}}}}),
      update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}, {"content", output}}),
      ask,
      {{"wait_reply", true}},
      {{"sleep_ms", 20000}},  // ended by the test long before
  };
  return {{"methods", {{"session/prompt", {{"do", steps}, {"result", {{"stopReason", "end_turn"}}}}}}}};
}

// A bridge with the fake agent as gemini, tmux on a socket folder of the test's own, a member
// device that joined by the command line's invite, and browsers.
class WebClient : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED(proc::look_path("chromium"), "chromium is not installed (scripts/deps installs it)");
    NEED(fs::exists("/usr/bin/tmux"), "tmux is not installed (scripts/deps installs it)");
    NEED(TOLVO_TEST_HOOKS, "built without test hooks: the member joins through the join channel's test secret");
    fs::create_directories(bin_);
    write_script(bin_ / "gemini", "exec " + ::tolvo::testing::fakeacp_binary().string() + " \"$@\"\n");
    write_script(bin_ / "npm", "exit 1\n");  // adapter installs never reach the network
    fs::create_symlink("/usr/bin/tmux", bin_ / "tmux");
    write_file(scenario_file_, road_scenario().dump());
    start();
    auto member = join_by_invite(*b_, kChannelSecret, "Member", 'm');
    ASSERT_TRUE(member) << member.error().message();
    member_ = *member;
  }
  void TearDown() override {
    pages_.clear();
    b_.reset();
    if (fs::exists(bin_ / "tmux")) std::ignore = tmux({"kill-server"});
  }

  void start(int port = 0) {
    BridgeOptions opt{.env = {"PATH=" + bin_.string() + ":/usr/bin:/bin", "TMUX_TMPDIR=" + sockets_.path().string(),
                              "SHELL=/bin/sh", "FAKEACP_SCENARIO=" + scenario_file_.string(), "GEMINI_API_KEY=g",
                              "TOLVO_TEST_CHANNEL_SECRET=" + kChannelSecret},
                      .dir = data_.path()};
    if (port) opt.args = {"serve", "--addr", "127.0.0.1:" + std::to_string(port)};
    auto b = Bridge::start(opt);
    ASSERT_TRUE(b) << b.error().message();
    b_ = std::move(*b);
    owner_key_ = std::string(str::trim(read_file(b_->dir() / "key")));
  }

  Browser& page(const std::vector<std::string>& switches = {}) {
    profiles_.emplace_back(std::make_unique<TempDir>("tolvo-chromium"));
    auto p = Browser::start(profiles_.back()->path(), switches);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) std::abort();
    pages_.push_back(std::move(*p));
    return *pages_.back();
  }

  // Opens "/" with a key in the fragment and waits for the list.
  void sign_in(Browser& p, const std::string& key) {
    ASSERT_TRUE(p.open(b_->url("/#key=" + key)));
    ASSERT_TRUE(p.until("!document.getElementById('panes').hidden")) << text(p, "signin-msg").dump();
  }

  net::Headers owner() const {
    net::Headers h = bearer_headers(owner_key_);
    h.set("Content-Type", "application/json");
    return h;
  }
  json api(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = b_->call(method, path, body.is_null() ? "" : body.dump(), owner(), 0, 30s);
    EXPECT_TRUE(r) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string project(const std::string& name) {
    fs::create_directories(b_->home() / name);
    return api("POST", "/api/acp/projects", {{"path", "~/" + name}}).value("/project/id"_json_pointer, std::string());
  }
  Result<std::string> tmux(const std::vector<std::string>& args) const { return tmux_at(sockets_.path(), args); }

  static json text(Browser& p, const std::string& id) {
    return p.eval("document.getElementById('" + id + "').textContent");
  }

  // The shown buttons, links, fold targets, fields and labels smaller than 44 × 44 px, each as
  // "tag#id.class "text" width×height". A field's caption counts by its field, and a check box
  // by its label: the pair is one target.
  static json small_targets(Browser& p) {
    return p.eval(R"((() => {
      const shown = e => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
      const big = e => { const r = e.getBoundingClientRect(); return r.width >= 43.99 && r.height >= 43.99; };
      const small = e => {
        if (big(e)) return false;
        if (e.tagName === 'LABEL') return !(e.control && shown(e.control) && big(e.control));
        return !(e.labels && [...e.labels].some(l => shown(l) && big(l)));
      };
      return [...document.querySelectorAll('button, a, summary, input, label')].filter(e => shown(e) && small(e))
        .map(e => {
          const r = e.getBoundingClientRect();
          const cls = typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\s+/).join('.') : '';
          return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + cls + ' ' + JSON.stringify(e.textContent.trim().slice(0, 30)) +
                 ' ' + Math.round(r.width) + 'x' + Math.round(r.height);
        });
    })())");
  }

  // Screenshots at a phone's and a desktop's size, and no serious or critical finding of the
  // accessibility checker at either; at the phone's size every target is 44 px.
  // prepare runs after each change of size; dark also checks the dark appearance.
  void check_view(Browser& p, const std::string& view, const std::string& prepare = "", bool dark = false) {
    static const std::string axe = [] {
      auto f = tolvo::testing::source_dir() / "tests/web/node_modules/axe-core/axe.min.js";
      return fs::exists(f) ? read_file(f) : std::string();
    }();
    const fs::path out = tolvo::testing::build_dir() / "test-output" / "web_client";
    struct Look {
      int w, h;
      bool dark;
    };
    std::vector<Look> looks{{390, 844, false}, {1280, 800, false}};
    if (dark) looks.insert(looks.end(), {{390, 844, true}, {1280, 800, true}});
    for (auto [w, h, in_dark] : looks) {
      ASSERT_TRUE(p.viewport(w, h));
      json scheme = {{"name", "prefers-color-scheme"}, {"value", in_dark ? "dark" : "light"}};
      ASSERT_TRUE(p.send("Emulation.setEmulatedMedia", {{"features", json::array({scheme})}}));
      if (!prepare.empty()) p.eval(prepare);
      p.await("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
      const std::string size = std::to_string(w) + "x" + std::to_string(h) + (in_dark ? "-dark" : "");
      EXPECT_TRUE(p.screenshot(out / (view + "-" + size + ".png")));
      if (w < 700 && !in_dark) {
        EXPECT_EQ(small_targets(p), json::array()) << view << " at " << size;
      }
      if (axe.empty()) {
        if (in_ci()) ADD_FAILURE() << "axe-core is not installed (scripts/deps runs npm ci in tests/web)";
        continue;
      }
      if (p.eval("typeof axe") != "object") p.eval(axe);
      auto found = p.await(
          "axe.run(document, {resultTypes: ['violations']}).then(r => r.violations"
          ".filter(v => v.impact === 'serious' || v.impact === 'critical')"
          ".map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).join(', ')))");
      EXPECT_EQ(found, json::array()) << view << " at " << size;
    }
    ASSERT_TRUE(p.viewport(1280, 800));
  }

  // One key press, as the keyboard sends it.
  static void press(Browser& p, const std::string& key, int modifiers = 0) {
    static const std::map<std::string, std::pair<std::string, int>> named = {
        {"Tab", {"", 9}},     {"Enter", {"\r", 13}}, {"Escape", {"", 27}},  {"Backspace", {"", 8}},
        {"ArrowUp", {"", 38}}, {"Home", {"", 36}},    {"End", {"", 35}},     {"PageUp", {"", 33}},
        {"Delete", {"", 46}}};
    json down = {{"type", "keyDown"}, {"key", key}, {"modifiers", modifiers}};
    if (auto it = named.find(key); it != named.end()) {
      down["code"] = key;
      down["windowsVirtualKeyCode"] = it->second.second;
      if (!it->second.first.empty() && !(modifiers & 2)) down["text"] = it->second.first;
    } else {
      down["text"] = key;
    }
    ASSERT_TRUE(p.send("Input.dispatchKeyEvent", down));
    json up = down;
    up["type"] = "keyUp";
    up.erase("text");
    ASSERT_TRUE(p.send("Input.dispatchKeyEvent", up));
  }

  static void no_script_ran(Browser& p) {
    std::this_thread::sleep_for(300ms);
    p.eval("1");  // reads the events that came meanwhile
    EXPECT_TRUE(p.dialogs().empty()) << p.dialogs().front();
    EXPECT_EQ(p.eval("window.ran === undefined"), true);
    EXPECT_TRUE(p.errors().empty()) << p.errors().front();
  }

  std::string requests_log() const {
    return fs::exists(b_->dir() / "requests.log") ? read_file(b_->dir() / "requests.log") : "";
  }

  TempDir tmp_{"web-client-test"};
  TempDir data_{"web-client-data"};
  TempDir sockets_{"web-client-tmux"};
  fs::path bin_ = tmp_.path() / "bin";
  fs::path scenario_file_ = tmp_.path() / "scenario.json";
  std::unique_ptr<Bridge> b_;
  std::string owner_key_, member_;
  std::vector<std::unique_ptr<TempDir>> profiles_;
  std::vector<std::unique_ptr<Browser>> pages_;
};

TEST_F(WebClient, FilesAreServed) {
  struct File {
    std::string path, type;
  };
  for (const File& f : {File{"/", "text/html; charset=utf-8"}, File{"/app.js", "text/javascript; charset=utf-8"},
                        File{"/ansi.js", "text/javascript; charset=utf-8"}, File{"/app.css", "text/css; charset=utf-8"},
                        File{"/icon-180.png", "image/png"}, File{"/icon-512.png", "image/png"},
                        File{"/manifest.webmanifest", "application/manifest+json"}}) {
    auto r = b_->get(f.path);
    ASSERT_TRUE(r) << f.path;
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->headers.value("Content-Type"), f.type) << f.path;
    EXPECT_EQ(r->headers.value("X-Content-Type-Options"), "nosniff") << f.path;
    EXPECT_EQ(r->headers.value("Cache-Control"), "no-cache") << f.path;
    net::Headers again;
    again.set("If-None-Match", r->headers.value("ETag"));
    auto same = b_->get(f.path, again);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304) << f.path;
  }
  EXPECT_EQ(b_->get("/index.htm")->status, 404);
  EXPECT_EQ(b_->get("/setup.html")->status, 404);
  auto index = b_->get("/");
  EXPECT_NE(index->body.find("content=\"default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                             "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'\""),
            std::string::npos);
  // Nothing but this origin: no inline script or style, no other address.
  EXPECT_EQ(index->body.find("<script>"), std::string::npos);
  EXPECT_EQ(index->body.find("<style"), std::string::npos);
  EXPECT_EQ(index->body.find("style=\""), std::string::npos);
  EXPECT_EQ(index->body.find("http"), index->body.find("http-equiv"));
  auto manifest = json::parse(b_->get("/manifest.webmanifest")->body);
  EXPECT_EQ(manifest["name"], "Tolvo");
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["icons"].size(), 2u);
  // No markup from text, no evaluated code, in the client's own scripts.
  for (const char* js : {"/app.js", "/ansi.js"}) {
    const std::string body = b_->get(js)->body;
    for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "eval(", "new Function", "document.write"}) {
      EXPECT_EQ(body.find(banned), std::string::npos) << js << " uses " << banned;
    }
  }
  // From the tunnel door too, where the API is refused.
  auto outside = b_->call("GET", "/", {}, {}, b_->port() + 1);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 200);
}

TEST_F(WebClient, SignIn) {
  Browser& p = page();
  auto shown = [&](const std::string& want) {
    return p.until("document.getElementById('signin-msg').textContent === " + quoted(want));
  };

  // With nothing saved: the form, and the accessibility of the sign-in view.
  ASSERT_TRUE(p.open(b_->url("/")));
  ASSERT_TRUE(p.until("!document.getElementById('signin').hidden"));
  EXPECT_EQ(p.eval("document.getElementById('approve-box').hidden"), true) << "no approval asked on loopback";
  check_view(p, "signin");

  // The pairing key in the fragment: it leaves the address first, and the browser is "This Mac".
  sign_in(p, owner_key_);
  EXPECT_EQ(p.eval("location.href"), b_->url("/"));
  EXPECT_EQ(p.eval("sessionStorage.getItem('tolvo-key')"), owner_key_);
  EXPECT_EQ(p.eval("localStorage.getItem('tolvo-key')"), nullptr) << "remembered only when asked";
  EXPECT_TRUE(p.until("document.getElementById('who').textContent === 'Signed in as This Mac · owner'"))
      << text(p, "who").dump();
  EXPECT_TRUE(p.until("document.getElementById('machine').textContent !== 'Tolvo'"));
  auto cookies = p.send("Network.getCookies", {{"urls", {b_->url("/")}}});
  ASSERT_TRUE(cookies);
  ASSERT_EQ((*cookies)["cookies"].size(), 1u) << cookies->dump();
  const json& c = (*cookies)["cookies"][0];
  EXPECT_EQ(c["name"], "pelk_mobile");
  EXPECT_EQ(c["httpOnly"], true);
  EXPECT_EQ(c["sameSite"], "Lax");
  EXPECT_EQ(c["secure"], false);
  EXPECT_EQ(c["session"], true);
  EXPECT_EQ(requests_log().find(owner_key_), std::string::npos);
  EXPECT_EQ(b_->out().find(owner_key_), std::string::npos);
  EXPECT_EQ(b_->err().find(owner_key_), std::string::npos);
  EXPECT_NE(requests_log().find("POST /api/pair 204"), std::string::npos) << requests_log();
  check_view(p, "list-empty");

  // A restart forgets every session: the client pairs again quietly and reads a new snapshot.
  p.eval("const li = document.createElement('li'); li.id = 'stale'; document.getElementById('threads').appendChild(li)");
  const int port = b_->port();
  b_->signal(SIGTERM);
  ASSERT_TRUE(b_->wait_exit(30s));
  b_.reset();
  start(port);
  ASSERT_TRUE(p.until("!document.getElementById('stale')", 40s)) << "a snapshot after the restart";
  EXPECT_EQ(p.eval("document.getElementById('signin').hidden"), true);
  EXPECT_NE(requests_log().find("POST /api/pair 204"), std::string::npos);

  // Forget: both stores cleared, and the words say the session itself lasts.
  p.eval("document.getElementById('forget').click()");
  ASSERT_TRUE(p.until("!document.getElementById('signin').hidden"));
  EXPECT_EQ(p.eval("sessionStorage.getItem('tolvo-key') === null && localStorage.getItem('tolvo-key') === null"), true);
  EXPECT_NE(text(p, "forgot").get<std::string>().find("no call ends it"), std::string::npos);

  // A member's key, pasted and remembered.
  p.eval("document.getElementById('key').value = ' " + member_ + " '; document.getElementById('remember').checked = true;"
         "document.getElementById('signin-go').click()");
  ASSERT_TRUE(p.until("document.getElementById('who').textContent === 'Signed in as Member · member'"))
      << text(p, "who").dump() << text(p, "signin-msg").dump();
  EXPECT_EQ(p.eval("localStorage.getItem('tolvo-key')"), member_);
  EXPECT_EQ(p.eval("document.getElementById('key').value"), "");

  // Removed from the command line: the stream ends, the key is dropped and the reason shown.
  auto revoked = tolvo_command(*b_, {"user", "revoke", "Member"});
  ASSERT_TRUE(revoked && revoked->exit.code == 0) << (revoked ? revoked->err : revoked.error().message());
  ASSERT_TRUE(shown("This computer no longer knows this browser's key: the device was removed, or the pairing key "
                    "changed. Sign in again with a new key."))
      << text(p, "signin-msg").dump();
  EXPECT_EQ(p.eval("sessionStorage.getItem('tolvo-key') === null && localStorage.getItem('tolvo-key') === null"), true);

  // The tunnel door serves the page but refuses the API: its words, and no link over http.
  Browser& outside = page();
  ASSERT_TRUE(outside.open("http://127.0.0.1:" + std::to_string(b_->port() + 1) + "/#key=" + owner_key_));
  ASSERT_TRUE(outside.until("document.getElementById('signin-msg').textContent.startsWith(\"This Mac's own page works "
                            "only on its Wi-Fi.\")"))
      << text(outside, "signin-msg").dump();
  EXPECT_EQ(outside.eval("location.hash"), "");
  auto refused = b_->call("GET", "/api/me", {}, owner(), b_->port() + 1);
  ASSERT_TRUE(refused);
  const std::string app = json::parse(refused->body, nullptr, false).value("app", "");
  EXPECT_EQ(outside.eval("document.getElementById('app-line').hidden"), !app.starts_with("https://")) << app;
  if (app.starts_with("https://")) {
    EXPECT_EQ(outside.eval("document.getElementById('app-link').href"), app);
  }
  EXPECT_EQ(outside.eval("document.getElementById('signin-form').hidden"), true);
  // On a phone the app link is a whole target, shown here or not.
  ASSERT_TRUE(outside.viewport(390, 844));
  outside.eval("document.getElementById('app-line').hidden = false");
  EXPECT_EQ(small_targets(outside), json::array());

  // Reached by a name that is not loopback: the approval ask shows what the route answers,
  // and nothing asks after it again.
  Browser& named = page({"--host-resolver-rules=MAP tolvo.test 127.0.0.1"});
  ASSERT_TRUE(named.open("http://tolvo.test:" + std::to_string(b_->port()) + "/"));
  ASSERT_TRUE(named.until("!document.getElementById('approve-box').hidden"));
  auto connect = b_->call("POST", "/api/connect", "{}", bearer_headers(""));
  ASSERT_TRUE(connect);
  const std::string says = json::parse(connect->body, nullptr, false).value("message", "");
  ASSERT_FALSE(says.empty()) << connect->body;
  named.eval("document.getElementById('approve').click()");
  EXPECT_TRUE(named.until("document.getElementById('signin-msg').textContent !== ''"));
  EXPECT_EQ(text(named, "signin-msg"), says) << "the browser's ask may be refused otherwise, but it shows the words";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(requests_log().find("/api/connect/"), std::string::npos) << requests_log();

  // Framed by a page of the same origin, the client does nothing.
  const size_t calls = requests_log().size();
  ASSERT_TRUE(named.open("http://tolvo.test:" + std::to_string(b_->port()) + "/icon-180.png"));
  named.eval("const f = document.createElement('iframe'); f.src = '/'; document.body.appendChild(f)");
  ASSERT_TRUE(named.until("!!document.querySelector('iframe').contentDocument.getElementById('framed') && "
                          "!document.querySelector('iframe').contentDocument.getElementById('framed').hidden"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests_log().substr(calls).find("/api/"), std::string::npos) << requests_log().substr(calls);

  // Wrong keys: each says so and is dropped; the eighth from this address (the removed key's
  // re-pair was the first) is refused outright.
  for (int i = 2; i <= 8; ++i) {
    p.eval("document.getElementById('signin-msg').textContent = '';"
           "document.getElementById('key').value = 'not-a-key-" + std::to_string(i) + "';"
           "document.getElementById('signin-go').click()");
    const std::string want = i < 8 ? "This computer does not know that key. Paste its pairing key or a device's key."
                                   : "too many attempts";
    ASSERT_TRUE(shown(want)) << i << ": " << text(p, "signin-msg").dump();
  }
  EXPECT_EQ(p.eval("sessionStorage.getItem('tolvo-key')"), "not-a-key-8") << "kept: it was never judged";
  no_script_ran(p);
}

TEST_F(WebClient, ThreadRoad) {
  const std::string pid = project("app");
  Browser& p = page();
  sign_in(p, owner_key_);

  // A new thread from the form, with hostile words in its goal.
  const std::string goal = "Check " + kHostile + " and " + kBreakout;
  p.eval("location.hash = '#new'");
  ASSERT_TRUE(p.until("[...document.getElementById('new-agent').options].some(o => o.value === 'gemini') && "
                      "document.getElementById('new-folder').value === " + quoted(pid)))
      << text(p, "new-msg").dump() << p.eval("document.getElementById('new-form').textContent").dump();
  EXPECT_EQ(p.eval("document.activeElement.id"), "new-h");
  p.eval("document.getElementById('new-agent').value = 'gemini';"
         "document.getElementById('new-goal').value = " + quoted(goal) + "; document.getElementById('new-go').click()");
  ASSERT_TRUE(p.until("location.hash.startsWith('#thread=acp-')")) << text(p, "new-msg").dump();
  const std::string id = p.eval("decodeURIComponent(location.hash.slice(8))");
  const std::string row = "document.querySelector('#threads a[data-id=\"" + id + "\"]')";

  // The live row, the transcript and the question.
  ASSERT_TRUE(p.until("!!" + row));
  ASSERT_TRUE(p.until("!document.getElementById('prompt').hidden", 30s)) << text(p, "thread-status").dump();
  // The row follows the list's stream, which may come after the thread's own read.
  EXPECT_TRUE(p.until(row + ".querySelector('.state').textContent === 'Asks you a question'"))
      << p.eval(row + ".querySelector('.state').textContent").dump();
  EXPECT_EQ(p.eval("document.getElementById('thread-status').textContent"), "Asks you a question");
  ASSERT_TRUE(p.until("document.getElementById('transcript').textContent.includes('First chunk, then ')"));
  EXPECT_EQ(p.eval("document.querySelector('#transcript li.role-user .text').textContent"), goal);
  EXPECT_EQ(p.eval("[...document.querySelectorAll('#transcript .text')].some(e => e.textContent === 'First chunk, then ' + " +
                   quoted(kHostile) + ")"),
            true);
  const std::string tool = "document.querySelector('#transcript details')";
  ASSERT_TRUE(p.until(tool + " && " + tool + ".querySelectorAll('pre').length === 2"));
  EXPECT_EQ(p.eval(tool + ".open"), false) << "output folded";
  EXPECT_EQ(p.eval(tool + ".querySelectorAll('pre')[1].textContent"), kBreakout + kHostile + "\x1b[31mred\x1b[0m");
  EXPECT_EQ(p.eval("document.querySelectorAll('#transcript img, #transcript script, #prompt img').length"), 0);
  EXPECT_EQ(p.eval("document.getElementById('asked').textContent.startsWith('New question: ')"), true);
  EXPECT_EQ(p.eval("[...document.querySelectorAll('#prompt-options button')].map(b => b.textContent).join('|')"),
            "1. Allow|2. Deny");
  ASSERT_TRUE(p.until("![...document.querySelectorAll('#prompt-options button')].some(b => b.disabled)"));
  check_view(p, "question", "document.getElementById('prompt').scrollIntoView({block: 'nearest'})", true);

  // A second browser holds the same question.
  Browser& q = page();
  sign_in(q, owner_key_);
  ASSERT_TRUE(q.until("!!" + row + " && " + row + ".querySelector('.state').textContent === 'Asks you a question'"));
  check_view(q, "list");
  q.eval("location.hash = '#thread=" + id + "'");
  ASSERT_TRUE(q.until("!document.getElementById('prompt').hidden && "
                      "![...document.querySelectorAll('#prompt-options button')].some(b => b.disabled)"));
  q.eval("window.stale = document.querySelector('#prompt-options button')");

  // Answered here; the other browser's late tap reads that it was answered.
  p.eval("document.querySelector('#prompt-options button').click()");
  ASSERT_TRUE(p.until("document.getElementById('thread-msg').textContent === 'Answered.'"))
      << text(p, "thread-msg").dump();
  ASSERT_TRUE(q.until("document.getElementById('prompt').hidden"));
  q.eval("window.stale.click()");
  ASSERT_TRUE(q.until("document.getElementById('thread-msg').textContent === 'Answered already.'"))
      << text(q, "thread-msg").dump();

  // The turn works on: a refused message stays in the box, an accepted one is queued.
  ASSERT_TRUE(p.until("!document.getElementById('interrupt').hidden", 15s)) << text(p, "thread-status").dump();
  p.eval("document.getElementById('text').value = 'x'.repeat(17000); document.getElementById('send').click()");
  ASSERT_TRUE(p.until("document.getElementById('thread-msg').textContent !== 'Answered.'"));
  EXPECT_EQ(p.eval("document.getElementById('text').value.length"), 17000) << text(p, "thread-msg").dump();
  p.eval("document.getElementById('text').value = " + quoted("next " + kHostile) + "; document.getElementById('text').focus()");
  press(p, "Enter", 2);  // Ctrl+Enter
  ASSERT_TRUE(p.until("document.getElementById('thread-msg').textContent === 'Queued: the agent gets it when this turn ends.'"))
      << text(p, "thread-msg").dump();
  EXPECT_EQ(p.eval("document.getElementById('text').value"), "");

  // Interrupt, then end after the confirmation.
  p.eval("document.getElementById('interrupt').click()");
  ASSERT_TRUE(p.until("document.getElementById('thread-msg').textContent === 'Stopping the turn.'"))
      << text(p, "thread-msg").dump();
  p.eval("window.confirm = (t) => { window.asked = t; return true; }");
  p.eval("document.getElementById('end').click()");
  ASSERT_TRUE(p.until("document.getElementById('thread-msg').textContent === 'The thread ended.'"))
      << text(p, "thread-msg").dump();
  EXPECT_EQ(p.eval("window.asked"), "End this thread? Its agent stops; the transcript stays.");
  ASSERT_TRUE(p.until(row + ".querySelector('.state').textContent === 'Ended'", 20s))
      << p.eval(row + ".textContent").dump();
  EXPECT_EQ(p.eval("document.getElementById('end').hidden"), true);

  // The keyboard alone, on a phone: back to the list, where focus returns to the row, and
  // into the thread again, where it lands on the heading.
  ASSERT_TRUE(p.viewport(390, 844));
  p.eval("document.getElementById('thread-h').focus()");
  for (int i = 0; i < 30 && p.eval("document.activeElement.id") != "back"; ++i) press(p, "Tab", 8);  // Shift+Tab
  ASSERT_EQ(p.eval("document.activeElement.id"), "back");
  press(p, "Enter");
  ASSERT_TRUE(p.until("document.activeElement.dataset.id === " + quoted(id))) << p.eval("document.activeElement.outerHTML");
  EXPECT_EQ(p.eval("getComputedStyle(document.getElementById('list-pane')).display"), "block");
  press(p, "Enter");
  ASSERT_TRUE(p.until("document.activeElement.id === 'thread-h'"));
  EXPECT_EQ(p.eval("getComputedStyle(document.getElementById('list-pane')).display"), "none") << "one column";
  check_view(p, "thread");
  no_script_ran(p);
  no_script_ran(q);
}

// A long thread pages back through "Show earlier messages" until its first message.
TEST_F(WebClient, EarlierPages) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  fs::create_directories(data_.path() / "acp");
  {
    std::ofstream log(data_.path() / "acp" / (id + ".jsonl"), std::ios::binary);
    log << json{{"op", "meta"}, {"meta", {{"agent", "gemini"}, {"cwd", tmp_.path().string()}, {"started", "2026-01-01T00:00:00Z"}}}}
               .dump()
        << "\n";
    for (int i = 1; i <= 130; ++i) {
      json entry = {{"seq", i}, {"role", i % 2 ? "user" : "assistant"}, {"text", "message " + std::to_string(i)},
                    {"at", "2026-01-01T00:00:01Z"}};
      log << json{{"op", "add"}, {"seq", i}, {"entry", entry}}.dump() << "\n";
    }
  }
  ::chmod((data_.path() / "acp" / (id + ".jsonl")).c_str(), 0600);
  b_->signal(SIGTERM);
  ASSERT_TRUE(b_->wait_exit(30s));
  b_.reset();
  start();
  Browser& p = page();
  sign_in(p, owner_key_);
  p.eval("location.hash = '#thread=acp-" + id + "'");
  const std::string texts = "[...document.querySelectorAll('#transcript .text')].map(e => e.textContent)";
  ASSERT_TRUE(p.until("document.querySelectorAll('#transcript li').length === 60")) << text(p, "thread-status").dump();
  EXPECT_EQ(p.eval(texts + "[0]"), "message 71");
  for (int want : {120, 130}) {
    ASSERT_EQ(p.eval("document.getElementById('older').hidden"), false) << want;
    p.eval("document.getElementById('older').click()");
    ASSERT_TRUE(p.until("document.querySelectorAll('#transcript li').length === " + std::to_string(want)))
        << p.eval("document.querySelectorAll('#transcript li').length").dump();
  }
  EXPECT_EQ(p.eval("document.getElementById('older').hidden"), true);
  auto all = p.eval(texts);
  ASSERT_EQ(all.size(), 130u);
  for (int i = 0; i < 130; ++i) EXPECT_EQ(all[i], "message " + std::to_string(i + 1));
}

// The screen model through /ansi.js in the page: each row is the input and what the screen
// shows after it (rows joined by "|", trailing blank rows dropped).
TEST_F(WebClient, AnsiEscapes) {
  Browser& p = page();
  ASSERT_TRUE(p.open(b_->url("/")));
  ASSERT_EQ(p.await("import('/ansi.js').then(m => { window.ansi = m; return true; })"), true);
  p.eval(R"(window.shown = (input, cols = 20, rows = 5) => {
      const s = new ansi.Screen(cols, rows);
      for (const part of [].concat(input)) s.write(typeof part === 'string' ? part : new Uint8Array(part));
      const l = s.lines();
      while (l.length && l[l.length - 1] === '') l.pop();
      return l.join('|');
    })");
  struct Case {
    const char* name;
    std::string input;  // a JavaScript expression: a text, or a list of texts and byte lists
    std::string want;
  };
  const Case cases[] = {
      {"cursor back", "'ab\\x1b[2Dc'", "cb"},
      {"UTF-8 across chunks", "[[0x61, 0xc3], [0xa9, 0xe2, 0x82], [0xac]]", "aé€"},
      {"position and vertical", "'\\x1b[3;4Hx\\x1b[Ay\\x1b[2Bz'", "|    y|   x|     z"},
      {"erase line to its end", "'abcdef\\x1b[3D\\x1b[K'", "abc"},
      {"erase line to the cursor", "'abcdef\\x1b[3D\\x1b[1K'", "    ef"},
      {"erase the screen", "'abc\\r\\nxyz\\x1b[2J'", ""},
      {"erase below", "'abc\\r\\nxyz\\r\\n123\\x1b[2;2H\\x1b[J'", "abc|x"},
      {"erase characters", "'abcdef\\r\\x1b[2C\\x1b[2X'", "ab  ef"},
      {"insert characters", "'abcdef\\r\\x1b[2C\\x1b[2@'", "ab  cdef"},
      {"delete characters", "'abcdef\\r\\x1b[2P'", "cdef"},
      {"insert lines", "'1\\r\\n2\\r\\n3\\x1b[2;1H\\x1b[L'", "1||2|3"},
      {"delete lines", "'1\\r\\n2\\r\\n3\\x1b[1;1H\\x1b[M'", "2|3"},
      {"scroll region on line feed", "'1\\r\\n2\\r\\n3\\r\\n4\\r\\n5\\x1b[2;4r\\x1b[4;1H\\n'", "1|3|4||5"},
      {"reverse index at the region's top", "'1\\r\\n2\\r\\n3\\r\\n4\\r\\n5\\x1b[2;4r\\x1b[2;1H\\x1bM'", "1||2|3|5"},
      {"index at the bottom scrolls", "'1\\r\\n2\\r\\n3\\r\\n4\\r\\n5\\x1bD\\x1bD'", "3|4|5"},
      {"scroll up and down", "'1\\r\\n2\\r\\n3\\x1b[S\\x1b[2T'", "||2|3"},
      {"save and restore", "'ab\\x1b7\\x1b[3;5Hx\\x1b8c'", "abc||    x"},
      {"save and restore by CSI", "'ab\\x1b[s\\x1b[3;5Hx\\x1b[uc'", "abc||    x"},
      {"alternate screen", "'main\\x1b[?1049h\\x1b[2Jalt\\x1b[?1049l!'", "main!"},
      {"autowrap", "'x'.repeat(21)", "xxxxxxxxxxxxxxxxxxxx|x"},
      {"no autowrap", "'\\x1b[?7l' + 'x'.repeat(19) + 'yz'", "xxxxxxxxxxxxxxxxxxxz"},
      {"wrap waits for the next character", "'x'.repeat(20) + '\\r\\n!'", "xxxxxxxxxxxxxxxxxxxx|!"},
      {"repeat", "'a\\x1b[3b'", "aaaa"},
      {"line drawing", "'\\x1b(0lqk\\x1b(Bq'", "\u250c\u2500\u2510q"},
      {"shift out to the line set", "'\\x1b)0\\x0ex\\x0fx'", "\u2502x"},
      {"wide cells", "'\u4e2da\u4e2d'", "\u4e2da\u4e2d"},
      {"wide cell at the edge wraps", "'x'.repeat(19) + '\u4e2d'", "xxxxxxxxxxxxxxxxxxx|\u4e2d"},
      {"OSC, DCS and unknown swallowed",
       "'\\x1b]0;title\\x07a\\x1b]2;t\\x1b\\\\b\\x1bPq#0;2\\x1b\\\\c\\x1b[?1234z\\x1b[>1;2cd\\x1b_x\\x1b\\\\e'", "abcde"},
      {"OSC across chunks", "['\\x1b]0;ti', 'tle\\x07ok']", "ok"},
      {"tabs", "'a\\tb'", "a       b"},
      {"backspace and carriage return", "'abc\\b\\bX\\rY'", "YXc"},
      {"full reset", "'abc\\x1bcd'", "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.eval("shown(" + c.input + ")"), c.want) << c.name;

  // Pens: the named colours, 256 colours, direct colours, attributes, and a reset.
  auto pens = p.eval(R"((() => {
      const s = new ansi.Screen(20, 2);
      s.write('\x1b[31ma\x1b[38;5;200mb\x1b[38;2;1;2;3mc\x1b[48:2::4:5:6md\x1b[1;4;7me\x1b[0mf\x1b[92;104mg');
      return s.grid[0].pen.slice(0, 7).map(p => [p.fg, p.bg, p.flags]);
    })())");
  EXPECT_EQ(pens, json::parse("[[1,-1,0],[200,-1,0],[16843267,-1,0],[16843267,17040646,0],[16843267,17040646,41],"
                              "[-1,-1,0],[10,12,0]]"));
  // Drawn: a class for the named colours, the style object for the rest, one span per run.
  auto drawn = p.eval(R"((() => {
      const s = new ansi.Screen(10, 1);
      const box = document.createElement('div');
      const v = new ansi.View(s, box);
      s.write('\x1b[?25l\x1b[31mrr\x1b[38;5;196mx\x1b[0m ' + '<b>');
      v.draw();
      const spans = [...box.querySelectorAll('span')];
      return [box.textContent, spans.map(e => e.className + ':' + e.textContent + ':' + e.style.color).join(' '),
              box.querySelectorAll('b').length];
    })())");
  EXPECT_EQ(drawn, json::parse(R"J(["rrx <b>   ", "f1:rr: :x:rgb(255, 0, 0) : <b>   :", 0])J"));
  // Only changed rows are drawn again.
  EXPECT_EQ(p.eval(R"((() => {
      const s = new ansi.Screen(10, 3);
      const v = new ansi.View(s, document.createElement('div'));
      v.draw();
      s.write('\x1b[?25l\x1b[2;1Hhi');
      return [...s.dirty];
    })())"),
            json::parse("[0,1]"));

  // Recorded output of a real tmux: a window with colours, drawn, equals tmux's own capture.
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "rec", "-x", "40", "-y", "8", "/bin/sh"}));
  ASSERT_TRUE(tmux({"pipe-pane", "-t", "rec", "-o", "cat > " + (tmp_.path() / "rec.bin").string()}));
  ASSERT_TRUE(tmux({"send-keys", "-t", "rec", "clear; printf '\\033[31mred\\033[0m \\342\\224\\200 \\344\\270\\255 done\\n'",
                    "Enter"}));
  std::string capture;
  ASSERT_TRUE(wait_until([&] {
    auto c = tmux({"capture-pane", "-p", "-t", "rec"});
    capture = c ? *c : "";
    return capture.find("done\n") != std::string::npos && capture.find("red ") != std::string::npos;
  }, 10s)) << capture;
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(tmux({"pipe-pane", "-t", "rec"}));
  std::string rec = read_file(tmp_.path() / "rec.bin");
  json bytes = json::array();
  for (unsigned char ch : rec) bytes.push_back(ch);
  auto lines = p.eval("(() => { const s = new ansi.Screen(40, 8); s.write(new Uint8Array(" + bytes.dump() +
                      ")); return s.lines(); })()");
  ASSERT_TRUE(lines.is_array());
  std::vector<std::string> want = str::split(capture, '\n');
  while (!want.empty() && want.back().empty()) want.pop_back();
  std::vector<std::string> got = lines.get<std::vector<std::string>>();
  while (!got.empty() && got.back().empty()) got.pop_back();
  // The pane's own output after "clear" is what the model saw from its first byte on.
  ASSERT_FALSE(got.empty()) << rec;
  EXPECT_EQ(got.back(), want.back());
  EXPECT_NE(std::find(got.begin(), got.end(), "red \u2500 \u4e2d done"), got.end()) << lines.dump();
  no_script_ran(p);
}

TEST_F(WebClient, TerminalInColour) {
  const std::string pid = project("app");
  auto made = api("POST", "/api/sessions", {{"runtime", "acp"}, {"projectId", pid}, {"goal", "hello"}, {"agent", "gemini"}});
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  std::string name;
  ASSERT_TRUE(wait_until([&] {
    auto s = api("GET", "/api/sessions/" + id);
    name = s.value("/session/run/terminal"_json_pointer, std::string());
    return !name.empty() && s.value("/session/hasPane"_json_pointer, false);
  }, 30s));

  // A member sees the thread without a terminal button.
  Browser& m = page();
  sign_in(m, member_);
  m.eval("location.hash = '#thread=" + id + "'");
  ASSERT_TRUE(m.until("document.getElementById('thread-line').textContent.includes('gemini')"));
  EXPECT_EQ(m.eval("document.getElementById('term-open').hidden"), true);

  Browser& p = page();
  sign_in(p, owner_key_);
  p.eval("location.hash = '#thread=" + id + "'");
  ASSERT_TRUE(p.until("!document.getElementById('term-open').hidden"));
  p.eval("document.getElementById('term-open').click()");
  ASSERT_TRUE(p.until("document.getElementById('term-screen').textContent.includes('Tolvo direct thread')", 20s))
      << text(p, "term-msg").dump();
  EXPECT_EQ(p.eval("document.getElementById('term-claim').textContent"), "Take the keyboard");
  p.eval("document.getElementById('term-claim').click()");
  ASSERT_TRUE(p.until("document.getElementById('term-msg').textContent === 'Your keys go to the terminal.'"));
  ASSERT_TRUE(p.until("document.activeElement.id === 'term-screen'"));

  // Typed key by key: the keys arrive in order, gathered while one call is out.
  for (char ch : std::string("clear; printf '\\033[31mRED\\033[0m plain\\n'")) press(p, std::string(1, ch));
  press(p, "Enter");
  const std::string grid =
      "[...document.querySelectorAll('#term-screen .trow')].map(r => r.textContent.replace(/ +$/, ''))";
  std::vector<std::string> want, got;
  auto trimmed = [](std::vector<std::string> v) {
    while (!v.empty() && v.back().empty()) v.pop_back();
    return v;
  };
  EXPECT_TRUE(wait_until([&] {
    auto c = tmux({"capture-pane", "-p", "-t", "=" + name + ":"});
    want = trimmed(c ? str::split(*c, '\n') : std::vector<std::string>{});
    // The client shows tmux's status line below the pane; the capture is the pane alone.
    auto height = tmux({"display-message", "-p", "-t", "=" + name + ":", "#{pane_height}"});
    auto g = p.eval(grid);
    got = g.is_array() ? g.get<std::vector<std::string>>() : std::vector<std::string>{};
    if (height) got.resize(std::min(got.size(), size_t(std::stoi(*height))));
    got = trimmed(got);
    return std::find(want.begin(), want.end(), "RED plain") != want.end() && got == want;
  }, 20s)) << "tmux:\n" << json(want).dump(1) << "\npage:\n" << json(got).dump(1);
  EXPECT_EQ(p.eval("[...document.querySelectorAll('#term-screen span.f1')].some(s => s.textContent === 'RED')"), true);
  // The keyboard's holder sized the window to the screen's box.
  auto width = tmux({"display-message", "-p", "-t", "=" + name + ":", "#{window_width}"});
  ASSERT_TRUE(width);
  EXPECT_EQ(p.eval("document.querySelector('#term-screen .trow').textContent.length"), std::stoi(*width));
  EXPECT_EQ(p.eval("(() => { const b = document.getElementById('term-screen'); return b.scrollWidth <= b.clientWidth; })()"),
            true) << "no column is cut off";
  check_view(p, "terminal", "document.getElementById('term').scrollIntoView({block: 'nearest'})");

  // The keys' bytes, as `cat -v` shows them, with a paste bracketed once the pane asks for it.
  for (char ch : std::string("printf '\\033[?2004h'; cat -v")) press(p, std::string(1, ch));
  press(p, "Enter");
  for (const char* key : {"ArrowUp", "Home", "End", "PageUp", "Delete", "Escape"}) press(p, key);
  press(p, "a", 2);  // Ctrl+A
  ASSERT_TRUE(p.until("document.getElementById('term-screen').textContent.includes('^A')"));
  p.eval("(() => { const d = new DataTransfer(); d.setData('text/plain', 'pasted'); document.getElementById('term-screen')"
         ".dispatchEvent(new ClipboardEvent('paste', {clipboardData: d, bubbles: true, cancelable: true})); })()");
  press(p, "Enter");
  // tmux reads each key and hands the pane its own form: Home and End arrive as CSI 1 ~ and 4 ~.
  const std::string keys = "^[[A^[[1~^[[4~^[[5~^[[3~^[^A^[[200~pasted^[[201~";
  std::string pane;
  EXPECT_TRUE(wait_until([&] {
    auto c = tmux({"capture-pane", "-p", "-t", "=" + name + ":"});
    pane = c ? *c : "";
    size_t first = pane.find(keys);
    return first != std::string::npos && pane.find(keys, first + 1) != std::string::npos;  // echoed, then printed
  }, 15s)) << pane;
  press(p, "c", 2);  // Ctrl+C ends cat

  // Leaving gives the keyboard back and closes the terminal.
  p.eval("location.hash = ''");
  ASSERT_TRUE(wait_until([&] { return requests_log().find("POST /api/term/{tid}/close 200") != std::string::npos ||
                                      requests_log().find("/close 200") != std::string::npos; }, 10s))
      << requests_log();
  no_script_ran(p);
  no_script_ran(m);
}

}  // namespace
}  // namespace tolvo::test
