// Direct threads over HTTP against a running bridge: a thread's road from a stopped thread of
// the data folder through resume, message, permission answer, interrupt, queue and stop to a
// second resume; the refusals of the thread and queue routes; a queue file that cannot be
// written.
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kOwner(64, 'a'), kMember(64, 'b'), kGuest(64, 'c');

json device(const std::string& id, const std::string& role, const std::string& token, json extra = json::object()) {
  json r = {{"id", id}, {"name", "Phone " + id}, {"role", role}, {"keyHash", crypto::sha256_hex(token)},
            {"created", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// A data folder with three paired phones and stopped threads, and the fake agent on PATH as
// "gemini", driven by a scenario file the test rewrites between starts.
struct World {
  TempDir data{"thread-routes"};
  TempDir work{"thread-routes-work"};
  TempDir bin{"thread-routes-bin"};
  fs::path scenario = bin.path() / "scenario.json";
  std::unique_ptr<Bridge> b;

  World() {
    write_file(data.path() / "devices.json",
               json::array({device("own1", "owner", kOwner), device("mem1", "member", kMember),
                            device("gst1", "guest", kGuest,
                                   {{"guest", {{"projects", {"p1"}}, {"mode", "reply"}, {"ends", "2099-01-01T00:00:00Z"}}}})})
                   .dump());
    fs::create_symlink(testing::fakeacp_binary(), bin.path() / "gemini");
    set_scenario(json::object());
  }

  void set_scenario(const json& s) { write_file(scenario, s.dump()); }

  // A stopped thread as a restart finds it: its log, with one user message.
  std::string stopped(const std::string& id, const std::string& agent, const std::string& first = "hi from the log") {
    fs::create_directories(data.path() / "acp");
    auto p = data.path() / "acp" / (id + ".jsonl");
    std::ofstream log(p, std::ios::binary);
    log << json{{"op", "meta"},
                {"meta", {{"agent", agent}, {"cwd", fs::canonical(work.path()).string()}, {"started", "2026-01-01T00:00:00Z"}}}}
               .dump()
        << "\n"
        << json{{"op", "add"},
                {"seq", 1},
                {"entry", {{"seq", 1}, {"role", "user"}, {"text", first}, {"at", "2026-01-01T00:00:01Z"}}}}
               .dump()
        << "\n";
    log.close();
    ::chmod(p.c_str(), 0600);
    return "acp-" + id;
  }

  void start() {
    auto r = Bridge::start({.env = {"PATH=" + bin.path().string() + ":" + tolvo::testing::search_path(),
                                    "FAKEACP_SCENARIO=" + scenario.string(),
                                    // a start needs the agent signed in on this computer
                                    "GEMINI_API_KEY=g"},
                            .dir = data.path()});
    ASSERT_TRUE(r) << r.error().message();
    b = std::move(*r);
  }

  net::Headers as(const std::string& token) const {
    net::Headers h;
    h.set("Authorization", "Bearer " + token);
    h.set("X-Pelk-Mobile", "1");
    h.set("Content-Type", "application/json");
    return h;
  }
  struct Answer {
    int status = 0;
    json body;
  };
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = kOwner) const {
    auto r = b->call(method, path, body, as(token));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  Answer post(const std::string& path, const json& body, const std::string& token = kOwner) const {
    return call("POST", path, body.dump(), token);
  }
  json row(const std::string& id) const { return call("GET", "/api/sessions/" + id + "?live=1").body["session"]; }
  bool row_is(const std::string& id, const std::function<bool(const json&)>& pred) const {
    return wait_until([&] { return pred(row(id)); }, 15s, 50ms);
  }
};

json permission_prompt() {
  json ask = {{"request",
               {{"method", "session/request_permission"},
                {"params",
                 {{"sessionId", "fake-session-1"},
                  {"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}, {"kind", "execute"}, {"status", "pending"}}},
                  {"options", json::parse(R"([{"optionId":"allow","name":"Allow","kind":"allow_once"},
                                             {"optionId":"deny","name":"Deny","kind":"reject_once"}])")}}}}}};
  return {{"methods", {{"initialize", {{"delay_ms", 300}}}, {"session/prompt", {{"do", {ask, {{"wait_reply", true}}}}}}}},
          {"on_eof", "exit"}};
}

std::string resume(World& w, const std::string& id) {
  auto first = w.post("/api/sessions/" + id + "/resume", json::object());
  EXPECT_EQ(first.status, 200) << first.body;
  auto second = w.post("/api/sessions/" + id + "/resume", {{"confirmToken", first.body.value("confirmToken", "")}});
  EXPECT_EQ(second.status, 200) << second.body;
  return second.body.value("id", "");
}

std::vector<json> messages(const World& w, const std::string& id) {
  auto t = w.call("GET", "/api/sessions/" + id).body["transcript"];
  std::vector<json> out;
  for (const auto& m : t.value("messages", json::array())) out.push_back(m);
  return out;
}

TEST(ThreadRoutes, RoadFromResumeToResume) {
  World w;
  const std::string old = w.stopped("0123456789abcdef0123456789abcdef", "gemini");
  w.set_scenario(permission_prompt());
  w.start();

  // Resume takes two calls; the first names the thread by its head.
  auto ask = w.post("/api/sessions/" + old + "/resume", json::object());
  ASSERT_EQ(ask.status, 200) << ask.body;
  EXPECT_EQ(ask.body["name"], "hi from the log");
  EXPECT_EQ(ask.body["confirmToken"].get<std::string>().size(), 64u);
  auto again = w.post("/api/sessions/" + old + "/resume", {{"confirmToken", ask.body["confirmToken"]}});
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string t1 = again.body["id"];
  ASSERT_NE(t1, old);
  EXPECT_EQ(again.body["session"]["status"], "starting");
  EXPECT_EQ(again.body["session"]["flags"], 1);
  EXPECT_EQ(w.post("/api/sessions/" + old + "/resume", {{"confirmToken", ask.body["confirmToken"]}}).body["error"],
            "confirm_mismatch");
  ASSERT_TRUE(w.row_is(t1, [](const json& r) { return r["status"] == "idle" && r["running"] == true; }))
      << w.row(t1);

  EXPECT_EQ(w.post("/api/sessions/" + t1 + "/resume", json::object()).body["message"], "This agent is still running.");

  // A message starts a turn that asks a question; the row carries it.
  auto sent = w.post("/api/sessions/" + t1 + "/message", {{"text", "  please run ls  "}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, (json{{"ok", true}, {"acked", true}}));
  ASSERT_TRUE(w.row_is(t1, [](const json& r) { return r.contains("prompt"); })) << w.row(t1);
  json row = w.row(t1);
  EXPECT_EQ(row["status"], "waiting");
  EXPECT_EQ(row["activityState"], "waiting_for_input");
  EXPECT_EQ(row["flags"], 3);
  EXPECT_EQ(row["prompt"]["options"].size(), 2u);
  EXPECT_EQ(row["prompt"]["options"][0], (json{{"n", 1}, {"label", "Allow"}, {"kind", "yes"}}));

  // The transcript and its generation: a re-read with it is unchanged.
  auto read = w.call("GET", "/api/sessions/" + t1);
  ASSERT_EQ(read.status, 200);
  json t = read.body["transcript"];
  const std::string gen = t["generation"];
  EXPECT_TRUE(gen.starts_with("acp1:")) << gen;
  EXPECT_EQ(t["messages"][0]["role"], "user");
  EXPECT_EQ(t["messages"][0]["text"], "  please run ls  ");
  EXPECT_EQ(read.body["session"]["run"]["folder"], fs::canonical(w.work.path()).string());
  auto same = w.call("GET", "/api/sessions/" + t1 + "?generation=" + gen);
  EXPECT_EQ(same.body["transcript"]["unchanged"], true);
  EXPECT_FALSE(same.body["transcript"].contains("messages"));
  EXPECT_EQ(same.body["transcript"]["total"], t["total"]);
  // A member sees the run block without the owner's keys.
  auto member = w.call("GET", "/api/sessions/" + t1, "", kMember);
  EXPECT_FALSE(member.body["session"]["run"].contains("folder"));
  EXPECT_EQ(member.body["session"]["run"]["agent"], "gemini");

  // Answer, then the question is gone.
  const std::string prompt = row["prompt"]["id"];
  EXPECT_EQ(w.post("/api/sessions/" + t1 + "/answer", {{"prompt", prompt}, {"option", 3}}).body["message"],
            "option is not one of the prompt's options");
  auto answered = w.post("/api/sessions/" + t1 + "/answer", {{"prompt", prompt}, {"option", 1}});
  EXPECT_EQ(answered.status, 200) << answered.body;
  auto twice = w.post("/api/sessions/" + t1 + "/answer", {{"prompt", prompt}, {"option", 1}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body["error"], "answered");
  ASSERT_TRUE(w.row_is(t1, [](const json& r) { return r["activityState"] == "turn_finished"; })) << w.row(t1);
  EXPECT_NE(w.call("GET", "/api/sessions/" + t1 + "?generation=" + gen).body["transcript"].value("unchanged", false),
            true);

  // A second turn: messages sent while it runs are queued, the owner's and a member's.
  ASSERT_EQ(w.post("/api/sessions/" + t1 + "/message", {{"text", "second"}}).status, 200);
  ASSERT_TRUE(w.row_is(t1, [](const json& r) { return r.contains("prompt"); }));
  auto queued = w.post("/api/sessions/" + t1 + "/message", {{"text", "owner's next"}});
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.body["ok"], true);
  EXPECT_EQ(queued.body["sessionId"], t1);
  EXPECT_EQ(queued.body["queued"].size(), 1u);
  auto mq = w.post("/api/sessions/" + t1 + "/message", {{"text", "member's next"}, {"mode", "queue"}}, kMember);
  ASSERT_EQ(mq.status, 200) << mq.body;
  EXPECT_EQ(mq.body["queued"].size(), 2u);

  // Interrupt ends the turn and withdraws the question. The queue roused the live hub, which
  // would send the owner's message once the turn ends: held, it stays for the checks below.
  ASSERT_EQ(w.post("/api/sessions/" + t1 + "/pause", {{"on", true}}).body["held"], true);
  auto stopped_turn = w.post("/api/sessions/" + t1 + "/interrupt", json::object());
  EXPECT_EQ(stopped_turn.body, (json{{"ok", true}}));
  ASSERT_TRUE(w.row_is(t1, [](const json& r) { return !r.contains("prompt") && r["activityState"] != "working"; }))
      << w.row(t1) << "\n" << w.b->out();

  // Stop, then a start that fails with a message held: the message becomes the unsent one.
  auto stop = w.post("/api/sessions/" + t1 + "/stop", json::object());
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body["session"]["id"], t1);
  ASSERT_TRUE(w.row_is(t1, [](const json& r) { return r["running"] == false; }));
  EXPECT_EQ(w.post("/api/sessions/" + t1 + "/interrupt", json::object()).status, 409);
  w.set_scenario({{"methods", {{"initialize", {{"delay_ms", 3000}, {"error", {{"code", -32603}, {"message", "no"}}}}}}}});
  const std::string t2 = resume(w, t1);
  ASSERT_FALSE(t2.empty());
  EXPECT_EQ(w.call("GET", "/api/sessions/" + t2 + "?live=1").body["session"]["status"], "starting");
  EXPECT_EQ(w.post("/api/sessions/" + t2 + "/message", {{"text", "words kept"}}).body["acked"], true);
  ASSERT_TRUE(w.row_is(t2, [](const json& r) { return r["status"] == "failed"; })) << w.row(t2);
  // The owner's queued message followed the thread; the member's stayed.
  auto q1 = w.post("/api/sessions/" + t1 + "/pause", {{"on", false}}).body;
  ASSERT_EQ(q1["queued"].size(), 1u) << q1;
  EXPECT_EQ(q1["queued"][0]["text"], "member's next");
  auto q2 = w.post("/api/sessions/" + t2 + "/pause", {{"on", true}}).body;  // still held for the next resume
  ASSERT_EQ(q2["queued"].size(), 1u) << q2;
  EXPECT_EQ(q2["queued"][0]["text"], "owner's next");

  // The next resume starts a thread with the unsent text as its first message and the queue.
  w.set_scenario(json::object());
  const std::string t3 = resume(w, t2);
  ASSERT_FALSE(t3.empty());
  ASSERT_TRUE(wait_until(
      [&] {
        auto m = messages(w, t3);
        return std::any_of(m.begin(), m.end(), [](const json& x) { return x.value("text", "") == "words kept"; });
      },
      15s, 50ms))
      << w.call("GET", "/api/sessions/" + t3).body;
  auto q3 = w.post("/api/sessions/" + t3 + "/pause", {{"on", true}}).body;
  EXPECT_EQ(q3["held"], true);
  ASSERT_EQ(q3["queued"].size(), 1u) << q3;
  EXPECT_EQ(q3["queued"][0]["text"], "owner's next");
  EXPECT_EQ(w.row(t3)["goal"], "words kept");
}

TEST(ThreadRoutes, Refusals) {
  World w;
  const std::string id = w.stopped("fedcba9876543210fedcba9876543210", "gemini");
  const std::string odd = w.stopped("00000000000000000000000000000001", std::string(50, 'z'));
  w.start();
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // raw
    int status;
    std::string code, message;
  };
  const std::string s = "/api/sessions/" + id;
  const std::string big(1100, 'x');
  const Case cases[] = {
      {"message: not JSON", s + "/message", "{", 400, "bad_request", "bad body"},
      {"message: text not a string", s + "/message", R"({"text":5})", 400, "bad_request", "bad body"},
      {"message: mode case", s + "/message", R"({"text":"x","mode":"Queue"})", 400, "bad_request",
       "mode must be steer or queue"},
      {"message: attachments", s + "/message", R"({"text":"x","attachments":["a"]})", 400, "bad_request",
       "An ACP agent's session takes no attachments yet."},
      {"message: blank", s + "/message", R"({"text":"  \n"})", 400, "bad_request", "text is required"},
      {"message: too long", s + "/message", json{{"text", std::string(16385, 'x')}}.dump(), 400, "bad_request",
       "text is too long"},
      {"message: stopped, empty attachments pass", s + "/message", R"({"text":"x","attachments":[],"mode":"queue"})",
       409, "stopped", "This agent is not running. Resume it to go on."},
      {"answer: extra key", s + "/answer", R"({"prompt":"p","option":1,"x":1})", 400, "bad_request", "bad body"},
      {"answer: too large", s + "/answer", json{{"prompt", big}}.dump(), 400, "bad_request", "bad body"},
      {"answer: no prompt", s + "/answer", R"({"option":1})", 400, "bad_request",
       "prompt must be the id of the prompt shown"},
      {"answer: option 0", s + "/answer", R"({"prompt":"p","option":0})", 400, "bad_request",
       "option is not one of the prompt's options"},
      {"answer: option 10", s + "/answer", R"({"prompt":"p","option":10})", 400, "bad_request",
       "option is not one of the prompt's options"},
      {"answer: no question waits", s + "/answer", R"({"prompt":"p","option":1})", 409, "answered", "Answered already."},
      {"queue: cancel null", s + "/queue", R"({"cancel":null})", 400, "bad_request", "bad body"},
      {"queue: body null", s + "/queue", "null", 400, "bad_request", "send cancel or clear"},
      {"queue: extra key", s + "/queue", R"({"clear":true,"x":1})", 400, "bad_request", "bad body"},
      {"queue: 1025 bytes", s + "/queue", R"({"cancel":")" + std::string(1012, 'a') + R"("})", 400, "bad_request",
       "bad body"},
      {"queue: upper-case id", s + "/queue", R"({"cancel":"ABCDEF12"})", 400, "bad_request",
       "cancel is not a queued item"},
      {"queue: gone item", s + "/queue", R"({"cancel":"abcdef12"})", 404, "not_found",
       "That message is no longer queued."},
      {"queue: both", s + "/queue", R"({"cancel":"abcdef12","clear":true})", 400, "bad_request", "send cancel or clear"},
      {"queue: clear false", s + "/queue", R"({"clear":false})", 400, "bad_request", "send cancel or clear"},
      {"queue: bad id", "/api/sessions/abc_defgh/queue", R"({"clear":true})", 400, "bad_request", "bad session id"},
      {"pause: body null", s + "/pause", "null", 400, "bad_request", "on must be true or false"},
      {"pause: on a word", s + "/pause", R"({"on":"yes"})", 400, "bad_request", "on must be true or false"},
      {"pause: short id", "/api/sessions/abcdefg/pause", R"({"on":true})", 400, "bad_request", "bad session id"},
      {"resume: confirm without token", s + "/resume", R"({"confirm":true})", 409, "confirm_required",
       "Confirm this before it runs."},
      {"resume: unknown token", s + "/resume", R"({"confirmToken":"00"})", 409, "confirm_mismatch",
       "That confirmation does not match. Review it again."},
      {"resume: unknown agent", "/api/sessions/" + odd + "/resume", "", 409, "conflict",
       "This computer does not know the agent " + std::string(40, 'z') + "."},
      {"resume: bad body", s + "/resume", R"({"confirm":"yes"})", 400, "bad_request", "bad body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = w.call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body.value("error", ""), c.code);
    EXPECT_EQ(a.body.value("message", ""), c.message);
  }
  // A token issued for one thread does not resume another.
  auto token = w.post(s + "/resume", json::object()).body["confirmToken"];
  EXPECT_EQ(w.post("/api/sessions/" + odd + "/resume", {{"confirmToken", token}}).body["error"], "conflict");
  // Guests are refused the acting routes at the gate.
  for (const char* route : {"/resume", "/stop", "/interrupt", "/answer", "/model", "/pane/key"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(w.call("POST", s + route, "{}", kGuest).status, 403);
  }
  // A member reads an empty pane under a generation of its own.
  EXPECT_EQ(w.call("GET", s + "/pane", "", kMember).body, (json{{"text", ""}, {"generation", 1}}));
  EXPECT_EQ(w.call("GET", s + "/pane?generation=-1").body["message"], "bad generation");
}

TEST(ThreadRoutes, QueueThatCannotBeSavedTakesTheAddBack) {
  World w;
  const std::string old = w.stopped("0123456789abcdef0123456789abcdee", "gemini");
  // The agent takes its time to start, so the thread stays starting and takes queued messages.
  w.set_scenario({{"methods", {{"initialize", {{"delay_ms", 10000}}}}}});
  w.start();
  const std::string t = resume(w, old);
  ASSERT_FALSE(t.empty());
  const std::string s = "/api/sessions/" + t;
  ASSERT_EQ(w.post(s + "/message", {{"text", "first"}, {"mode", "queue"}}).status, 200);
  // The temporary's name is taken, so no save can finish.
  fs::create_directory(w.data.path() / "queue.json.tmp");
  auto add = w.post(s + "/message", {{"text", "second"}, {"mode", "queue"}});
  EXPECT_EQ(add.status, 500) << add.body;
  EXPECT_EQ(add.body["error"], "queue");
  EXPECT_EQ(add.body["message"], "The queue could not be saved on this Mac.");
  auto kept = json::parse(read_file(w.data.path() / "queue.json"));
  ASSERT_EQ(kept["sessions"][t]["items"].size(), 1u) << kept;
  fs::remove(w.data.path() / "queue.json.tmp");
  auto next = w.post(s + "/message", {{"text", "third"}, {"mode", "queue"}});
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(next.body["queued"].size(), 2u) << next.body;
  EXPECT_EQ(next.body["queued"][0]["text"], "first");
  EXPECT_EQ(next.body["queued"][1]["text"], "third");
}

}  // namespace
}  // namespace tolvo::test

namespace tolvo::test {
namespace {

// With no desktop app on this computer, the session list falls back to the direct threads and
// the desktop-app routes answer as for a desktop app that has quit.
TEST(ThreadRoutes, DesktopAppAbsent) {
  World w;
  const std::string id = w.stopped("0123456789abcdef0123456789abcdef", "gemini");
  w.start();
  for (const char* view : {"", "?view=recent", "?view=running&refresh=1"}) {
    auto list = w.call("GET", std::string("/api/sessions") + view);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.body["view"], std::string(view).find("recent") != std::string::npos ? "recent" : "running");
    std::vector<std::string> ids;
    for (const auto& row : list.body["sessions"]) ids.push_back(row.value("id", ""));
    if (std::string(view).find("recent") != std::string::npos) {
      EXPECT_EQ(ids, std::vector<std::string>{id}) << list.body;
    } else {
      EXPECT_TRUE(ids.empty()) << list.body;  // the thread is stopped
    }
  }
  EXPECT_EQ(w.call("GET", "/api/sessions?view=Recent").body["message"], "view must be running or recent");
  auto meta = w.call("GET", "/api/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.body["pelk"], "absent");  // not installed here
  EXPECT_EQ(meta.body["harnesses"], json::array());
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"GET", "/api/sessions/pelk-session-1", "", 503, "pelk_quit"},
      {"POST", "/api/sessions/pelk-session-1/message", R"({"text":"hi"})", 503, "pelk_quit"},
      {"POST", "/api/sessions/pelk-session-1/attach",
       R"({"filename":"a.png","mimeType":"image/png","data":"aGk="})", 503, "pelk_quit"},
      {"POST", "/api/sessions/pelk-session-1/switch", "", 409, "not_acp"},
      {"POST", "/api/sessions", R"({"projectId":"pelk-project","goal":"g"})", 503, "pelk_quit"},
      {"POST", "/api/sessions/" + id + "/fork", "", 409, "not_for_acp"},
  };
  for (const auto& c : cases) {
    auto a = w.call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(a.body.value("error", ""), c.code) << c.path;
  }
}

}  // namespace
}  // namespace tolvo::test
