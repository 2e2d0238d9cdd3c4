// Updates, usage and replay of a thread fed directly, without an agent process.
#include "internal/acp/session.hpp"

#include <gtest/gtest.h>

#include "internal/acp/testenv.hpp"

namespace tolvo::acp {
namespace {

using namespace testenv;

json params(const json& u) { return {{"sessionId", "s"}, {"update", u}}; }
json text_chunk(const char* kind, const char* text, const char* id = nullptr) {
  json u = {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  if (id) u["messageId"] = id;
  return u;
}

TEST(Updates, Table) {
  struct Case {
    const char* name;
    std::vector<json> updates;
    std::vector<std::pair<std::string, std::string>> entries;  // role, text
    uint64_t revs;
    std::vector<std::string> ops;  // after the first meta record
  };
  json tool_new = {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"kind", "execute"}};
  json tool_done = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}};
  json tool_untitled = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"title", ""}};
  json plan1 = {{"sessionUpdate", "plan"}, {"entries", {{{"content", "a"}, {"status", "completed"}}}}};
  json plan2 = {{"sessionUpdate", "plan"},
                {"entries", {{{"content", "a"}, {"status", "in_progress"}}, {{"content", "b"}, {"status", "x"}}}}};
  const Case cases[] = {
      {"two chunks", {text_chunk("agent_message_chunk", "Hel"), text_chunk("agent_message_chunk", "lo")},
       {{"assistant", "Hello"}}, 2, {"add", "more"}},
      {"message ids", {text_chunk("agent_message_chunk", "a", "A"), text_chunk("agent_message_chunk", "b", "A"),
                       text_chunk("agent_message_chunk", "c", "B")},
       {{"assistant", "ab"}, {"assistant", "c"}}, 3, {"add", "more", "add"}},
      {"roles split", {text_chunk("agent_message_chunk", "a"), text_chunk("agent_thought_chunk", "t"),
                       text_chunk("agent_message_chunk", "b")},
       {{"assistant", "a"}, {"thought", "t"}, {"assistant", "b"}}, 3, {"add", "add", "add"}},
      {"empty chunk signals", {text_chunk("agent_message_chunk", "")}, {}, 1, {}},
      {"injected user", {text_chunk("user_message_chunk", "hey")}, {{"user", "hey"}}, 1, {"add"}},
      {"tool call", {tool_new, tool_done, tool_untitled}, {{"tool", "Run a command"}}, 3, {"add", "set", "set"}},
      {"tool without id", {{{"sessionUpdate", "tool_call"}, {"title", "x"}}}, {}, 0, {}},
      {"plan", {plan1, plan2}, {{"plan", "[~] a\n[ ] b"}}, 2, {"add", "set"}},
      {"usage only", {{{"sessionUpdate", "usage_update"}, {"used", 5}, {"size", 10}}}, {}, 0, {}},
      {"title", {{{"sessionUpdate", "session_info_update"}},
                 {{"sessionUpdate", "session_info_update"}, {"title", "T"}}},
       {}, 1, {"state"}},
      {"mode", {{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}},
                {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}},
       {}, 1, {}},
      {"unknown kind", {{{"sessionUpdate", "weather"}}}, {}, 0, {}},
      {"bad update", {json("nope")}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    auto s = e.rt->begin(e.spec({}), e.work.string(), {});
    ASSERT_TRUE(s);
    uint64_t rev = (*s)->state().rev;
    for (const auto& u : c.updates) (*s)->handle_update(u.is_object() ? params(u) : json{{"update", u}});
    auto got = (*s)->transcript(0);
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].seq, int64_t(i));
      EXPECT_EQ(got[i].role, c.entries[i].first);
      EXPECT_EQ(got[i].text, c.entries[i].second);
    }
    EXPECT_EQ((*s)->state().rev - rev, c.revs);
    auto ops = e.ops(*s);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0], "meta");
    EXPECT_EQ(std::vector<std::string>(ops.begin() + 1, ops.end()), c.ops);
    expect_reloads(e, *s);
  }
}

TEST(Updates, ToolEntryShape) {
  Env e;
  auto s = *e.rt->begin(e.spec({}), e.work.string(), {});
  s->handle_update(params({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"kind", "execute"},
                           {"rawInput", {{"command", {"bash", "-lc", "ls -la"}}}}}));
  s->handle_update(params({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"},
                           {"title", "List"}}));
  s->handle_update(params({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"title", ""}}));
  auto t = s->transcript(0);
  ASSERT_EQ(t.size(), 1u);
  ASSERT_TRUE(t[0].tool);
  EXPECT_EQ(t[0].tool->status, "completed");
  EXPECT_EQ(t[0].tool->input, "ls -la");
  EXPECT_EQ(t[0].text, "Run a command");
  EXPECT_FALSE(entry_json(t[0])["tool"].contains("title"));
  expect_reloads(e, s);
}

TEST(Updates, Models) {
  Env e;
  auto s = *e.rt->begin(e.spec({}), e.work.string(), {});
  json opts = {{"sessionUpdate", "config_option_update"},
               {"configOptions",
                {{{"id", "m"}, {"category", "model"}, {"type", "select"}, {"currentValue", "x"},
                  {"options", {{{"value", "g"}, {"options", {{{"value", "x"}}, {{"value", "y"}, {"name", "  Why "}}}}},
                               {{"value", "z"}}}}},
                 {{"id", "mode"}, {"category", "mode"}, {"currentValue", "ask"}, {"options", {{{"value", "ask"}}}}}}}};
  s->handle_update(params(opts));
  auto [list, current] = s->models();
  EXPECT_EQ(list, (std::vector<Model>{{"x", ""}, {"y", "Why"}, {"z", ""}}));
  EXPECT_EQ(current, "x");
  EXPECT_EQ(s->state().current_mode, "ask");
  uint64_t rev = s->state().rev;
  s->handle_update(params({{"sessionUpdate", "current_model_update"}, {"currentModelId", "nope"}}));
  EXPECT_EQ(s->state().model, "x");
  EXPECT_EQ(s->state().rev, rev);
  s->handle_update(params({{"sessionUpdate", "current_model_update"}, {"currentModelId", "z"}}));
  EXPECT_EQ(s->state().model, "z");
  auto ops = e.ops(s);
  EXPECT_EQ(ops, (std::vector<std::string>{"meta", "meta", "meta"}));
  expect_reloads(e, s);
}

TEST(Usage, CostsBetweenTurns) {
  Env e;
  std::mutex mu;
  std::vector<Turn> reports;
  e.rt->on_turn([&](const SessionPtr&, const Turn& t) {
    std::lock_guard lock(mu);
    reports.push_back(t);
  });
  auto s = *e.rt->begin(e.spec({}), e.work.string(), {});
  auto cost = [](double amount, const char* currency) {
    json u = {{"sessionUpdate", "usage_update"}, {"cost", {{"amount", amount}}}};
    if (currency) u["cost"]["currency"] = currency;
    return params(u);
  };
  s->handle_update(params({{"sessionUpdate", "usage_update"}, {"size", 200000}}));
  ASSERT_TRUE(s->state().usage);
  EXPECT_EQ(s->state().usage->context_size, 200000);
  for (auto u : {cost(0.10, "USD"), cost(0.25, "usd"), cost(0.05, nullptr), cost(0.05, "USD"), cost(9, "EUR")})
    s->handle_update(u);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mu);
    return reports.size() >= 3;
  }));
  std::this_thread::sleep_for(50ms);
  auto st = s->state();
  ASSERT_TRUE(st.usage);
  EXPECT_NEAR(st.usage->total.cost_usd, 0.30, 1e-9);
  EXPECT_TRUE(st.usage->total.costed);
  EXPECT_EQ(st.usage->turns, 0);
  auto ops = e.ops(s);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "usage"), 3);
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 3u);
  std::vector<double> deltas;
  for (const auto& r : reports) {
    EXPECT_FALSE(r.ended);
    deltas.push_back(r.used.cost_usd);
  }
  std::sort(deltas.begin(), deltas.end());
  EXPECT_NEAR(deltas[0], 0.05, 1e-9);
  EXPECT_NEAR(deltas[1], 0.10, 1e-9);
  EXPECT_NEAR(deltas[2], 0.15, 1e-9);
  expect_reloads(e, s);
}

TEST(Session, FreezeAndContinued) {
  Env e;
  auto s = *e.rt->begin(e.spec({}), e.work.string(), {});
  // A starting thread is not quiet and takes no model.
  EXPECT_TRUE(s->freeze().error().is(ErrNotQuiet));
  EXPECT_TRUE(s->set_model(Context::background(), "m").error().is(ErrBusy));
  s->fail_start("gave up");
  EXPECT_TRUE(s->set_model(Context::background(), "m").error().is(ErrStopped));
  auto roused = s->rouse_or_why();
  ASSERT_TRUE(roused);
  EXPECT_FALSE(*roused);
  auto r1 = s->freeze();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(s->freeze().error().is(ErrFrozen));
  EXPECT_TRUE(s->prompt(Context::background(), "x").error().is(ErrFrozen));
  (*r1)();
  auto r2 = s->freeze();
  ASSERT_TRUE(r2);
  (*r1)();  // an older release leaves the new freeze
  EXPECT_TRUE(s->freeze().error().is(ErrFrozen));
  (*r2)();
  EXPECT_TRUE(s->prompt(Context::background(), "   ").error().is(ErrEmpty));
  EXPECT_TRUE(s->prompt(Context::background(), "x").error().is(ErrStopped));
  // The log was closed by the failed start; the continuation still reaches it.
  ASSERT_TRUE(s->continued("abc", "Moved on."));
  EXPECT_TRUE(s->continued("def", "").error().is(ErrContinued));
  EXPECT_TRUE(s->freeze().error().is(ErrContinued));
  EXPECT_TRUE(s->rouse_or_why().error().is(ErrContinued));
  auto ops = e.ops(s);
  EXPECT_EQ(ops, (std::vector<std::string>{"meta", "add", "state", "meta", "add"}));
  auto t = s->transcript(0);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "gave up");
  EXPECT_EQ(t[1].text, "Moved on.");
  EXPECT_TRUE(s->state().failed);
  expect_reloads(e, s);
}

TEST(Session, TranscriptRanges) {
  Env e;
  auto s = *e.rt->begin(e.spec({}), e.work.string(), {});
  for (const char* t : {"a", "b", "c"}) s->handle_update(params(text_chunk("agent_message_chunk", t, t)));
  EXPECT_EQ(s->transcript(-5).size(), 3u);
  EXPECT_TRUE(s->transcript(3).empty());
  EXPECT_EQ(s->range(1, 99).size(), 2u);
  EXPECT_TRUE(s->range(2, 2).empty());
}

// An agent's update with a field of the wrong type is dropped; the reading thread, and the
// bridge with it, goes on, and the next good update lands.
TEST(Session, UndecodableUpdateIsDropped) {
  auto s = Session::probe({.agent = "fake", .cwd = "/"});
  auto update = [](nlohmann::json u) { return nlohmann::json{{"sessionId", "s1"}, {"update", std::move(u)}}; };
  auto plan = [](nlohmann::json content) {
    return nlohmann::json{{"sessionUpdate", "plan"},
                          {"entries", nlohmann::json::array({{{"content", content}, {"status", "completed"}}})}};
  };
  EXPECT_NO_THROW(s->handle_update(update(plan({{"not", "text"}}))));
  EXPECT_NO_THROW(s->handle_update(update({{"sessionUpdate", "plan"}, {"entries", {{{"status", 7}}}}})));
  EXPECT_TRUE(s->transcript(0).empty());
  s->handle_update(update(plan("step")));
  auto t = s->transcript(0);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "[x] step");
}

}  // namespace
}  // namespace tolvo::acp
