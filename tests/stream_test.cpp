// The live stream, the session events and the inbox routes of a running bridge, read by
// clients written here: plain HTTP/1.1 over loopback, NDJSON lines out of chunked bodies.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using tolvo::testing::connect_loopback;

const std::string kThread = "0123456789abcdef0123456789abcdef";
const std::string kWire = "acp-" + kThread;

size_t entries_of(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A bridge holding one restored direct thread.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = data_.path();
    fs::create_directories(d / "acp");
    {
      std::ofstream log(d / "acp" / (kThread + ".jsonl"), std::ios::binary);
      log << R"({"op":"meta","meta":{"agent":")" << agent_ << R"(","cwd":")" << fs::canonical(work_.path()).string()
          << R"(","started":"2026-01-01T00:00:00Z"}})" << "\n";
    }
    ::chmod((d / "acp" / (kThread + ".jsonl")).c_str(), 0600);
    before_start(d);
    auto b = Bridge::start({.env = env(), .dir = d});
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    key_ = std::string(str::trim(read_file(d / "key")));
  }
  virtual void before_start(const fs::path&) {}
  net::Headers auth() const {
    net::Headers h;
    h.set("Authorization", "Bearer " + key_);
    h.set("X-Pelk-Mobile", "1");
    return h;
  }
  net::ClientResponse post(const std::string& path, const std::string& body) {
    auto h = auth();
    h.set("Content-Type", "application/json");
    auto r = bridge_->call("POST", path, body, h);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::ClientResponse{};
  }
  StreamClient open(const std::string& query = "", const std::string& token = "") {
    return StreamClient(bridge_->port(), token.empty() ? key_ : token, "/api/stream" + query);
  }

  virtual std::vector<std::string> env() { return {}; }

  TempDir data_{"stream-data"};
  TempDir work_{"stream-work"};
  std::unique_ptr<Bridge> bridge_;
  std::string key_;
  std::string agent_ = "claude";
};

TEST_F(Stream, OpensWithTheThreadAndCarriesItsChangesAsActLines) {
  auto c = open();
  ASSERT_EQ(c.status(), 200);
  EXPECT_NE(c.head().find("application/x-ndjson"), std::string::npos);
  json hello = json::parse(c.line());
  json snap = json::parse(c.line());
  ASSERT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["v"], 1);
  ASSERT_EQ(snap["t"], "snapshot");
  EXPECT_EQ(snap["seq"], hello["seq"]);
  ASSERT_EQ(snap["sessions"].size(), 1u);
  EXPECT_EQ(snap["sessions"][0]["id"], kWire);

  // A pin reaches the open stream as one act line, and shows in the inbox.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post("/api/inbox", json{{"id", kWire}, {"pin", true}}.dump()).status, 200);
  std::string line = c.line(3s);
  ASSERT_FALSE(line.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::slack(2s));
  json act = json::parse(line);
  EXPECT_EQ(act["t"], "act");
  EXPECT_EQ(act["kind"], "session");
  EXPECT_EQ(act["seq"], hello["seq"].get<int64_t>() + 1);
  EXPECT_EQ(act["session"]["pinned"], true);
  EXPECT_EQ(c.drain(2s), "");  // quiet passes make no line

  auto inbox = bridge_->get("/api/inbox", auth());
  ASSERT_TRUE(inbox);
  EXPECT_EQ(json::parse(inbox->body)["entries"][kWire]["pinned"], true);

  // A phone that resumes after that line gets the hello only; one line earlier, the line.
  const std::string epoch = hello["epoch"];
  auto again = open("?epoch=" + epoch + "&since=" + std::to_string(act["seq"].get<int64_t>()));
  ASSERT_EQ(again.status(), 200);
  EXPECT_EQ(json::parse(again.line())["t"], "hello");
  auto behind = open("?epoch=" + epoch + "&since=" + std::to_string(hello["seq"].get<int64_t>()));
  ASSERT_EQ(behind.status(), 200);
  behind.line();
  EXPECT_EQ(json::parse(behind.line())["seq"], act["seq"]);
}

TEST_F(Stream, InboxRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"({"id":")" + kWire + R"("})", 400, "nothing to change"},
      {R"({"id":")" + kWire + R"(","pin":null})", 400, "bad body"},
      {R"({"id":")" + kWire + R"(","unread":true})", 400, "bad body"},
      {R"({"id":")" + kWire + R"(","Pin":true})", 400, "bad body"},
      {R"({"id":"short12","pin":true})", 400, "bad session id"},
      {R"({"id":"acp_0123456789","pin":true})", 400, "bad session id"},
      {"null", 400, "bad session id"},
      {R"({"id":")" + kWire + R"(","snoozeUntil":5})", 400, "snoozeUntil must be a time or null"},
      {R"({"id":")" + kWire + R"(","snoozeUntil":"soon"})", 400, "snoozeUntil must be an RFC3339 time"},
      {R"({"id":")" + kWire + R"(","snoozeUntil":null})", 200, ""},
      {R"({"id":")" + kWire + R"(","read":true,"pin":true})", 200, ""},
      {R"({"id":")" + kWire + R"(","pin":true,"x":")" + std::string(4096, 'x') + R"("})", 400, "bad body"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/inbox", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body)["message"], c.message) << c.body.substr(0, 80);
    }
  }
  auto ok = json::parse(post("/api/inbox", R"({"id":")" + kWire + R"(","read":false})").body);
  EXPECT_EQ(ok["id"], kWire);
  EXPECT_EQ(ok["pinned"], true);
  EXPECT_FALSE(ok.contains("readAt"));
  EXPECT_FALSE(ok.contains("unread"));
}

TEST_F(Stream, DesktopInterruptAnswersAsAbsent) {
  auto bad = post("/api/sessions/bad.id.here/interrupt", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["message"], "bad session id");
  auto absent = json::parse(post("/api/sessions/pelk-session-1/interrupt", "{}").body);
  EXPECT_EQ(absent["error"], "pelk_quit");
}

TEST_F(Stream, EventsWriteTheRunningListOnce) {
  StreamClient c(bridge_->port(), key_, "/api/events");
  ASSERT_EQ(c.status(), 200);
  EXPECT_NE(c.head().find("text/event-stream"), std::string::npos);
  // No desktop app on this computer: the one line carries the daemon link's failure.
  EXPECT_EQ(c.drain(2500ms),
            "event: sessions\ndata: {\"error\":\"pelk_quit\",\"message\":\"Pelk is not installed on this Mac.\","
            "\"sessions\":[]}\n\n");
}

TEST_F(Stream, HundredStreamsOpenedAndDroppedLeaveNothingBehind) {
  const std::string proc = "/proc/" + std::to_string(bridge_->pid());
  {
    auto warm = open();  // the hub's own loop is made by the first stream
    ASSERT_EQ(warm.status(), 200);
  }
  ASSERT_TRUE(wait_until([&] { return entries_of(proc + "/fd") > 0; }, 2s));
  std::this_thread::sleep_for(500ms);
  const size_t threads = entries_of(proc + "/task"), fds = entries_of(proc + "/fd");
  {
    std::vector<std::unique_ptr<StreamClient>> many;
    for (int i = 0; i < 100; i++) many.push_back(std::make_unique<StreamClient>(bridge_->port(), key_, "/api/stream"));
    for (size_t i = 0; i < many.size(); i++) ASSERT_EQ(many[i]->status(), 200) << "stream " << i;
    for (auto& c : many) ASSERT_FALSE(c->line().empty());
  }
  // Surplus server workers end after 10 s idle.
  EXPECT_TRUE(wait_until([&] { return entries_of(proc + "/task") <= threads && entries_of(proc + "/fd") <= fds; }, 30s))
      << entries_of(proc + "/task") << " threads (" << threads << "), " << entries_of(proc + "/fd") << " fds (" << fds
      << ")";
}

// The fake agent stands on PATH as "gemini"; each of its turns takes a while.
class StreamQueue : public Stream {
 protected:
  void SetUp() override {
    agent_ = "gemini";
    fs::create_symlink(testing::fakeacp_binary(), bin_.path() / "gemini");
    write_file(scenario_, json{{"record", record_.string()},
                               {"methods", {{"session/prompt", {{"delay_ms", 700}, {"result", {{"stopReason", "end_turn"}}}}}}}}
                              .dump());
    Stream::SetUp();
  }
  std::vector<std::string> env() override {
    // GEMINI_API_KEY: a start needs the agent signed in on this computer.
    return {"PATH=" + bin_.path().string() + ":" + tolvo::testing::search_path(), "FAKEACP_SCENARIO=" + scenario_.string(),
            "GEMINI_API_KEY=g"};
  }
  json row(const std::string& id) {
    auto r = bridge_->get("/api/sessions/" + id + "?live=1", auth());
    return r ? json::parse(r->body, nullptr, false)["session"] : json();
  }
  // The prompts the agent received, in order.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "session/prompt") out.push_back(j["params"]["prompt"][0]["text"]);
    }
    return out;
  }
  TempDir bin_{"stream-bin"};
  fs::path scenario_ = bin_.path() / "scenario.json";
  fs::path record_ = bin_.path() / "record.jsonl";
};

TEST_F(StreamQueue, QueuedMessagesGoOnePerTurnAndTheFileEmpties) {
  auto first = json::parse(post("/api/sessions/" + kWire + "/resume", "{}").body);
  auto again = json::parse(post("/api/sessions/" + kWire + "/resume",
                                json{{"confirmToken", first.value("confirmToken", "")}}.dump())
                               .body);
  const std::string id = again.value("id", "");
  ASSERT_FALSE(id.empty()) << again;
  ASSERT_TRUE(wait_until([&] { return row(id)["running"] == true && row(id)["status"] == "idle"; }, 15s)) << row(id);

  ASSERT_EQ(post("/api/sessions/" + id + "/message", json{{"text", "now"}}.dump()).status, 200);
  for (const char* text : {"one", "two"}) {
    auto q = post("/api/sessions/" + id + "/message", json{{"text", text}, {"mode", "queue"}}.dump());
    ASSERT_EQ(q.status, 200) << q.body;
  }
  ASSERT_TRUE(wait_until([&] { return prompts().size() == 3; }, 15s)) << prompts().size();
  EXPECT_EQ(prompts(), (std::vector<std::string>{"now", "one", "two"}));
  ASSERT_TRUE(wait_until([&] { return row(id).value("queued", json::array()).empty(); }, 5s)) << row(id);
  EXPECT_EQ(read_file(bridge_->dir() / "queue.json").find("two"), std::string::npos);
}

// A member and two guests, one scoped to the thread and one to another project.
class StreamViews : public Stream {
 protected:
  void before_start(const fs::path& d) override {
    auto k = pair::Keeper::load(d, "");
    ASSERT_TRUE(k);
    auto member = (*k)->device_store().add_device("Member phone", "member");
    // Far enough for the streams below to open before it, in a slow sanitizer build too.
    ends_ = std::chrono::floor<std::chrono::seconds>(pair::Clock::now()) + 8s;
    auto near = (*k)->guest_store().add_guest("Near", pair::Guest{.projects = {}, .sessions = {kWire}, .mode = "watch", .ends = ends_});
    auto kept = (*k)->guest_store().add_guest("Kept", pair::Guest{.projects = {}, .sessions = {kWire}, .mode = "watch", .ends = ends_});
    auto other =
        (*k)->guest_store().add_guest("Other", pair::Guest{.projects = {"proj-x"}, .sessions = {}, .mode = "watch", .ends = ends_ + 1h});
    ASSERT_TRUE(member && near && kept && other);
    member_ = member->token;
    near_ = near->token;
    kept_ = kept->token;
    kept_id_ = kept->device.id;
    other_ = other->token;
  }
  pair::Clock::time_point ends_;
  std::string member_, near_, kept_, kept_id_, other_;
};

TEST_F(StreamViews, MembersAndGuestsSeeTheirOwnView) {
  auto owner = open();
  ASSERT_EQ(owner.status(), 200);
  json owner_hello = json::parse(owner.line());

  auto m = open("?epoch=" + owner_hello["epoch"].get<std::string>() + "&since=" +
                    std::to_string(owner_hello["seq"].get<int64_t>()),
                member_);
  ASSERT_EQ(m.status(), 200);
  json hello = json::parse(m.line());
  EXPECT_NE(hello["epoch"], owner_hello["epoch"]);
  EXPECT_EQ(json::parse(m.line())["t"], "snapshot");  // the owner's epoch does not resume a member

  auto other = open("", other_);
  ASSERT_EQ(other.status(), 200);
  other.line();
  json snap = json::parse(other.line());
  EXPECT_EQ(snap["sessions"], json::array());
  EXPECT_FALSE(snap["machine"].contains("screen"));

  auto near = open("", near_);
  auto kept = open("", kept_);
  ASSERT_EQ(near.status(), 200);
  ASSERT_EQ(kept.status(), 200);
  near.line();
  EXPECT_EQ(json::parse(near.line())["sessions"][0]["id"], kWire);
  kept.line();
  kept.line();

  // The kept guest's end moves an hour later while its stream is open.
  auto later = timefmt::rfc3339_seconds(ends_ + 1h);
  auto r = bridge_->call("POST", "/local/devices/extend", json{{"id", kept_id_}, {"ends", later}}.dump(),
                         bridge_->local_headers());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 204) << r->body;

  EXPECT_TRUE(near.ends_within(11s));
  EXPECT_FALSE(kept.ends_within(1500ms));
  EXPECT_FALSE(other.ends_within(10ms));
}

}  // namespace
}  // namespace tolvo::test
