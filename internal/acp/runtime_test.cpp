// Threads driven through the fake agent: starts, turns, questions, sleep, wake, relaunch, close.
#include "internal/acp/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/acp/testenv.hpp"
#include "lib/base/time.hpp"

namespace tolvo::acp {
namespace {

using namespace testenv;

std::vector<std::string> texts(const SessionPtr& s) {
  std::vector<std::string> out;
  for (const auto& e : s->transcript(0)) out.push_back(e.role + ":" + e.text);
  return out;
}

bool turn_over(const SessionPtr& s) {
  auto st = s->state();
  return !st.working && !st.starting && (st.done || st.failed);
}

const Explain kExplain = [](const Error& e) { return "Start failed: " + err_text(e); };

TEST(Threads, BeginHeldPromptTwoChunks) {
  Env e;
  json sc = {{"methods",
              {{"session/prompt",
                {{"do", {chunk("agent_message_chunk", "Hel"), chunk("agent_message_chunk", "lo")}},
                 {"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}}}}}}}};
  int n;
  Spec spec = e.spec(sc, &n);
  auto s = e.rt->begin(spec, e.work.string(), {});
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->state().starting);
  ASSERT_TRUE(e.rt->session((*s)->id()));
  EXPECT_TRUE(e.rt->changed().take());
  ASSERT_TRUE((*s)->prompt(Context::background(), "hi"));
  EXPECT_TRUE((*s)->prompt(Context::background(), "again").error().is(ErrBusy));
  ASSERT_TRUE((*s)->boot(Context::background().with_timeout(10s), spec, kExplain));
  ASSERT_TRUE(wait_for([&] { return turn_over(*s); }));
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"user:hi", "assistant:Hello"}));
  auto st = (*s)->state();
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.stop_reason, "end_turn");
  ASSERT_TRUE(st.usage);
  EXPECT_EQ(st.usage->turns, 1);
  EXPECT_EQ(st.usage->last.total, 15);
  EXPECT_EQ(e.ops(*s), (std::vector<std::string>{"meta", "add", "state", "meta", "state", "add", "more", "usage",
                                                  "state"}));
  auto recs = lines(e.log_of(*s));
  EXPECT_FALSE(recs[0]["meta"].contains("agentSession"));
  EXPECT_EQ(recs[3]["meta"]["agentSession"], "fake-session-1");
  EXPECT_EQ(recs[4]["state"], json::object());
  EXPECT_EQ(recs[6]["seq"], 1);
  EXPECT_EQ(recs[6]["text"], "lo");
  EXPECT_EQ(recs[8]["state"], json({{"done", true}, {"stop", "end_turn"}}));
  // The prompt went out as one text block; initialize announced the client.
  auto got = lines(e.record(n));
  EXPECT_EQ(got[0]["params"]["clientInfo"]["name"], "tolvo");
  EXPECT_EQ(got[0]["params"]["clientCapabilities"]["fs"]["readTextFile"], true);
  EXPECT_EQ(got[1]["params"]["mcpServers"], json::array());
  EXPECT_EQ(got[2]["params"]["prompt"], json::parse(R"([{"type":"text","text":"hi"}])"));
  expect_reloads(e, *s);
}

TEST(Threads, TurnEnds) {
  struct Case {
    const char* name;
    json prompt;  // the fake agent's answer to session/prompt
    std::string note;
    bool failed, asleep, limit;
  };
  const Case cases[] = {
      {"end_turn", {{"result", {{"stopReason", "end_turn"}}}}, "", false, false, false},
      {"max_tokens", {{"result", {{"stopReason", "max_tokens"}}}}, "note:Stopped: the agent reached its token limit.",
       false, false, false},
      {"other", {{"result", {{"stopReason", "pause"}}}}, "note:Stopped: pause.", false, false, false},
      {"refusal", {{"result", {{"stopReason", "refusal"}}}}, "note:The agent refused to continue.", false, false,
       false},
      {"limit error", {{"error", {{"code", -32003}, {"message", "Rate limited"}}}}, "note:The turn failed: Rate limited",
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    std::atomic<int> hits{0}, turns{0};
    e.rt->on_limit([&](const SessionPtr&) { ++hits; });
    e.rt->on_turn([&](const SessionPtr&, const Turn& t) {
      if (t.ended) ++turns;
    });
    json sc = {{"methods",
                {{"initialize", {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
                 {"session/prompt", c.prompt}}}};
    auto s = e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), {});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->prompt(Context::background(), "go"));
    ASSERT_TRUE(wait_for([&] { return turn_over(*s) && turns == 1; }));
    if (c.asleep) {
      ASSERT_TRUE(wait_for([&] { return (*s)->state().asleep && !(*s)->state().live; }));
    }
    auto st = (*s)->state();
    EXPECT_EQ(st.failed, c.failed);
    EXPECT_EQ(st.asleep, c.asleep);
    EXPECT_EQ(st.limit.has_value(), c.limit);
    EXPECT_EQ(hits, c.limit ? 1 : 0);
    ASSERT_TRUE(st.usage);
    EXPECT_EQ(st.usage->turns, 1);
    auto t = texts(*s);
    EXPECT_EQ(t.back(), c.note.empty() ? "user:go" : c.note);
    expect_reloads(e, *s);
  }
}

TEST(Threads, EchoOfThePrompt) {
  Env e;
  json sc = {{"methods",
              {{"session/prompt",
                {{"do", {chunk("user_message_chunk", "hello "), chunk("user_message_chunk", "world"),
                         chunk("user_message_chunk", "extra")}},
                 {"result", {{"stopReason", "end_turn"}}}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "hello world"));
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  auto t = s->transcript(0);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].text, "extra");
  EXPECT_EQ(t[1].origin, "injected");
  expect_reloads(e, s);
}

TEST(Threads, CostDuringATurnReplacesTheAnswers) {
  Env e;
  json cost = update({{"sessionUpdate", "usage_update"}, {"cost", {{"amount", 0.40}, {"currency", "USD"}}}});
  json sc = {{"methods",
              {{"session/prompt",
                {{"do", {cost}},
                 {"result", {{"stopReason", "end_turn"}, {"_meta", {{"usage", {{"costUsdTicks", 9000000000}}}}}}}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "go"));
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  auto u = *s->state().usage;
  EXPECT_NEAR(u.last.cost_usd, 0.40, 1e-9);
  EXPECT_TRUE(u.last.costed);
  EXPECT_NEAR(u.total.cost_usd, 0.40, 1e-9);
  expect_reloads(e, s);
}

json permission_request(const json& options) {
  return {{"request",
           {{"method", "session/request_permission"},
            {"params",
             {{"sessionId", "fake-session-1"},
              {"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}, {"kind", "execute"}, {"status", "pending"},
                            {"rawInput", {{"command", "ls"}}}}},
              {"options", options}}}}}};
}
const json kTwoOptions = json::parse(R"([{"optionId":"allow","name":"Allow","kind":"allow_once"},
                                          {"optionId":"deny","name":"Deny","kind":"reject_once"}])");

// The fake agent's answer to our question (the line it received with our reply).
json reply_of(Env& e, int n) {
  for (const auto& l : lines(e.record(n)))
    if (l.is_object() && !l.contains("method") && l.contains("result")) return l["result"];
  return nullptr;
}

TEST(Threads, PermissionAnswered) {
  Env e;
  int n;
  json sc = {{"methods",
              {{"session/prompt",
                {{"do", {permission_request(kTwoOptions), json{{"wait_reply", true}}}},
                 {"result", {{"stopReason", "end_turn"}}}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc, &n), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "go"));
  ASSERT_TRUE(wait_for([&] { return s->state().prompt.has_value(); }));
  auto p = *s->state().prompt;
  EXPECT_EQ(p.question, "Run ls");
  EXPECT_EQ(p.id.size(), 16u);
  ASSERT_EQ(p.options.size(), 2u);
  EXPECT_EQ(p.options[0], (Option{"allow", "Allow", "yes"}));
  EXPECT_EQ(p.options[1].kind, "no");
  EXPECT_EQ(texts(s), (std::vector<std::string>{"user:go", "tool:Run ls"}));
  EXPECT_TRUE(s->answer("nope", "allow").error().is(ErrNoPrompt));
  EXPECT_TRUE(s->answer(p.id, "maybe").error().is(ErrBadOption));
  EXPECT_TRUE(s->state().prompt.has_value());
  EXPECT_TRUE(s->sleep() == false);  // a waiting question keeps the agent awake
  ASSERT_TRUE(s->answer(p.id, "allow"));
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  EXPECT_EQ(reply_of(e, n), json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})"));
  EXPECT_FALSE(s->state().prompt);
  expect_reloads(e, s);
}

TEST(Threads, PermissionCancelled) {
  Env e;
  int n;
  json sc = {{"methods",
              {{"session/prompt",
                {{"do", {update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t0"}, {"status", "in_progress"}}),
                         permission_request(kTwoOptions), json{{"wait_reply", true}}}},
                 {"result", {{"stopReason", "cancelled"}}}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc, &n), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "go"));
  ASSERT_TRUE(wait_for([&] { return s->state().prompt.has_value(); }));
  ASSERT_TRUE(s->cancel());
  EXPECT_FALSE(s->state().prompt);
  // The agent's answer may already have added the turn's note: only tool entries are checked.
  int tools = 0;
  for (const auto& en : s->transcript(1)) {
    if (!en.tool) continue;
    ++tools;
    EXPECT_EQ(en.tool->status, "cancelled") << en.text;
  }
  EXPECT_EQ(tools, 2);
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  EXPECT_EQ(reply_of(e, n), json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  auto m = e.methods(n);
  EXPECT_NE(std::find(m.begin(), m.end(), "session/cancel"), m.end());
  EXPECT_EQ(texts(s).back(), "note:Cancelled.");
  EXPECT_EQ(s->state().stop_reason, "cancelled");
  // Not working: nothing to cancel, nothing sent.
  EXPECT_TRUE(s->cancel());
  expect_reloads(e, s);
}

TEST(Threads, PermissionWithoutOptions) {
  Env e;
  int n;
  json sc = {{"methods",
              {{"session/prompt",
                {{"do", {permission_request(json::array()), json{{"wait_reply", true}}}},
                 {"result", {{"stopReason", "end_turn"}}}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc, &n), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "go"));
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  EXPECT_EQ(reply_of(e, n), json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  EXPECT_EQ(texts(s), (std::vector<std::string>{"user:go"}));
}

TEST(Threads, StopDuringStart) {
  Env e;
  json sc = {{"methods", {{"initialize", {{"delay_ms", 3000}}}}}};
  Spec spec = e.spec(sc);
  auto s = *e.rt->begin(spec, e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "hi"));
  Status booted;
  std::thread t([&] { booted = s->boot(Context::background().with_timeout(20s), spec, kExplain); });
  ASSERT_TRUE(wait_for([&] { return s->state().live; }));
  s->stop();
  t.join();
  EXPECT_FALSE(booted);
  auto st = s->state();
  EXPECT_FALSE(st.failed);
  EXPECT_FALSE(st.starting);
  EXPECT_EQ(st.unsent, "hi");
  EXPECT_EQ(texts(s), (std::vector<std::string>{"user:hi", "note:Stopped.", "note:Your message was not sent."}));
  EXPECT_TRUE(s->prompt(Context::background(), "x").error().is(ErrStopped));
  expect_reloads(e, s);
}

TEST(Threads, StartFailuresLeaveNothing) {
  struct Case {
    const char* name;
    json scenario;
    std::string want;
    bool auth;
  };
  const Case cases[] = {
      {"exits", {{"methods", {{"initialize", {{"do", {{{"exit", 3}}}}}}}}}, "acp: the agent exited before it was ready",
       false},
      {"gone at once", json::object(), "acp: the agent exited before it was ready", false},
      {"version", {{"methods", {{"initialize", {{"result", {{"protocolVersion", 2}}}}}}}},
       "acp: the agent speaks ACP version 2; the bridge speaks 1", false},
      {"sign-in", {{"methods", {{"initialize", {{"error", {{"code", -32000}, {"message", "Please log in"}}}}}}}},
       "acp: the agent needs you to sign in: Please log in", true},
      {"no session", {{"methods", {{"session/new", {{"result", json::object()}}}}}},
       "acp: session/new returned no sessionId", false},
      {"mode", {{"methods", {{"session/new", {{"result", {{"sessionId", "x"}}}}}}}, {"stderr_note", true}},
       ErrNoMode.message(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    Launch l;
    if (std::string(c.name) == "mode") l.mode = "plan";
    Spec spec = e.spec(c.scenario);
    // Gone before it reads a byte: the initialize request meets a closed pipe or end of file.
    if (std::string(c.name) == "gone at once") spec.command = {"/bin/sh", "-c", "exec 0<&-; exit 3"};
    auto s = e.rt->start_with(Context::background().with_timeout(10s), spec, e.work.string(), l);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(s.error().is(ErrAuthRequired), c.auth);
    EXPECT_TRUE(e.rt->sessions().empty());
    std::error_code ec;
    int logs = 0;
    for (fs::directory_iterator it(e.data / "acp", ec), end; !ec && it != end; it.increment(ec)) ++logs;
    EXPECT_EQ(logs, 0);
  }
}

TEST(Threads, CrashNote) {
  Env e;
  std::mutex mu;
  std::string crash_tail, crash_agent;
  std::string line(99, 'x');
  e.rt->on_crash([&](const std::string& agent, const Error&, const std::string& tail) {
    std::lock_guard lock(mu);
    crash_agent = agent;
    crash_tail = tail;
  });
  json steps = json::array();
  for (int i = 0; i < 60; ++i) steps.push_back({{"stderr", line}});
  steps.push_back({{"stderr", "boom"}});
  steps.push_back({{"exit", 1}});
  json sc = {{"methods", {{"session/prompt", {{"do", steps}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "go"));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return !crash_tail.empty();
  }));
  auto st = s->state();
  EXPECT_TRUE(st.failed);
  EXPECT_FALSE(st.live || st.working);
  // The tails start at a line: 7 whole lines of 100 bytes fit in 800, 40 in 4,096.
  std::string tail7, tail40;
  for (int i = 0; i < 7; ++i) tail7 += line + "\n";
  for (int i = 0; i < 40; ++i) tail40 += line + "\n";
  EXPECT_EQ(texts(s).back(), "note:The agent exited (acp: exit status 1).\n" + tail7 + "boom");
  std::lock_guard lock(mu);
  EXPECT_EQ(crash_agent, "fake");
  EXPECT_EQ(crash_tail, tail40 + "boom");
  expect_reloads(e, s);
}

TEST(Threads, CleanExitIsNotACrash) {
  Env e;
  std::atomic<int> crashes{0};
  e.rt->on_crash([&](const std::string&, const Error&, const std::string&) { ++crashes; });
  json sc = {{"methods", {{"session/prompt", {{"do", {json{{"exit", 0}}}}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), {});
  ASSERT_TRUE(s->prompt(Context::background(), "go"));
  ASSERT_TRUE(wait_for([&] { return !s->state().live; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(texts(s).back(), "note:The agent exited.");
  EXPECT_EQ(crashes, 0);
}

TEST(Threads, Wake) {
  json resume_caps = {{"protocolVersion", 1}, {"agentCapabilities", {{"sessionCapabilities", {{"resume", json::object()}}}}}};
  json load_caps = {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}};
  json both_caps = {{"protocolVersion", 1},
                    {"agentCapabilities", {{"loadSession", true}, {"sessionCapabilities", {{"resume", nullptr}}}}}};
  json old = chunk("agent_message_chunk", "replayed old answer");
  const char* forgot = "note:The agent started again without the conversation before; it does not remember it.";
  struct Case {
    const char* name;
    json caps;
    json methods;  // of the second process
    std::vector<std::string> want;  // what the second process was asked before the prompt
    bool fails;
    std::vector<std::string> tail;  // the transcript after the first turn
  };
  const Case cases[] = {
      {"resume", resume_caps, json::object(), {"initialize", "session/resume"}, false,
       {"user:again", "assistant:ok"}},
      {"load", load_caps, {{"session/load", {{"do", {old}}, {"result", json::object()}}}},
       {"initialize", "session/load"}, false, {"user:again", "assistant:ok"}},
      {"null resume is load", both_caps, {{"session/load", {{"result", json::object()}}}},
       {"initialize", "session/load"}, false, {"user:again", "assistant:ok"}},
      {"fallback", resume_caps, {{"session/resume", {{"error", {{"code", -32602}, {"message", "unknown session"}}}}}},
       {"initialize", "session/resume", "session/new"}, false, {"user:again", forgot, "assistant:ok"}},
      {"sign-in", resume_caps, {{"session/resume", {{"error", {{"code", -32000}, {"message", "log in"}}}}}},
       {"initialize", "session/resume"}, true,
       {"user:again", "note:The agent did not start again: acp: the agent needs you to sign in: log in",
        "note:Your message was not sent."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    json first = {{"methods", {{"initialize", {{"result", c.caps}}}}}};
    int n;
    Spec spec = e.spec(first, &n);
    auto s = *e.rt->start_with(Context::background().with_timeout(10s), spec, e.work.string(), {});
    ASSERT_TRUE(s->sleep());
    ASSERT_TRUE(wait_for([&] { return s->state().asleep; }));
    EXPECT_FALSE(s->state().live);
    // The same scenario file now describes the second process.
    json second = {{"record", e.record(n + 100).string()}, {"methods", c.methods}};
    second["methods"]["initialize"] = {{"result", c.caps}};
    second["methods"]["session/prompt"] = {{"do", {chunk("agent_message_chunk", "ok")}},
                                           {"result", {{"stopReason", "end_turn"}}}};
    testing::write_file(spec.command[1], second.dump());
    ASSERT_TRUE(s->prompt(Context::background(), "again"));
    ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
    auto m = e.methods(n + 100);
    std::vector<std::string> before(m.begin(), std::find(m.begin(), m.end(), "session/prompt"));
    EXPECT_EQ(before, c.want);
    EXPECT_EQ(s->state().failed, c.fails);
    EXPECT_EQ(s->state().unsent, c.fails ? "again" : "");
    EXPECT_EQ(texts(s), c.tail);
    if (!c.fails) {
      EXPECT_EQ(s->timing().rejoin, std::string(c.name) == "fallback" ? "new" : c.want[1].substr(8));
    }
    expect_reloads(e, s);
  }
}

TEST(Threads, PromptWhileFallingAsleep) {
  Env e;
  json caps = {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}};
  // An agent that outlives the end of its input, so going to sleep takes a while.
  json sc = {{"on_eof", "ignore"}, {"methods", {{"initialize", {{"result", caps}}}}}};
  auto s = *e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), {});
  std::atomic<bool> slept{false};
  std::thread t([&] { slept = s->sleep(); });
  ASSERT_TRUE(wait_for([&] { return s->state().asleep; }));
  ASSERT_TRUE(s->prompt(Context::background(), "later"));
  EXPECT_TRUE(s->prompt(Context::background(), "twice").error().is(ErrBusy));
  t.join();
  EXPECT_TRUE(slept);
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  EXPECT_TRUE(s->state().done);
  EXPECT_TRUE(s->state().live);
  EXPECT_EQ(texts(s), (std::vector<std::string>{"user:later"}));
  EXPECT_EQ(s->timing().rejoin, "load");
  expect_reloads(e, s);
}

TEST(Threads, Relaunch) {
  json resume_caps = {{"protocolVersion", 1}, {"agentCapabilities", {{"sessionCapabilities", {{"resume", json::object()}}}}}};
  Env e;
  auto s = *e.rt->start_with(Context::background().with_timeout(10s),
                             e.spec({{"methods", {{"initialize", {{"result", resume_caps}}}}}}), e.work.string(), {});
  int old_pid = SessionPeer::pid(*s);
  // An agent that cannot resume: exactly ErrNoResume, and the old process goes on.
  Spec no_resume = e.spec({{"start", {{{"stderr", "noise"}}}}});
  auto r = s->relaunch(Context::background().with_timeout(10s), no_resume, "M");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoResume));
  EXPECT_EQ(r.error().message(), ErrNoResume.message());
  EXPECT_EQ(SessionPeer::pid(*s), old_pid);
  EXPECT_TRUE(s->state().live);
  auto metas = [&] {
    std::vector<json> out;
    for (const auto& l : lines(e.log_of(s)))
      if (l["op"] == "meta") out.push_back(l["meta"]);
    return out;
  };
  size_t before = metas().size();
  // A resume refused: the agent's words and its output.
  Spec refused = e.spec({{"start", {{{"stderr", "it broke"}}}},
                         {"methods",
                          {{"initialize", {{"result", resume_caps}}},
                           {"session/resume", {{"error", {{"code", -32602}, {"message", "no such session"}}}}}}}});
  r = s->relaunch(Context::background().with_timeout(10s), refused, "M");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "acp: session/resume: acp: no such session (code -32602)\nit broke");
  Spec good = e.spec({{"methods", {{"initialize", {{"result", resume_caps}}}}}});
  good.command.push_back("--api-key=secret");
  ASSERT_TRUE(s->relaunch(Context::background().with_timeout(10s), good, "M"));
  EXPECT_NE(SessionPeer::pid(*s), old_pid);
  EXPECT_FALSE(testing::process_alive(old_pid));
  auto m = metas();
  ASSERT_EQ(m.size(), before + 1);
  EXPECT_EQ(m.back()["model"], "M");
  EXPECT_EQ(m.back()["agentSession"], "fake-session-1");
  EXPECT_EQ(m.back()["command"].back(), "--api-key=<hidden>");
  EXPECT_EQ(s->state().model, "M");
  ASSERT_TRUE(s->prompt(Context::background(), "still here"));
  ASSERT_TRUE(wait_for([&] { return turn_over(s); }));
  EXPECT_TRUE(s->state().done);
}

TEST(Threads, OpenSkipsWhatIsNotALog) {
  Env e;
  fs::path acp = e.data / "acp";
  fs::create_directories(acp);
  std::string id = "0123456789abcdef0123456789abcdef";
  std::string meta = R"({"op":"meta","meta":{"agent":"claude","cwd":")" + e.work.string() +
                     R"(","started":"2026-01-01T00:00:00+02:00","agentSession":"a1","model":"m"}})";
  std::string body = meta + "\r\n\r\n" +
                     R"({"op":"add","seq":7,"entry":{"seq":7,"role":"user","text":"hi","at":"2026-01-01T00:00:01Z"}})" +
                     "\r\n" + R"({"op":"more","text":"!"})" + "\n" + R"({"op":"more","seq":5,"text":"?"})" + "\n" +
                     R"({"op":"weather","entry":{"role":"x"}})" + "\n" + std::string(100, '{') + "\n" +
                     R"({"op":"state","state":{"done":true,"title":"T"}})" + "\n" + R"({"op":"add","entry":{"ro)";
  testing::write_file(acp / (id + ".jsonl"), body);
  std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  testing::write_file(acp / (upper + ".jsonl"), meta + "\n");
  testing::write_file(acp / (id.substr(1) + ".jsonl"), meta + "\n");
  testing::write_file(acp / ("11111111111111111111111111111111.txt"), meta + "\n");
  fs::create_directories(acp / "22222222222222222222222222222222.jsonl");
  fs::create_symlink(acp / (id + ".jsonl"), acp / "33333333333333333333333333333333.jsonl");
  testing::write_file(acp / "44444444444444444444444444444444.jsonl",
                      R"({"op":"add","entry":{"role":"user","text":"x"}})" "\n");
  testing::write_file(acp / "55555555555555555555555555555555.jsonl", R"({"op":"meta","meta":{"agent":"","cwd":""}})");
  auto rt = Runtime::open(e.data.string());
  auto all = rt->sessions();
  ASSERT_EQ(all.size(), 1u);
  auto s = all[0];
  EXPECT_EQ(s->id(), id);
  EXPECT_EQ(texts(s), (std::vector<std::string>{"user:hi!"}));
  EXPECT_EQ(s->transcript(0)[0].seq, 0);
  auto st = s->state();
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.title, "T");
  EXPECT_EQ(st.model, "m");
  EXPECT_EQ(st.rev, 0u);
  EXPECT_FALSE(st.live || st.starting || st.asleep);
  struct ::stat fst {};
  ::stat((acp / (id + ".jsonl")).c_str(), &fst);
  EXPECT_EQ(timefmt::unix_millis(st.updated), int64_t(fst.st_mtim.tv_sec) * 1000 + fst.st_mtim.tv_nsec / 1000000);
  // The restored thread answers file requests inside its folder again.
  EXPECT_EQ(SessionPeer::root(*s), e.work.string());
  EXPECT_TRUE(s->prompt(Context::background(), "x").error().is(ErrStopped));
  rt->close();
}

TEST(Threads, RestoredThreadWhoseFolderMoved) {
  Env e;
  fs::path real = e.dir.path() / "real";
  fs::create_directories(real);
  fs::path link = e.dir.path() / "link";
  fs::create_symlink(real, link);
  auto s = *e.rt->begin(e.spec({}), link.string(), {});
  EXPECT_EQ(SessionPeer::root(*s), fs::canonical(real).string());
  s->fail_start("x");
  auto rt = Runtime::open(e.data.string());
  auto loaded = rt->session(s->id());
  ASSERT_TRUE(loaded);
  // Reached through a link: no root, and a start is refused before anything runs.
  EXPECT_EQ(SessionPeer::root(*loaded), "");
  EXPECT_TRUE(loaded->in_folder().error().is(ErrFolderMoved));
  rt->close();
}

TEST(Threads, CreateChecks) {
  Env e;
  testing::write_file(e.work / "file", "x");
  fs::create_symlink(e.work, e.dir.path() / "via");
  struct Case {
    std::string folder;
    bool checked;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"", false, "acp: folder must be an absolute path: \"\""},
      {"rel/x", false, "acp: folder must be an absolute path: \"rel/x\""},
      {(e.work / "file").string(), false, "acp: not a folder: " + (e.work / "file").string()},
      {(e.dir.path() / "via").string(), true, ErrFolderMoved.message()},
      {(e.dir.path() / "via").string(), false, ""},
      {e.work.string() + "/./", true, ""},
  };
  for (const auto& c : cases) {
    Launch l;
    l.checked = c.checked;
    auto s = e.rt->begin(e.spec({}), c.folder, l);
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.folder;
  }
  // A folder replaced since it was checked.
  fs::path d = e.dir.path() / "moving";
  fs::create_directories(d);
  struct ::stat before {};
  ::stat(d.c_str(), &before);
  fs::rename(d, e.dir.path() / "moved");
  fs::create_directories(d);
  Launch l;
  l.folder = before;
  auto s = e.rt->begin(e.spec({}), d.string(), l);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrFolderMoved));
}

TEST(Threads, SessionsOrder) {
  Env e;
  EXPECT_FALSE(fs::exists(e.data));  // opening makes nothing
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back((*e.rt->begin(e.spec({}), e.work.string(), {}))->id());
  auto all = e.rt->sessions();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i]->id(), ids[i]);
  for (const auto& d : {e.data, e.data / "acp"}) EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(e.log_of(all[0])).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Threads, ModelsAndModes) {
  json cfg = json::parse(R"({"sessionId":"fake-session-1","configOptions":[
      {"id":"model","category":"model","type":"select","currentValue":"a","options":[{"value":"a"},{"value":"b"}]},
      {"id":"mode","category":"mode","type":"select","currentValue":"default","options":[{"value":"default"},{"value":"plan"}]}]})");
  json legacy = json::parse(R"({"sessionId":"fake-session-1","models":{"currentModelId":"a",
      "availableModels":[{"modelId":"a"},{"modelId":"b"}]},"modes":{"currentModeId":"default",
      "availableModes":[{"id":"default"},{"id":"plan"}]}})");
  struct Case {
    const char* name;
    json answer;
    std::vector<std::string> sent;  // requests after session/new
    json set_result;
  };
  const Case cases[] = {
      {"config options", cfg, {"session/set_config_option", "session/set_config_option"}, json::object()},
      {"older shapes", legacy, {"session/set_mode", "session/set_model"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    int n;
    json sc = {{"methods", {{"session/new", {{"result", c.answer}}}}}};
    Launch l;
    l.mode = "plan";
    l.model = "b";
    auto s = e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc, &n), e.work.string(), l);
    ASSERT_TRUE(s) << s.error().message();
    auto m = e.methods(n);
    EXPECT_EQ(std::vector<std::string>(m.begin() + 2, m.end()), c.sent);
    auto st = (*s)->state();
    EXPECT_EQ(st.model, "b");
    EXPECT_EQ(st.mode, "plan");
    EXPECT_EQ(st.current_mode, "plan");
    EXPECT_TRUE((*s)->set_model(Context::background(), "zz").error().is(ErrUnknownModel));
    ASSERT_TRUE((*s)->set_model(Context::background(), "b"));  // already current: nothing sent
    EXPECT_EQ(e.methods(n).size(), m.size());
    ASSERT_TRUE((*s)->set_model(Context::background(), "a"));
    EXPECT_EQ(e.methods(n).size(), m.size() + 1);
    EXPECT_EQ(lines(e.log_of(*s)).back()["meta"]["model"], "a");
    expect_reloads(e, *s);
    // Asleep: kept for the wake and shown at once; the log learns it when the wake sets it.
    ASSERT_TRUE((*s)->sleep());
    ASSERT_TRUE(wait_for([&] { return (*s)->state().asleep; }));
    ASSERT_TRUE((*s)->set_model(Context::background(), "b"));
    EXPECT_EQ((*s)->state().model, "b");
  }
  // A model the agent refuses fails a first start.
  Env e;
  json sc = {{"methods", {{"session/new", {{"result", legacy}}}, {"session/set_model", {{"error", {{"code", 1}, {"message", "no"}}}}}}}};
  Launch l;
  l.model = "b";
  auto s = e.rt->start_with(Context::background().with_timeout(10s), e.spec(sc), e.work.string(), l);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "acp: the agent did not take the model \"b\": acp: no (code 1)");
}

TEST(Threads, Probe) {
  Env e;
  json answer = json::parse(R"({"sessionId":"p","models":{"currentModelId":"a","availableModels":[{"modelId":"a","name":"A"}]}})");
  auto o = e.rt->offered(Context::background().with_timeout(10s),
                         e.spec({{"methods", {{"session/new", {{"result", answer}}}}}}), e.work.string());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->models, (std::vector<Model>{{"a", "A"}}));
  EXPECT_EQ(o->current, "a");
  auto none = e.rt->offered(Context::background().with_timeout(10s), e.spec({}), e.work.string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->models.empty());
  auto auth = e.rt->offered(Context::background().with_timeout(10s),
                            e.spec({{"methods", {{"initialize", {{"error", {{"code", -32000}, {"message", "x"}}}}}}}}),
                            e.work.string());
  ASSERT_FALSE(auth);
  EXPECT_TRUE(auth.error().is(ErrAuthRequired));
  EXPECT_FALSE(e.rt->offered(Context::background(), e.spec({}), "rel"));
  EXPECT_TRUE(e.rt->sessions().empty());
  EXPECT_FALSE(fs::exists(e.data / "acp"));
}

TEST(Threads, CloseEndsEveryAgent) {
  Env e;
  int n;
  Spec spec = e.spec({{"start", {{{"holder", 30}}}}, {"ignore_term", true}}, &n);
  std::vector<SessionPtr> live;
  for (int i = 0; i < 2; ++i) live.push_back(*e.rt->start_with(Context::background().with_timeout(10s), spec, e.work.string(), {}));
  // One more waits in its start.
  Spec slow = e.spec({{"methods", {{"initialize", {{"delay_ms", 20000}}}}}});
  auto starting = *e.rt->begin(slow, e.work.string(), {});
  std::thread boot([&] { std::ignore = starting->boot(Context::background().with_timeout(60s), slow, kExplain); });
  ASSERT_TRUE(wait_for([&] { return starting->state().live; }));
  std::vector<int> pids;
  for (auto& s : live) pids.push_back(SessionPeer::pid(*s));
  pids.push_back(SessionPeer::pid(*starting));
  for (const auto& l : lines(e.record(n)))
    if (l.is_object() && l.value("fakeacp", "") == "holder") pids.push_back(l["pid"]);
  ASSERT_EQ(pids.size(), 5u);
  e.rt->close();
  boot.join();
  for (int p : pids) EXPECT_FALSE(testing::process_alive(p)) << p;
  EXPECT_EQ(e.rt->sessions().size(), 3u);
  EXPECT_EQ(texts(starting).back(), "note:Stopped.");
}

TEST(Threads, IdleSleep) {
  Env e;
  json caps = {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}};
  auto a = *e.rt->start_with(Context::background().with_timeout(10s),
                             e.spec({{"methods", {{"initialize", {{"result", caps}}}}}}), e.work.string(), {});
  auto b = *e.rt->start_with(Context::background().with_timeout(10s), e.spec({}), e.work.string(), {});
  e.rt->sleep_idle(20ms);
  e.rt->sleep_idle(20ms);
  ASSERT_TRUE(wait_for([&] { return a->state().asleep; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b->state().live);  // it could not rejoin its conversation
  // Stopping an asleep thread ends it at once.
  a->stop();
  EXPECT_FALSE(a->state().asleep);
  EXPECT_EQ(texts(a).back(), "note:Stopped.");
  EXPECT_EQ(e.ops(a).back(), "state");
  e.rt->close();
  e.rt->close();
  e.rt->sleep_idle(20ms);  // after close: nothing
}

}  // namespace
}  // namespace tolvo::acp
