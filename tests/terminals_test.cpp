// Terminals through a running bridge on a tmux server of the test's own: a desktop-app pane
// opened, read, typed into, resized, handed to the agent and closed; the refusals of the open,
// input and claim calls by role; private shells and a direct thread's terminal, an asleep
// thread's too; a revoked device's stream; a slow viewer given every byte and one that never
// reads ended; and no bridge secret in a tmux server that a terminal started, the SSH shells'
// included.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/hosts/sshd_testing.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kOwner(64, 'a'), kMember(64, 'b'), kGuest(64, 'c'), kSecret(64, '7');
const std::string kPaneSession = "sess-0001", kNoPane = "sess-0002";

json device(const std::string& id, const std::string& role, const std::string& token, json extra = json::object()) {
  json r = {{"id", id}, {"name", "Phone " + id}, {"role", role}, {"keyHash", crypto::sha256_hex(token)},
            {"created", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

json devices(bool with_member = true) {
  json all = json::array({device("own1", "owner", kOwner),
                          device("gst1", "guest", kGuest,
                                 {{"guest", {{"projects", {"p1"}}, {"mode", "reply"}, {"ends", "2099-01-01T00:00:00Z"}}}})});
  if (with_member) all.push_back(device("mem1", "member", kMember));
  return all;
}

struct Answer {
  int status = 0;
  json body;
  std::string error() const { return body.value("error", ""); }
  std::string message() const { return body.value("message", ""); }
};

class Terms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
    fs::create_directories(bin_);
    write_script(bin_ / "gemini", "exec " + ::tolvo::testing::fakeacp_binary().string() + " \"$@\"\n");
    write_script(bin_ / "npm", "exit 1\n");
    fs::create_symlink("/usr/bin/tmux", bin_ / "tmux");
    write_file(scenario_, json::object().dump());
    write_file(data_.path() / "devices.json", devices().dump());
    fake_ = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home_.path()});
    json pane = {{"id", kPaneSession}, {"projectId", "proj-0001"}, {"status", "running"}, {"tmuxSession", "desk-1"}};
    json bare = {{"id", kNoPane}, {"projectId", "proj-0001"}, {"status", "running"}};
    acked(true);
  }
  void TearDown() override {
    b_.reset();
    if (!fs::exists(bin_ / "tmux")) return;
    // Every server on the test's sockets, the bridge's own ones for SSH terminals too.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sockets_.path() / ("tmux-" + std::to_string(::getuid())), ec)) {
      std::ignore = tmux({"-L", e.path().filename().string(), "kill-server"});
    }
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"PATH=" + bin_.string(), "TMUX_TMPDIR=" + sockets_.path().string(),
                                    "SHELL=/bin/sh", "HOME=" + home_.path().string(),
                                    "FAKEACP_SCENARIO=" + scenario_.string(), "GEMINI_API_KEY=g"};
    env.insert(env.end(), extra.begin(), extra.end());
    auto b = Bridge::start({.env = env, .dir = data_.path()});
    ASSERT_TRUE(b) << b.error().message();
    b_ = std::move(*b);
  }
  // The app's two sessions, one on a pane; message sends confirmed, or sent into silence.
  void acked(bool yes) {
    json pane = {{"id", kPaneSession}, {"projectId", "proj-0001"}, {"status", "running"}, {"tmuxSession", "desk-1"}};
    json bare = {{"id", kNoPane}, {"projectId", "proj-0001"}, {"status", "running"}};
    fake_->clear();
    fake_->script("session:get", {{{"send", {{"type", "session:get"}, {"session", pane}}}}}, -1,
                  {{"sessionId", kPaneSession}});
    fake_->script("session:get", {{{"send", {{"type", "session:get"}, {"session", bare}}}}}, -1, {{"sessionId", kNoPane}});
    fake_->script("session:get", {{{"send", {{"type", "session:get"}}}}});
    json steps = yes ? json::array({{{"send", {{"type", "session:message-sent"}, {"sessionId", "$sessionId"}}}}})
                     : json::array();
    fake_->script("session:message", steps, -1);
  }
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") const {
    auto h = bearer_headers(token.empty() ? owner_ : token);
    h.set("Content-Type", "application/json");
    auto r = b_->call(method, path, body, h, 0, 20s);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Answer post(const std::string& path, const json& body, const std::string& token = "") const {
    return call("POST", path, body.dump(), token);
  }
  Answer open(const json& body, const std::string& token = "") const { return post("/api/term", body, token); }
  Answer keys(const std::string& id, const std::string& text) const {
    return post("/api/term/" + id + "/in", {{"b", crypto::base64_encode(text)}});
  }
  Result<std::string> tmux(const std::vector<std::string>& args) const { return tmux_at(sockets_.path(), args); }
  // The bridge's key on the tmux server of these arguments ({} or {"-L", name}): in neither its
  // global environment, nor the first process of any of its panes, nor a session made on it later.
  void expect_no_key(const std::vector<std::string>& server) const {
    auto on = [&](std::vector<std::string> args) {
      args.insert(args.begin(), server.begin(), server.end());
      return tmux(args);
    };
    auto global = on({"show-environment", "-g"});
    ASSERT_TRUE(global);
    EXPECT_EQ(global->find("TOLVO_KEY"), std::string::npos) << *global;
    auto pids = on({"list-panes", "-a", "-F", "#{pane_pid}"});
    ASSERT_TRUE(pids);
    ASSERT_FALSE(str::trim(*pids).empty());
    for (const auto& pid : str::split(std::string(str::trim(*pids)), '\n')) {
      std::string environ = read_file("/proc/" + pid + "/environ");
      EXPECT_NE(environ.find("PATH="), std::string::npos) << "pane " << pid << " is gone";
      EXPECT_EQ(environ.find("TOLVO_KEY"), std::string::npos) << "pane " << pid;
    }
    ASSERT_TRUE(on({"new-session", "-d", "-s", "later", "sleep 30"}));
    auto later = on({"show-environment", "-t", "later"});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->find("TOLVO_KEY"), std::string::npos) << *later;
  }
  // A direct thread in a folder of the home folder; its id.
  std::string thread() {
    fs::create_directories(home_.path() / "app");
    auto p = post("/api/acp/projects", {{"path", "~/app"}});
    EXPECT_EQ(p.status, 200) << p.body;
    auto r = post("/api/sessions", {{"projectId", p.body.value("/project/id"_json_pointer, std::string())},
                                    {"goal", "hello"}, {"agent", "gemini"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("id", "");
  }

  TempDir tmp_{"terms-test"}, sockets_{"terms-tmux"}, home_{"terms-home"}, data_{"terms-data"};
  fs::path bin_ = tmp_.path() / "bin";
  fs::path scenario_ = tmp_.path() / "scenario.json";
  std::unique_ptr<fakepelkd::FakePelkd> fake_;
  std::unique_ptr<Bridge> b_;
  std::string owner_ = kOwner;
};

TEST_F(Terms, PaneOpenedReadTypedHandedOnAndClosed) {
  start();
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "desk-1", "-x", "100", "-y", "30", "/bin/sh"}));
  auto o = open({{"session", kPaneSession}});
  ASSERT_EQ(o.status, 200) << o.body;
  const std::string id = o.body["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{16}")) << id;
  EXPECT_EQ(o.body["cols"], 100);
  EXPECT_EQ(o.body["rows"], 30);

  StreamClient out(b_->port(), "/api/term/" + id + "/out", bearer_headers(kOwner));
  ASSERT_EQ(out.status(), 200);
  EXPECT_NE(out.head().find("application/octet-stream"), std::string::npos) << out.head();
  EXPECT_EQ(keys(id, "echo x\r").error(), "not_claimed");
  auto claim = post("/api/term/" + id + "/claim", {{"on", true}});
  EXPECT_EQ(claim.body, (json{{"ok", true}, {"claimed", true}}));
  EXPECT_EQ(keys(id, "echo hi-$((40+2))\r").status, 200);
  std::string seen = out.until("hi-42", 10s);
  EXPECT_NE(seen.find("hi-42"), std::string::npos);
  EXPECT_EQ(post("/api/term/" + id + "/in", {{"cols", 120}, {"rows", 40}}).status, 200);

  // Another session's id in the query finds nothing.
  EXPECT_EQ(call("GET", "/api/term/" + id + "/out?session=" + kNoPane).message(), "That terminal is closed.");

  // The screen goes to the app's session, fenced past the backticks on it.
  ASSERT_EQ(keys(id, "echo '```'\r").status, 200);
  ASSERT_TRUE(wait_until([&] { return tmux({"capture-pane", "-p", "-t", "=desk-1:"})->find("\n```") != std::string::npos; }, 20s));
  auto handed = post("/api/term/" + id + "/attach-output", json::object());
  EXPECT_EQ(handed.status, 200) << handed.body;
  EXPECT_EQ(handed.body, (json{{"ok", true}, {"acked", true}}));
  auto sent = fake_->wait_request("session:message");
  ASSERT_TRUE(sent);
  const json msg = (*sent)["msg"];
  const std::string text = msg.value("text", "");
  EXPECT_TRUE(text.starts_with("Here is my terminal:\n````\n")) << text;
  EXPECT_TRUE(text.ends_with("\n````")) << text;
  EXPECT_EQ(msg.value("sessionId", ""), kPaneSession);
  acked(false);
  auto unconfirmed = post("/api/term/" + id + "/attach-output", json::object());
  EXPECT_EQ(unconfirmed.status, 202) << unconfirmed.body;
  EXPECT_EQ(unconfirmed.body, (json{{"ok", true}, {"acked", false}}));

  EXPECT_EQ(post("/api/term/" + id + "/close", json::object()).body, (json{{"ok", true}}));
  EXPECT_TRUE(out.ends_within(5s));
  EXPECT_EQ(post("/api/term/" + id + "/close", json::object()).status, 404);
  EXPECT_TRUE(tmux({"has-session", "-t", "=desk-1"}));  // a pane outlives its terminal
}

TEST_F(Terms, RefusalsByBodyRoleAndInput) {
  start();
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "desk-1", "-x", "80", "-y", "24", "cat >/dev/null"}));
  struct Case {
    std::string body;
    std::string token;
    int status;
    std::string error, message;
  };
  const Case opens[] = {
      {"not json", kOwner, 400, "bad_request", "bad body"},
      {json{{"session", kPaneSession}, {"cols", 80}}.dump(), kOwner, 400, "bad_request", "bad body"},
      // Past the route's 4096 bytes, and past the server's own limit: the route's answer.
      {json{{"session", kPaneSession}}.dump() + std::string(5000, ' '), kOwner, 400, "bad_request", "bad body"},
      {std::string((1 << 20) + 100, ' '), kOwner, 400, "bad_request", "bad body"},
      {json{{"session", "abcdefg"}}.dump(), kOwner, 400, "bad_request", "bad session id"},
      {json{{"session", std::string(81, 'a')}}.dump(), kOwner, 400, "bad_request", "bad session id"},
      {json{{"session", "sess_0001"}}.dump(), kOwner, 400, "bad_request", "bad session id"},
      {json{{"session", "sess-é001"}}.dump(), kOwner, 400, "bad_request", "bad session id"},
      {json{{"session", "sess-9999"}}.dump(), kOwner, 404, "not_found", "session not found"},
      {json{{"session", kNoPane}}.dump(), kOwner, 409, "no_pane", "This session has no terminal right now."},
      {json{{"session", kPaneSession}, {"shell", true}}.dump(), kMember, 403, "owner_only",
       "Only this Mac's owner can open a shell on it."},
      {json{{"session", kPaneSession}}.dump(), kGuest, 403, "forbidden", "A guest cannot do this on this computer."},
      {json{{"session", kPaneSession}, {"shell", true}}.dump(), kOwner, 409, "no_worktree",
       "This session has no folder on this Mac."},
  };
  for (const auto& c : opens) {
    auto a = call("POST", "/api/term", c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
  }
  // A session with no folder of its own opens its shell in its project's folder.
  const fs::path site = home_.path() / "site";
  fs::create_directories(site);
  fake_->script("projects:list",
                {{{"send", {{"type", "projects:list"}, {"projects", {{{"id", "proj-0001"}, {"name", "Site"}, {"path", site.string()}}}}}}}},
                -1);
  auto in_project = open({{"session", kPaneSession}, {"shell", true}});
  ASSERT_EQ(in_project.status, 200) << in_project.body;
  const std::string psid = in_project.body["id"];
  {
    StreamClient out(b_->port(), "/api/term/" + psid + "/out", bearer_headers(owner_));
    ASSERT_EQ(out.status(), 200);
    ASSERT_EQ(post("/api/term/" + psid + "/claim", {{"on", true}}).status, 200);
    ASSERT_EQ(keys(psid, "pwd\r").status, 200);
    EXPECT_NE(out.until(site.string(), 10s).find(site.string()), std::string::npos);
  }
  EXPECT_EQ(post("/api/term/" + psid + "/close", json::object()).status, 200);

  // A member opens a pane; the owner fills the manager to four; a fifth is refused.
  auto mine = open({{"session", kPaneSession}}, kMember);
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string id = mine.body["id"];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(open({{"session", kPaneSession}}).status, 200);
  auto fifth = open({{"session", kPaneSession}});
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.message(), "Close a terminal first; this Mac keeps four open.");

  const std::string in = "/api/term/" + id + "/in";
  auto b64 = [](size_t n) { return crypto::base64_encode(std::string(n, 'k')); };
  const std::pair<json, std::string> unclaimed[] = {
      {{{"b", ""}}, "b must be 1 to 64 KiB of base64"},
      {{{"b", "!!"}}, "b must be 1 to 64 KiB of base64"},
      {{{"cols", 80}}, "send both cols and rows"},
      {json::object(), "send b, or cols and rows"},
      {{{"b", b64(1)}, {"zz", 1}}, "bad body"},
      {{{"b", b64(99000)}}, "bad body"},  // past the input body's 131072 bytes
      {{{"cols", 9}, {"rows", 24}}, "That size is out of range."},
      {{{"b", b64(1)}, {"cols", 90}, {"rows", 30}}, "Take the keyboard first."},
  };
  for (const auto& [body, message] : unclaimed) EXPECT_EQ(post(in, body, kMember).message(), message) << body;
  EXPECT_EQ(post(in, {{"cols", 90}, {"rows", 30}}, kMember).status, 200);  // a size needs no claim
  EXPECT_EQ(post("/api/term/" + id + "/claim", json::object(), kMember).message(), "on is required");
  EXPECT_EQ(call("POST", "/api/term/" + id + "/claim", R"({"on":true})" + std::string(1100, ' '), kMember).message(),
            "on is required");
  EXPECT_EQ(post("/api/term/" + id + "/claim", {{"on", false}}, kMember).body, (json{{"ok", true}, {"claimed", false}}));
  ASSERT_EQ(post("/api/term/" + id + "/claim", {{"on", true}}, kMember).status, 200);
  EXPECT_EQ(post(in, {{"b", b64(65536)}}, kMember).status, 200);
  EXPECT_EQ(post(in, {{"b", b64(65537)}}, kMember).message(), "b must be 1 to 64 KiB of base64");
  // Another caller who may reach the pane shares its one claim; a guest's call meets the gate.
  EXPECT_EQ(post(in, {{"b", b64(2)}}, kOwner).status, 200);
  EXPECT_EQ(post(in, {{"b", b64(2)}}, kGuest).error(), "forbidden");
}

TEST_F(Terms, PrivateShellAndThreadTerminal) {
  start();
  const std::string id = thread();
  ASSERT_TRUE(id.starts_with("acp-")) << id;
  auto member = open({{"session", id}}, kMember);
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.message(), "A direct thread's terminal is a shell on this Mac, so only its owner can open it.");
  auto shell = open({{"session", id}, {"shell", true}});
  ASSERT_EQ(shell.status, 200) << shell.body;
  EXPECT_EQ(shell.body["cols"], 100);
  EXPECT_EQ(shell.body["rows"], 30);
  auto names = tmux({"list-sessions", "-F", "#{session_name}"});
  ASSERT_TRUE(names);
  std::string private_name;
  for (const auto& n : str::split(*names, '\n')) {
    if (RE2::FullMatch(n, "tolvo-[0-9a-f]{6}")) private_name = n;
  }
  ASSERT_FALSE(private_name.empty()) << *names;
  const std::string sid = shell.body["id"];
  StreamClient out(b_->port(), "/api/term/" + sid + "/out", bearer_headers(owner_));
  ASSERT_EQ(out.status(), 200);
  ASSERT_EQ(post("/api/term/" + sid + "/claim", {{"on", true}}).status, 200);
  ASSERT_EQ(keys(sid, "pwd\r").status, 200);
  EXPECT_NE(out.until("/app", 10s).find("/app"), std::string::npos);
  EXPECT_EQ(post("/api/term/" + sid + "/close", json::object()).status, 200);
  EXPECT_FALSE(tmux({"has-session", "-t", "=" + private_name}));  // a private shell ends with its terminal

  // The thread's own terminal, started for it when it had none.
  ASSERT_TRUE(wait_until([&] { return tmux({"has-session", "-t", "=tolvo-acp-" + id.substr(4, 12)}).has_value(); }, 15s));
  auto t = open({{"session", id}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(post("/api/term/" + std::string(t.body["id"]) + "/close", json::object()).status, 200);
  EXPECT_TRUE(tmux({"has-session", "-t", "=tolvo-acp-" + id.substr(4, 12)}));
  ASSERT_TRUE(tmux({"kill-session", "-t", "=tolvo-acp-" + id.substr(4, 12)}));
  auto again = open({{"session", id}});  // started again for the running thread
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(Terms, RevokedDeviceStreamEnds) {
  start();
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "desk-1", "/bin/sh"}));
  auto o = open({{"session", kPaneSession}}, kMember);
  ASSERT_EQ(o.status, 200) << o.body;
  StreamClient out(b_->port(), "/api/term/" + std::string(o.body["id"]) + "/out", bearer_headers(kMember));
  ASSERT_EQ(out.status(), 200);
  EXPECT_FALSE(out.ends_within(500ms));
  write_file(data_.path() / "devices.json", devices(false).dump());
  EXPECT_TRUE(out.ends_within(10s));
}

// Whether process pid holds the TCP connection from 127.0.0.1:from to port.
bool holds_connection(int pid, int port, int from) {
  char want[32];
  std::snprintf(want, sizeof want, ":%04X 0100007F:%04X", port, from);
  std::string inode;
  for (const auto& line : str::split(read_file("/proc/" + std::to_string(pid) + "/net/tcp"), '\n')) {
    if (line.find(want) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i <= 9 && fields >> f; ++i) {
      if (i == 9) inode = f;
    }
  }
  if (inode.empty() || inode == "0") return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// A raw viewer of terminal id with a receive window of 4 KiB, its request sent; -1 when that failed.
int narrow_viewer(int port, const std::string& id) {
  int fd = tolvo::testing::connect_loopback(port);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req = "GET /api/term/" + id + "/out HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kOwner +
                    "\r\nX-Pelk-Mobile: 1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A viewer that stops reading falls behind and is dropped; its stream then ends once the
// bridge's writes to it stall for the write time-out, and the bridge lets go of its socket.
// The terminal and its other viewers go on.
TEST_F(Terms, AViewerThatNeverReadsIsEnded) {
  start({"TOLVO_TEST_WRITE_TIMEOUT_MS=1000"});
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "desk-1", "-x", "200", "-y", "50", "/bin/sh"}));
  auto o = open({{"session", kPaneSession}});
  ASSERT_EQ(o.status, 200) << o.body;
  const std::string id = o.body["id"];
  ASSERT_EQ(post("/api/term/" + id + "/claim", {{"on", true}}).status, 200);

  int stuck = narrow_viewer(b_->port(), id);
  ASSERT_GE(stuck, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(::getsockname(stuck, reinterpret_cast<sockaddr*>(&me), &len), 0);
  const int from = ntohs(me.sin_port);
  ASSERT_TRUE(wait_until([&] { return holds_connection(b_->pid(), b_->port(), from); }, 5s));

  ASSERT_EQ(keys(id, "yes flood-flood-flood-flood-flood-flood-flood-flood\r").status, 200);
  EXPECT_TRUE(wait_until([&] { return !holds_connection(b_->pid(), b_->port(), from); }, 60s));
  ASSERT_EQ(keys(id, std::string("\x03")).status, 200);
  ::close(stuck);

  StreamClient later(b_->port(), "/api/term/" + id + "/out", bearer_headers(kOwner));
  ASSERT_EQ(later.status(), 200);
  ASSERT_EQ(keys(id, "echo after-$((40+2))\r").status, 200);
  EXPECT_NE(later.until("after-42", 20s).find("after-42"), std::string::npos);
}

// A viewer that reads slowly through a small window, so that the bridge's writes to it fill
// its socket part-way through a chunk, gets the same bytes as a viewer that keeps up.
TEST_F(Terms, ASlowViewerGetsTheSameBytes) {
  start();
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "desk-1", "-x", "100", "-y", "30", "/bin/sh"}));
  auto o = open({{"session", kPaneSession}});
  ASSERT_EQ(o.status, 200) << o.body;
  const std::string id = o.body["id"];
  ASSERT_EQ(post("/api/term/" + id + "/claim", {{"on", true}}).status, 200);

  StreamClient fast(b_->port(), "/api/term/" + id + "/out", bearer_headers(kOwner));
  ASSERT_EQ(fast.status(), 200);
  int slow = narrow_viewer(b_->port(), id);
  ASSERT_GE(slow, 0);
  timeval tv{.tv_sec = 0, .tv_usec = 100'000};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fast.drain(300ms);

  ASSERT_EQ(keys(id, "echo MARK-$((1+1)); seq 1 20000; echo END-$((2+2))\r").status, 200);
  const std::string seen = fast.until("END-4", 20s);
  ASSERT_NE(seen.find("END-4"), std::string::npos);
  // The slow viewer: 4 KiB at a time, a pause between reads, the chunk framing taken off.
  std::string raw, body;
  auto dechunk = [&] {
    for (;;) {
      auto crlf = raw.find("\r\n");
      if (crlf == std::string::npos) return;
      size_t size = std::stoul(raw.substr(0, crlf), nullptr, 16);
      if (raw.size() < crlf + 2 + size + 2) return;
      ASSERT_EQ(raw.substr(crlf + 2 + size, 2), "\r\n");
      body += raw.substr(crlf + 2, size);
      raw.erase(0, crlf + 2 + size + 2);
    }
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  bool head = false;
  while (body.find("END-4") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
    char buf[4096];
    ssize_t n = ::recv(slow, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) raw.append(buf, size_t(n));
    if (!head) {
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw.substr(0, end);
      raw.erase(0, end + 4);
      head = true;
    }
    dechunk();
  }
  ::close(slow);
  // From the output's first line on (each viewer's start differs by the redraws it caused).
  auto from_mark = [](const std::string& s) {
    auto at = s.find("MARK-2");
    auto end = s.find("END-4");
    return at == std::string::npos || end == std::string::npos ? std::string() : s.substr(at, end - at);
  };
  ASSERT_FALSE(from_mark(seen).empty());
  EXPECT_TRUE(from_mark(body) == from_mark(seen)) << body.size() << " bytes against " << seen.size();
}

// A direct thread whose agent went to sleep (after a failed turn) gets its terminal back
// without the agent being started again.
TEST_F(Terms, AsleepThreadsTerminalOpensWithoutWakingTheAgent) {
  const fs::path record = tmp_.path() / "record.jsonl";
  json down = {{"error", {{"code", -32603}, {"message", "the model is down"}}}};
  write_file(scenario_, json{{"record", record.string()}, {"methods", {{"session/prompt", down}}}}.dump());
  start();
  const std::string id = thread();
  ASSERT_TRUE(id.starts_with("acp-")) << id;
  const std::string term = "=tolvo-acp-" + id.substr(4, 12);
  auto row = [&] { return call("GET", "/api/sessions/" + id + "?live=1").body.value("session", json::object()); };
  auto starts = [&] {
    std::string lines = read_file(record);
    size_t n = 0;
    for (size_t at = lines.find("\"initialize\""); at != std::string::npos; at = lines.find("\"initialize\"", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return tmux({"has-session", "-t", term}).has_value(); }, tolvo::testing::slack(15s)));
  ASSERT_TRUE(wait_until(
      [&] {
        json s = row();
        return s.value("status", "") == "failed" && !s.value("/run/live"_json_pointer, true);
      },
      tolvo::testing::slack(30s)))
      << row();
  ASSERT_TRUE(tmux({"kill-session", "-t", term}));
  ASSERT_EQ(starts(), 1u);

  auto t = open({{"session", id}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_TRUE(tmux({"has-session", "-t", term}));
  // A wake would have begun before the answer: the thread would read as starting.
  json after = row();
  EXPECT_NE(after.value("status", ""), "starting") << after;
  EXPECT_FALSE(after.value("/run/live"_json_pointer, true)) << after;
  EXPECT_EQ(starts(), 1u);
}

// No server a terminal starts holds the bridge's key: not in its global environment, not in
// a shell on it, not in a session made on it later.
TEST_F(Terms, NoBridgeSecretInTmux) {
  owner_ = std::string(64, 'f');  // a key setting is the owner's own key
  start({"TOLVO_KEY=" + owner_});
  const std::string id = thread();
  ASSERT_TRUE(id.starts_with("acp-")) << id;
  // The thread's start made one: begin without a server (asked again while one still answers,
  // as a start still under way under load may make it anew).
  ASSERT_TRUE(wait_until([&] {
    std::ignore = tmux({"kill-server"});
    return !tmux({"list-sessions"}).has_value();
  }, tolvo::testing::slack(10s)));
  auto shell = open({{"session", id}, {"shell", true}});
  ASSERT_EQ(shell.status, 200) << shell.body;
  const std::string sid = shell.body["id"];
  StreamClient out(b_->port(), "/api/term/" + sid + "/out", bearer_headers(owner_));
  ASSERT_EQ(out.status(), 200);
  ASSERT_EQ(post("/api/term/" + sid + "/claim", {{"on", true}}).status, 200);
  ASSERT_EQ(keys(sid, "env | grep -c TOLVO_KEY= ; echo done-$((1+1))\r").status, 200);
  std::string seen = out.until("done-2", 10s);
  EXPECT_NE(seen.find("0\r\ndone-2"), std::string::npos) << seen.substr(seen.size() > 400 ? seen.size() - 400 : 0);
  expect_no_key({});
}

// The same for the SSH shells' own server: a shell to a computer added for the terminal only,
// over a real sshd.
TEST_F(Terms, NoBridgeSecretInTheSshShellsTmux) {
  TOLVO_NEED_SSHD();
  hosts::testing_sshd::Sshd sshd;
  ASSERT_EQ(sshd.why(), "");
  for (const char* p : {"ssh", "ssh-keygen", "ssh-keyscan"}) fs::create_symlink(fs::path("/usr/bin") / p, bin_ / p);
  owner_ = std::string(64, 'f');
  start({"TOLVO_KEY=" + owner_, "TOLVO_TEST_CHANNEL_SECRET=" + kSecret});
  auto local = [&](const std::string& path, const json& body) {
    auto r = b_->call("POST", path, body.dump(), b_->local_headers(), 0, tolvo::testing::slack(90s));
    EXPECT_TRUE(r) << path;
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  const auto login = sshd.login();
  json spec = {{"name", "Lab"},         {"address", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshd.user()},
               {"auth", login.auth},   {"key", login.key},       {"secret", sshd.password()},
               {"terminalOnly", true}};
  spec["fingerprint"] = local("/companion/hosts/test", spec).value("fingerprint", "");
  auto added = local("/companion/hosts/add", spec);
  ASSERT_EQ(added.value("/host/target"_json_pointer, std::string()), sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()))
      << added << b_->err();
  auto listed = b_->call("GET", "/api/hosts", "", channel_headers(kSecret, owner_));
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : listed.error().message());
  const std::string hid = json::parse(listed->body).value("/shells/0/id"_json_pointer, std::string());
  auto shell = b_->call("POST", "/api/hosts/" + hid + "/shells", "{}", channel_headers(kSecret, owner_), 0, 30s);
  ASSERT_TRUE(shell && shell->status == 200) << (shell ? shell->body : shell.error().message());

  std::string socket;
  for (const auto& e : fs::directory_iterator(sockets_.path() / ("tmux-" + std::to_string(::getuid())))) {
    if (e.path().filename().string().starts_with("tolvo-ssh-")) socket = e.path().filename().string();
  }
  ASSERT_FALSE(socket.empty());
  // Its pane is ssh itself, signed in there.
  ASSERT_TRUE(wait_until([&] { return tmux({"-L", socket, "list-panes", "-a", "-F", "#{pane_current_command}"}).value_or("").starts_with("ssh"); },
                         tolvo::testing::slack(10s)));
  expect_no_key({"-L", socket});
}

}  // namespace
}  // namespace tolvo::test
