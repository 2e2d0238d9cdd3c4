// Shared desktops through a running bridge whose screen helper is the stand-in (tests/
// fakescreen): the gates by role and door, the stream's head and first frame, the clamped
// start line, input batches and input-stream lines, lag reports, the companion's switch, a
// revoked phone's stream, the screen's file list and careful download, the sandbox routes on a
// bridge without a container engine, and the remote desktops' list with the companion's add and
// remove.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '7');

// An input stream: a chunked POST whose lines go out one by one while answer lines come back.
class LineStream {
 public:
  LineStream(int port, const std::string& path, const net::Headers& headers, const std::string& type)
      : fd_(tolvo::testing::connect_loopback(port)) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [k, v] : headers.all()) req += k + ": " + v + "\r\n";
    req += "Content-Type: " + type + "\r\n\r\n";
    send(req);
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LineStream() { ::close(fd_); }
  void line(const std::string& text) {
    std::string body = text + "\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    send(size + body + "\r\n");
  }
  // The head, once it came.
  std::string head() {
    fill([&] { return raw_.find("\r\n\r\n") != std::string::npos; }, 5s);
    auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string h = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    return h;
  }
  // The next answer line parsed; null when none came in time.
  json next(std::chrono::milliseconds timeout = 5s) {
    fill([&] { return dechunk(), body_.find('\n') != std::string::npos; }, timeout);
    auto nl = body_.find('\n');
    if (nl == std::string::npos) return nullptr;
    json j = json::parse(body_.substr(0, nl), nullptr, false);
    body_.erase(0, nl + 1);
    return j;
  }
  bool ended(std::chrono::milliseconds timeout) {
    fill([&] { return closed_ || raw_.find("0\r\n\r\n") != std::string::npos; }, timeout);
    return closed_ || raw_.find("0\r\n\r\n") != std::string::npos;
  }

 private:
  void send(const std::string& s) { std::ignore = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  template <class P>
  void fill(P&& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (!done() && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) raw_.append(buf, static_cast<size_t>(n));
      if (n == 0) {
        closed_ = true;
        return;
      }
    }
  }
  void dechunk() {
    for (;;) {
      auto crlf = raw_.find("\r\n");
      if (crlf == std::string::npos || crlf == 0) return;
      size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      if (size == 0 || raw_.size() < crlf + 2 + size + 2) return;
      body_ += raw_.substr(crlf + 2, size);
      raw_.erase(0, crlf + 2 + size + 2);
    }
  }
  int fd_;
  bool closed_ = false;
  std::string raw_, body_;
};

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    fs::path fake = testing::build_dir() / "tests" / "fakescreen" / "fakescreen";
    ASSERT_TRUE(fs::exists(fake)) << fake;
    auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, "TOLVO_SCREEN_HELPER=" + fake.string(),
                                          "FAKESCREEN_DIR=" + helper_.path().string()}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    auto keeper = pair::Keeper::load(b->dir(), "");
    ASSERT_TRUE(keeper) << keeper.error().message();
    keeper_ = *keeper;
    auto o = keeper_->device_store().add_device("Owner phone", "owner");
    auto m = keeper_->device_store().add_device("Member phone", "member");
    ASSERT_TRUE(o && m);
    owner_ = o->token;
    owner_id_ = o->device.id;
    member_ = m->token;
  }

  struct Got {
    int status = 0;
    json body;
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
  };
  Got call(const std::string& method, const std::string& path, const std::string& body, net::Headers h) {
    auto res = b->call(method, path, body, std::move(h));
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  Got owner(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, body, channel_headers(kSecret, owner_));
  }
  Got companion(const std::string& path, const json& body) { return call("POST", path, body.dump(), b->local_headers()); }
  void switch_on(bool on) { ASSERT_EQ(companion("/companion/screen", {{"on", on}}).status, 204); }

  // The helper's lines so far, without their pids.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : str_lines(read_file(helper_.path() / "lines"))) {
      auto sp = l.find(' ');
      if (sp != std::string::npos) out.push_back(l.substr(sp + 1));
    }
    return out;
  }
  static std::vector<std::string> str_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
      auto nl = s.find('\n', at);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  bool has_line(const std::string& want) {
    auto ls = lines();
    return std::find(ls.begin(), ls.end(), want) != ls.end();
  }
  // Cues every running stand-in helper.
  void cue(const std::string& text) {
    for (const auto& e : fs::directory_iterator(helper_.path())) {
      if (!e.path().filename().string().starts_with("cue-")) continue;
      write_file(e.path(), text + "\n", fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  bool helper_started() {
    return wait_until([&] {
      for (const auto& e : fs::directory_iterator(helper_.path()))
        if (e.path().filename().string().starts_with("cue-")) return true;
      return false;
    }, 10s);
  }

  TempDir helper_{"screens-helper"};
  std::unique_ptr<Bridge> b;
  std::shared_ptr<pair::Keeper> keeper_;
  std::string owner_, owner_id_, member_;
};

TEST_F(Screens, GatesByRoleAndDoor) {
  auto stream = [&](const std::string& token, bool channel) {
    return call("GET", "/api/screen/stream", "", channel ? channel_headers(kSecret, token) : bearer_headers(token))
        .error();
  };
  // Off: everyone hears that first.
  EXPECT_EQ(stream(member_, true), "screen_off");
  EXPECT_EQ(stream(owner_, false), "screen_off");
  switch_on(true);
  EXPECT_EQ(stream(member_, true), "owner_only");
  EXPECT_EQ(stream(owner_, false), "channel_required");
  for (const char* path : {"/api/screen/input", "/api/screen/claim", "/api/screen/lag"}) {
    EXPECT_EQ(call("POST", path, "{}", bearer_headers(owner_)).error(), "channel_required") << path;
  }
  // A member's screen answer has the three keys only.
  auto m = call("GET", "/api/screen", "", channel_headers(kSecret, member_));
  EXPECT_EQ(m.body, (json{{"available", true}, {"on", true}, {"owner", false}}));
  // The companion's routes are not there for a phone.
  auto res = b->call("POST", "/companion/screen", R"({"on":true})", bearer_headers(owner_));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(companion("/companion/screen", {{"on", "yes"}}).error(), "bad_request");
  // The live stream's machine object tells the owner the screen is on.
  StreamClient live(b->port(), owner_, "/api/stream");
  ASSERT_EQ(live.status(), 200);
  live.line();
  EXPECT_EQ(json::parse(live.line(), nullptr, false)["machine"]["screen"], "on");
}

TEST_F(Screens, StreamInputAndTheSwitch) {
  write_file(helper_.path() / "info",
             R"({"screen":true,"input":false,"displays":[{"id":"1","name":"Main","w":800,"h":600,"main":true}]})");
  switch_on(true);
  StreamClient s(b->port(), "/api/screen/stream?fps=500&kbps=50&maxw=10000", channel_headers(kSecret, owner_));
  ASSERT_EQ(s.status(), 200);
  EXPECT_NE(s.head().find("Content-Type: application/octet-stream"), std::string::npos) << s.head();
  ASSERT_TRUE(helper_started());
  EXPECT_TRUE(wait_until([&] { return has_line(R"({"fps":60,"kbps":200,"maxw":7680,"t":"start"})"); }, 5s))
      << read_file(helper_.path() / "lines");
  cue(R"(I {"w":800,"h":600,"display":"1"})");
  std::string first = s.until("display", 5s);
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first.substr(0, 5), std::string("I\0\0\0", 4) + char(first.size() - 5));

  // The owner's answer now shows the helper's info and the watcher.
  auto g = owner("GET", "/api/screen");
  EXPECT_EQ(g.body["permissions"], (json{{"screen", true}, {"input", false}}));
  EXPECT_EQ(g.body["displays"][0]["name"], "Main");
  EXPECT_EQ(g.body["watching"], json::array({"Owner phone"}));
  EXPECT_EQ(g.body["mine"], false);

  // Input: refused bodies, then control and one move.
  json move = {{"t", "move"}, {"x", 0.5}, {"y", 2}};
  EXPECT_EQ(owner("POST", "/api/screen/input", json{{"events", json::array()}}.dump()).error(), "bad_request");
  EXPECT_EQ(owner("POST", "/api/screen/input", json{{"events", {move}}, {"release", true}}.dump()).error(), "bad_request");
  EXPECT_EQ(owner("POST", "/api/screen/input", json{{"events", {move}}, {"x", 1}}.dump()).error(), "bad_request");
  EXPECT_EQ(owner("POST", "/api/screen/input", json{{"events", {move}}}.dump()).error(), "not_claimed");
  EXPECT_EQ(owner("POST", "/api/screen/input", json{{"events", json::array({move, move, move}).get<std::vector<json>>()},
                                                     {"claim", true}}.dump()).body,
            (json{{"ok", true}, {"sent", 3}, {"control", true}}));
  EXPECT_TRUE(wait_until([&] { return has_line(R"({"t":"move","x":0.5,"y":1})"); }, 5s));
  EXPECT_EQ(owner("POST", "/api/screen/claim", "{}").error(), "bad_request");
  EXPECT_EQ(owner("POST", "/api/screen/claim", R"({"on":false})").body, (json{{"ok", true}, {"control", false}}));

  // Lag reports.
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({"ms":0})", 204}, {"{}", 204}, {R"({"ms":600000})", 204}, {R"({"ms":600001})", 400},
           {R"({"ms":-1})", 400}, {R"({"ms":1.5})", 400}, {R"({"ms":1,"x":2})", 400},
           {R"({"ms":1})" + std::string(1100, ' '), 400}}) {
    EXPECT_EQ(owner("POST", "/api/screen/lag", body).status, status) << body;
  }

  // Switching off ends the stream and the next answer says so.
  EXPECT_EQ(companion("/companion/screen", json::object()).status, 204);
  EXPECT_TRUE(s.ends_within(5s));
  EXPECT_EQ(owner("GET", "/api/screen").body["on"], false);
}

TEST_F(Screens, InputStreamLines) {
  switch_on(true);
  StreamClient s(b->port(), "/api/screen/stream", channel_headers(kSecret, owner_));
  ASSERT_EQ(s.status(), 200);
  ASSERT_TRUE(helper_started());
  json move = {{"t", "move"}, {"x", 0.1}, {"y", 0.2}};
  {
    LineStream ls(b->port(), "/api/screen/input/stream", channel_headers(kSecret, owner_),
                  "application/x-ndjson; control=ordered");
    std::string head = ls.head();
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    EXPECT_NE(head.find("application/x-ndjson; control=ordered"), std::string::npos) << head;
    const std::string ordered = "send 1 to 256 events, a claim, or a release alone";
    std::vector<std::pair<json, json>> table = {
        {{{"claim", true}, {"seq", 5}}, {{"control", true}, {"ok", true}, {"sent", 0}, {"seq", 5}}},
        {{{"events", {move}}, {"seq", 6}}, {{"control", true}, {"ok", true}, {"sent", 1}, {"seq", 6}}},
        {{{"claim", true}, {"release", true}, {"seq", 7}},
         {{"control", true}, {"error", "bad_request"}, {"message", ordered}, {"ok", false}, {"seq", 7}}},
        {{{"release", true}, {"events", {move}}, {"seq", 8}},
         {{"control", true}, {"error", "bad_request"}, {"message", ordered}, {"ok", false}, {"seq", 8}}},
        {{{"what", 1}, {"seq", 9}},
         {{"control", true}, {"error", "bad_request"}, {"message", ordered}, {"ok", false}, {"seq", 9}}},
        {{{"release", true}, {"seq", 10}}, {{"control", false}, {"ok", true}, {"sent", 0}, {"seq", 10}}},
        {{{"events", {move}}, {"seq", 11}},
         {{"control", false}, {"error", "not_claimed"}, {"message", "Take control first."}, {"ok", false}, {"seq", 11}}},
    };
    for (const auto& [line, want] : table) {
      ls.line(line.dump());
      ls.line("   ");  // blank lines get no answer
      EXPECT_EQ(ls.next(), want) << line;
    }
    std::vector<json> many(257, move);
    ls.line(json{{"events", many}, {"seq", 12}}.dump());
    EXPECT_EQ(ls.next().value("message", ""), ordered);
    many.pop_back();
    ls.line(json{{"events", many}, {"claim", true}, {"seq", 13}}.dump());
    EXPECT_EQ(ls.next().value("sent", 0), 256);
    // A line too long for the reader ends the answer.
    ls.line(std::string(70000, ' ') + "{}");
    EXPECT_TRUE(ls.ended(5s));
  }
  {
    LineStream plain(b->port(), "/api/screen/input/stream", channel_headers(kSecret, owner_), "application/x-ndjson");
    EXPECT_NE(plain.head().find("application/x-ndjson; control=ordered"), std::string::npos);
    plain.line(R"({"release":true,"seq":1})");
    EXPECT_EQ(plain.next(), (json{{"control", true}, {"error", "bad_request"}, {"message", "send 1 to 256 events"},
                                  {"ok", false}, {"seq", 1}}));
    // A revoked phone's next line ends the stream.
    ASSERT_TRUE(keeper_->device_store().revoke_id(owner_id_));
    EXPECT_TRUE(s.ends_within(5s));
    std::this_thread::sleep_for(2500ms);  // the revocation check runs every 2 s
    plain.line("");
    plain.line(R"({"events":[{"t":"move","x":0,"y":0}]})");
    EXPECT_EQ(plain.next(), (json{{"error", "unauthorized"}, {"message", "This device is no longer paired with this Mac."},
                                  {"ok", false}}));
    EXPECT_TRUE(plain.ended(5s));
  }
}

TEST_F(Screens, FilesOfTheHomeFolder) {
  switch_on(true);
  fs::path home = b->home();
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Desktop");
  write_file(home / "Downloads" / "a.txt", "alpha");
  write_file(home / "Desktop" / "b.txt", "beta");
  write_file(home / "Downloads" / ".hidden", "x");
  fs::create_symlink(home / "Downloads" / "a.txt", home / "Desktop" / "link.txt");
  auto list = owner("GET", "/api/screen/files");
  ASSERT_EQ(list.status, 200) << list.body;
  std::set<std::string> names;
  for (const auto& f : list.body["files"]) names.insert(f["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));

  auto file = owner("GET", "/api/screen/file?path=" + (home / "Desktop" / "link.txt").string());
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body["name"], "a.txt");
  EXPECT_EQ(*crypto::base64_decode(file.body["data"].get<std::string>()), "alpha");
  fs::create_hard_link(home / "Desktop" / "b.txt", home / "Desktop" / "b2.txt");
  EXPECT_EQ(owner("GET", "/api/screen/file?path=" + (home / "Desktop" / "b.txt").string()).error(), "linked");
  ASSERT_EQ(::mkfifo((home / "Desktop" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(owner("GET", "/api/screen/file?path=" + (home / "Desktop" / "pipe").string()).status, 404);
  EXPECT_EQ(owner("GET", "/api/screen/file?path=Desktop/b.txt").status, 404);
  EXPECT_EQ(owner("GET", "/api/screen/file?path=/etc/hostname").status, 404);
  fs::create_symlink("/etc/hostname", home / "Desktop" / "out.txt");
  EXPECT_EQ(owner("GET", "/api/screen/file?path=" + (home / "Desktop" / "out.txt").string()).status, 404);
  write_file(home / "Desktop" / "big", std::string(26214401, 'x'));
  EXPECT_EQ(owner("GET", "/api/screen/file?path=" + (home / "Desktop" / "big").string()).error(), "too_large");
  fs::resize_file(home / "Desktop" / "big", 26214400);
  EXPECT_EQ(owner("GET", "/api/screen/file?path=" + (home / "Desktop" / "big").string()).status, 200);

  // Uploads land under free names in Downloads.
  json up = {{"name", "../../x/notes.txt"}, {"data", crypto::base64_encode("hi")}};
  auto first = owner("POST", "/api/screen/upload", up.dump());
  auto second = owner("POST", "/api/screen/upload", up.dump());
  EXPECT_EQ(first.body.value("path", ""), (home / "Downloads" / "notes.txt").string()) << first.body;
  EXPECT_EQ(second.body.value("path", ""), (home / "Downloads" / "notes (2).txt").string()) << second.body;
}

TEST_F(Screens, SandboxesAndRemoteDesktops) {
  // The bridge's sandbox manager answers: a session with none, a bad id, and no desktop or
  // files for a box that does not run.
  auto none = owner("GET", "/api/sessions/sess-0001/sandbox");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body.value("state", ""), "none") << none.body;
  EXPECT_EQ(none.body["watching"], json::array());
  struct Refused {
    std::string method, path, error;
  };
  for (const auto& c : std::vector<Refused>{{"POST", "/api/sessions/x/sandbox", "bad_request"},
                                            {"GET", "/api/sessions/sess-0001/sandbox/stream", "not_running"},
                                            {"POST", "/api/sessions/sess-0001/sandbox/upload", "not_running"},
                                            {"GET", "/api/sessions/sess-0001/sandbox/files", "not_running"}}) {
    EXPECT_EQ(owner(c.method, c.path, "{}").error(), c.error) << c.path;
  }

  auto add = companion("/companion/remotes/add", {{"name", "  Office  "}, {"protocol", "vnc"}, {"host", " 192.168.1.20 "},
                                                 {"port", 5901}, {"password", "pw"}, {"id", "ignored"}, {"extra", 1}});
  ASSERT_EQ(add.status, 200) << add.body;
  std::string id = add.body["remote"]["id"];
  EXPECT_EQ(add.body["remote"], (json{{"id", id}, {"name", "Office"}, {"protocol", "vnc"}, {"host", "192.168.1.20"},
                                      {"port", 5901}}));
  EXPECT_EQ(companion("/companion/remotes/add", {{"name", "X"}, {"protocol", "vnc"}, {"host", "h"}, {"password", "a\nb"}})
                .body.value("message", "")
                .rfind("not a desktop", 0),
            0u);
  auto mine = owner("GET", "/api/remotes");
  EXPECT_EQ(mine.body["remotes"].size(), 1u);
  EXPECT_FALSE(mine.body["remotes"][0].contains("user"));
  EXPECT_EQ(call("GET", "/api/remotes", "", channel_headers(kSecret, member_)).body, (json{{"remotes", json::array()}}));
  auto full = call("GET", "/companion/remotes", "", b->local_headers());
  EXPECT_EQ(full.body["remotes"][0]["secret"], true);
  EXPECT_FALSE(full.body["remotes"][0].contains("domain"));
  EXPECT_EQ(call("GET", "/api/remotes/" + id + "/stream", "", channel_headers(kSecret, member_)).error(), "owner_only");
  EXPECT_EQ(call("GET", "/api/remotes/" + id + "/stream", "", bearer_headers(owner_)).error(), "channel_required");
  EXPECT_EQ(owner("GET", "/api/remotes/0123456789abcdef/stream").error(), "not_found");
  EXPECT_EQ(companion("/companion/remotes/test", {{"protocol", "vnc"}, {"host", "8.8.8.8"}, {"port", 5900}}).body.value("ok", true),
            false);

  // RDP runs in a gateway container of the sandboxes' runtime, which has no engine here.
  EXPECT_EQ(companion("/companion/remotes/test", {{"protocol", "rdp"}, {"host", "192.168.1.30"}, {"user", "me"}})
                .body.value("error", ""),
            "remote_unsupported");

  EXPECT_EQ(companion("/companion/remotes/remove", {{"id", id}}).status, 204);
  EXPECT_EQ(companion("/companion/remotes/remove", {{"id", id}}).error(), "not_found");
  EXPECT_EQ(owner("GET", "/api/remotes").body, (json{{"remotes", json::array()}}));
  EXPECT_EQ(call("POST", "/companion/remotes/add", std::string(9000, ' '), b->local_headers()).error(), "bad_request");
}

// The frames a stream brought until want holds of them or timeout passes: kind and payload.
std::vector<std::pair<char, std::string>> frames_until(StreamClient& s,
                                                       const std::function<bool(char, const std::string&)>& want,
                                                       std::chrono::milliseconds timeout) {
  std::vector<std::pair<char, std::string>> out;
  std::string buf;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    buf += s.drain(200ms);
    while (buf.size() >= 5) {
      size_t n = (size_t(uint8_t(buf[1])) << 24) | (size_t(uint8_t(buf[2])) << 16) | (size_t(uint8_t(buf[3])) << 8) |
                 size_t(uint8_t(buf[4]));
      if (buf.size() < 5 + n) break;
      out.emplace_back(buf[0], buf.substr(5, n));
      buf.erase(0, 5 + n);
      if (want(out.back().first, out.back().second)) return out;
    }
  }
  return out;
}

// The real screen helper, on Xvfb for this computer's screen and against Xvnc for a remote
// desktop.
class RealScreens : public Screens {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    REQUIRE_PROGRAMS("Xvfb", "Xvnc", "xdotool");
    ASSERT_TRUE(fs::exists(testing::tolvo_binary("tolvo-screen")));
    x_.emplace(helper::test::XServer::Options{.w = 800, .h = 600});
    ASSERT_TRUE(x_->ok());
    // No helper setting: the one built beside the program is found.
    auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, x_->env()}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    auto keeper = pair::Keeper::load(b->dir(), "");
    ASSERT_TRUE(keeper);
    keeper_ = *keeper;
    auto o = keeper_->device_store().add_device("Owner phone", "owner");
    ASSERT_TRUE(o);
    owner_ = o->token;
  }
  std::optional<helper::test::XServer> x_;
};

bool key_video(char kind, const std::string& p) { return kind == 'V' && !p.empty() && (p[0] & 1); }

TEST_F(RealScreens, ThisComputersScreenOnXvfb) {
  switch_on(true);
  auto g = owner("GET", "/api/screen");
  EXPECT_EQ(g.body["permissions"], (json{{"screen", true}, {"input", true}})) << g.body;
  ASSERT_TRUE(g.body["displays"].is_array() && !g.body["displays"].empty()) << g.body;
  StreamClient s(b->port(), "/api/screen/stream?maxw=640", channel_headers(kSecret, owner_));
  ASSERT_EQ(s.status(), 200);
  auto got = frames_until(s, key_video, 20s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first, 'I');
  EXPECT_TRUE(key_video(got.back().first, got.back().second)) << got.size() << " frames, none a key frame";
}

// A large copy on this computer's screen, which xclip sends in pieces (INCR), reaches the
// phone in control, cut to the clip bound.
TEST_F(RealScreens, ALargeCopyReachesThePhoneInControl) {
  REQUIRE_PROGRAMS("xclip");
  switch_on(true);
  StreamClient s(b->port(), "/api/screen/stream?maxw=640", channel_headers(kSecret, owner_));
  ASSERT_EQ(s.status(), 200);
  ASSERT_FALSE(frames_until(s, key_video, 20s).empty());
  auto in = owner("POST", "/api/screen/input", json{{"claim", true}, {"events", {{{"t", "clipsync"}, {"on", true}}}}}.dump());
  ASSERT_EQ(in.body, (json{{"ok", true}, {"sent", 1}, {"control", true}}));
  const std::string text = "é" + std::string(49149, 'x') + "é" + std::string(3 << 20, 'y');
  std::vector<proc::Child> copies;  // killed and reaped when the test ends
  std::vector<std::pair<char, std::string>> got;
  // The watch takes no copy made before it started: copy again until one comes.
  for (int i = 0; i < 3 && (got.empty() || got.back().first != 'C'); ++i) {
    auto c = proc::Child::start({.argv = {"xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-quiet"},
                                 .env = {x_->env()}, .in = proc::Stdio::Pipe, .out = proc::Stdio::Null,
                                 .err = proc::Stdio::Null});
    ASSERT_TRUE(c) << c.error().message();
    std::ignore = proc::write_no_sigpipe(c->stdin_fd(), text.data(), text.size());
    c->close_stdin();
    copies.push_back(std::move(*c));
    got = frames_until(s, [](char kind, const std::string&) { return kind == 'C'; }, 8s);
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().first, 'C') << "no clipboard frame came";
  // The second "é" would pass the bound: the text ends before it.
  EXPECT_EQ(got.back().second, text.substr(0, 2 + 49149));
}

TEST_F(RealScreens, ARemoteDesktopOnXvnc) {
  int port = 0;
  ::close(testing::listen_loopback(0, &port));
  helper::test::XServer vnc({.w = 640, .h = 480, .vnc = true, .rfb_port = port});
  ASSERT_TRUE(vnc.ok());
  json form = {{"name", "Lab"}, {"protocol", "vnc"}, {"host", "127.0.0.1"}, {"port", port}};
  auto test = companion("/companion/remotes/test", form);
  EXPECT_EQ(test.body.value("ok", false), true) << test.body;
  EXPECT_EQ(test.body.value("w", 0), 640);
  auto add = companion("/companion/remotes/add", form);
  ASSERT_EQ(add.status, 200) << add.body;
  std::string id = add.body["remote"]["id"];
  StreamClient s(b->port(), "/api/remotes/" + id + "/stream", channel_headers(kSecret, owner_));
  ASSERT_EQ(s.status(), 200);
  auto got = frames_until(s, key_video, 20s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first, 'I') << got.front().second;
  auto in = owner("POST", "/api/remotes/" + id + "/input",
                  json{{"claim", true}, {"display", "ignored"}, {"events", {{{"t", "move"}, {"x", 0.5}, {"y", 0.25}}}}}.dump());
  EXPECT_EQ(in.body, (json{{"ok", true}, {"sent", 1}, {"control", true}}));
  auto near_target = [&] {
    int x = -1, y = -1;
    std::sscanf(vnc.run({"xdotool", "getmouselocation"}).out.c_str(), "x:%d y:%d", &x, &y);
    return std::abs(x - 320) <= 1 && std::abs(y - 120) <= 1;
  };
  EXPECT_TRUE(wait_until(near_target, 10s, 100ms)) << vnc.run({"xdotool", "getmouselocation"}).out;
  // Removing it ends its stream.
  EXPECT_EQ(companion("/companion/remotes/remove", {{"id", id}}).status, 204);
  EXPECT_TRUE(s.ends_within(5s));
}

}  // namespace
}  // namespace tolvo::test
