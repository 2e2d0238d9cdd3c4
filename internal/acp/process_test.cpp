#include "internal/acp/process.hpp"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<json> records(const std::filesystem::path& p) {
  std::vector<json> out;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) {
    try {
      out.push_back(json::parse(line));
    } catch (const json::exception&) {
      out.push_back(line);
    }
  }
  return out;
}

// One fake agent run: a scenario file, its record file, and the exit report.
struct Agent {
  testing::TempDir dir{"acp-proc"};
  std::filesystem::path record = dir.path() / "record.jsonl";
  std::mutex mu;
  std::optional<Status> result;
  std::string tail;
  std::atomic<int> exits{0};
  std::shared_ptr<Process> p;
  std::vector<std::string> environ = proc::current_env();  // the bridge's, as serve gives it

  Spec spec(json scenario) {
    scenario["record"] = record.string();
    auto path = dir.path() / "scenario.json";
    testing::write_file(path, scenario.dump());
    return Spec{"fake", {::tolvo::testing::fakeacp_binary().string(), path.string()}, {}, {}};
  }
  Status start(const Spec& s, const Process::Setup& setup = {}) {
    auto r = Process::spawn(s, dir.path(), environ, setup, [this](Process&, const Status& st, Ring& ring) {
      std::lock_guard lock(mu);
      result = st;
      tail = ring.tail(800);
      ++exits;
    });
    if (!r) return fail(r.error());
    p = *r;
    return {};
  }
  std::string wait_text() {
    std::lock_guard lock(mu);
    if (!result) return "(no report)";
    return *result ? "ok" : result->error().message();
  }
};

// How a process ends, by what its agent does.
TEST(Process, Ends) {
  struct Case {
    const char* name;
    json scenario;
    bool call_stop;
    double min_s, max_s;  // from the start of the wait (stop, or spawn) to the exit report
    const char* wait;     // the wait result's text
    bool term_seen;       // the agent recorded a SIGTERM
  };
  const Case cases[] = {
      {"ends at the end of its input", json::object(), true, 0, 0.9, "ok", false},
      {"ignores its input: SIGTERM after 1 s, SIGKILL 3 s later",
       {{"on_eof", "ignore"}, {"ignore_term", true}}, true, 3.8, 5.5, "acp: signal: killed", true},
      {"closes stdout but lives: SIGTERM 2 s later, SIGKILL 3 s after",
       {{"ignore_term", true}, {"start", {{{"close_stdout", true}}}}}, false, 4.8, 6.5, "acp: signal: killed", true},
      {"a descendant keeps stdout and stderr open",
       {{"start", {{{"holder", 30}}, {{"exit", 3}}}}}, false, 1.8, 3.0, "acp: exit status 3", false},
      {"a descendant keeps them open after a clean exit",
       {{"start", {{{"holder", 30}}, {{"exit", 0}}}}}, false, 1.8, 3.0,
       "acp: the agent's standard error stayed open after it exited", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    auto t0 = Clock::now();
    ASSERT_TRUE(a.start(a.spec(c.scenario)));
    int pid = a.p->pid();
    if (c.call_stop) {
      std::this_thread::sleep_for(100ms);  // let it install its handlers
      t0 = Clock::now();
      a.p->stop();
      // stop returns only after the exit report.
      EXPECT_EQ(a.exits.load(), 1);
    } else {
      ASSERT_TRUE(a.p->wait_exited(10s));
    }
    double took = seconds_since(t0);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    EXPECT_EQ(a.wait_text(), c.wait);
    bool term = false;
    std::vector<int> holders;
    for (const auto& r : records(a.record)) {
      if (r.is_object() && r.value("fakeacp", "") == "signal") term = true;
      if (r.is_object() && r.value("fakeacp", "") == "holder") holders.push_back(r["pid"]);
    }
    EXPECT_EQ(term, c.term_seen);
    // Whatever the agent left in its group is ended after the report.
    EXPECT_TRUE(testing::wait_until([&] { return !group_alive(pid); }, 5000ms));
    for (int h : holders) EXPECT_FALSE(testing::process_alive(h));
    a.p->stop();  // a second stop on an ended process returns at once
    EXPECT_EQ(a.exits.load(), 1);
  }
}

TEST(Process, TwoStoppersBothReturnAfterTheOneExit) {
  Agent a;
  ASSERT_TRUE(a.start(a.spec({{"on_eof", "ignore"}})));
  std::this_thread::sleep_for(100ms);
  std::jthread other([&] { a.p->stop(); });
  a.p->stop();
  other.join();
  EXPECT_EQ(a.exits.load(), 1);
  EXPECT_EQ(a.wait_text(), "acp: signal: terminated");
}

TEST(Process, KillEndsTheGroupAtOnce) {
  Agent a;
  ASSERT_TRUE(a.start(a.spec({{"on_eof", "ignore"}, {"ignore_term", true}, {"start", {{{"holder", 30}}}}})));
  ASSERT_TRUE(testing::wait_until([&] { return records(a.record).size() == 1; }, 5000ms));
  int holder = records(a.record)[0]["pid"];
  auto t0 = Clock::now();
  a.p->kill();
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(a.wait_text(), "acp: signal: killed");
  EXPECT_FALSE(group_alive(a.p->pid()));
  EXPECT_FALSE(testing::process_alive(holder));
}

TEST(Process, DroppingALiveProcessEndsIt) {
  Agent a;
  ASSERT_TRUE(a.start(a.spec({{"on_eof", "ignore"}, {"ignore_term", true}})));
  int pid = a.p->pid();
  a.p.reset();
  EXPECT_FALSE(group_alive(pid));
  EXPECT_EQ(a.exits.load(), 1);
}

TEST(Process, DroppedFromItsOwnExitReport) {
  Agent a;
  // Shared with the report, which may still be leaving its lock when the test ends.
  struct Held {
    std::mutex mu;
    std::shared_ptr<Process> p;
    std::atomic<bool> reported{false};
  };
  auto held = std::make_shared<Held>();
  Spec s = a.spec({{"start", {{{"sleep_ms", 200}}, {{"exit", 0}}}}});
  auto r = Process::spawn(s, a.dir.path(), a.environ, {}, [held](Process& p, const Status&, Ring&) {
    std::lock_guard lock(held->mu);
    EXPECT_EQ(&p, held->p.get());
    held->p.reset();  // the last reference goes inside the report
    held->reported = true;
  });
  ASSERT_TRUE(r);
  int pid = (*r)->pid();
  {
    std::lock_guard lock(held->mu);
    held->p = std::move(*r);
  }
  ASSERT_TRUE(testing::wait_until([&] { return held->reported.load(); }, 5000ms));
  EXPECT_TRUE(testing::wait_until([&] { return !group_alive(pid); }, 5000ms));
}

TEST(Process, TalksTheWireFormat) {
  Agent a;
  json scenario = {
      {"start",
       {{{"stderr", "warming up"}}, {{"stdout", "not json"}}, {{"request", {{"method", "fs/read_text_file"}}}}}},
      {"methods", {{"initialize", {{"result", {{"protocolVersion", 1}, {"extra", "ignored"}}}}}}},
  };
  std::mutex mu;
  std::vector<json> ids;
  Status st = a.start(a.spec(scenario), [&](Conn& conn) {
    conn.on_request([&](const json& id, const std::string&, const json&, Conn::Respond respond) {
      {
        std::lock_guard lock(mu);
        ids.push_back(id);
      }
      respond(json{{"content", "hi"}}, std::nullopt);
    });
  });
  ASSERT_TRUE(st) << st.error().message();
  json info;
  auto call = a.p->conn().call(Context::background().with_timeout(5s), "initialize", {{"protocolVersion", 1}}, info);
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(info["protocolVersion"], 1);
  ASSERT_TRUE(testing::wait_until([&] { return records(a.record).size() >= 2; }, 5000ms));
  a.p->stop();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], 0);  // the agent's own ids start at 0 and come back as given
  auto got = records(a.record);
  auto has = [&](const json& want) { return std::find(got.begin(), got.end(), want) != got.end(); };
  EXPECT_TRUE(has(json::parse(R"({"jsonrpc":"2.0","id":0,"result":{"content":"hi"}})")));
  EXPECT_TRUE(has(json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})")));
  std::string ring = a.p->ring().string();
  EXPECT_NE(ring.find("warming up\n"), std::string::npos) << ring;
  EXPECT_NE(ring.find("stdout: not json\n"), std::string::npos) << ring;
  // Writes after the end fail at once.
  EXPECT_FALSE(a.p->conn().notify("session/cancel", nullptr));
}

// An agent that stops reading its input must not keep stop() waiting behind a blocked write.
TEST(Process, StopUnblocksAWriteToAFullInput) {
  Agent a;
  ASSERT_TRUE(a.start(a.spec({{"start", {{{"hang", true}}}}})));
  std::atomic<bool> returned{false};
  Status st;
  std::jthread writer([&] {
    st = a.p->conn().notify("session/update", {{"text", std::string(1 << 20, 'x')}});
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());  // the pipe is full
  auto t0 = Clock::now();
  a.p->stop();
  EXPECT_LT(seconds_since(t0), 2.0);
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acp: write: the agent's input is closed");
}

// A permission question keeps its respond function; answering after the agent and its record
// are gone writes nowhere and breaks nothing.
TEST(Process, AKeptAnswerOutlivesTheProcess) {
  Agent a;
  Conn::Respond kept;
  std::atomic<bool> asked{false};
  ASSERT_TRUE(a.start(a.spec({{"start", {{{"request", {{"method", "session/request_permission"}}}}}}}),
                      [&](Conn& conn) {
                        conn.on_request([&](const json&, const std::string&, const json&, Conn::Respond r) {
                          kept = std::move(r);
                          asked = true;
                        });
                      }));
  ASSERT_TRUE(testing::wait_until([&] { return asked.load(); }, 5000ms));
  a.p->stop();
  a.p.reset();
  kept(json{{"outcome", "cancelled"}}, std::nullopt);
}

TEST(Process, EnvironmentOfTheAgent) {
  Agent a;
  a.environ.insert(a.environ.end(),
                   {"TOLVO_KEY=pairing-secret", "PELK_MOBILE_KEY=old-secret", "ACP_TEST_SHARED=bridge", "ACP_TEST_GONE=x"});
  auto envfile = a.dir.path() / "env";
  Spec s = a.spec({{"start", {{{"env_file", envfile.string()}}}}});
  s.env = {"ACP_TEST_SHARED=spec", "PELK_MOBILE_KEY=given", "ACP_TEST_SHARED=spec-last"};
  s.unset = {"ACP_TEST_GONE"};
  ASSERT_TRUE(a.start(s));
  a.p->stop();
  std::map<std::string, int> seen;
  std::map<std::string, std::string> value;
  std::ifstream f(envfile);
  for (std::string line; std::getline(f, line);) {
    auto name = line.substr(0, line.find('='));
    ++seen[name];
    value[name] = line.substr(line.find('=') + 1);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.count("TOLVO_KEY"), 0u);
  EXPECT_EQ(seen.count("ACP_TEST_GONE"), 0u);
  EXPECT_EQ(seen["ACP_TEST_SHARED"], 1);
  EXPECT_EQ(value["ACP_TEST_SHARED"], "spec-last");
  EXPECT_EQ(seen["PELK_MOBILE_KEY"], 1);  // given back on purpose by the launch entry
  EXPECT_EQ(value["PELK_MOBILE_KEY"], "given");
  EXPECT_EQ(seen["PATH"], 1);
}

TEST(Process, StandsOnPathUnderAnAgentsName) {
  Agent a;
  auto bin = a.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(::tolvo::testing::fakeacp_binary(), bin / "gemini");
  Spec s = a.spec(json::object());
  a.environ = proc::merge_env(a.environ, {"PATH=" + bin.string() + ":" + testing::search_path(),
                                          "FAKEACP_SCENARIO=" + s.command[1]});
  ASSERT_TRUE(a.start(Spec{"gemini", {"gemini", "--acp"}, {}, {}}));
  auto call = a.p->conn().call(Context::background().with_timeout(5s), "initialize", nullptr);
  EXPECT_TRUE(call) << call.error().message();
  a.p->stop();
  EXPECT_EQ(a.wait_text(), "ok");
}

TEST(Process, StartFailures) {
  testing::TempDir dir("acp-spawn");
  struct Case {
    const char* name;
    Spec spec;
    std::filesystem::path dir;
    const char* want;  // start of the failure's text
  };
  const Case cases[] = {
      {"no command", Spec{"x", {}, {}, {}}, dir.path(), "acp: the agent has no command"},
      {"empty program", Spec{"x", {""}, {}, {}}, dir.path(), "acp: the agent has no command"},
      {"not on PATH", Spec{"x", {"no-such-agent-program"}, {}, {}}, dir.path(), "acp: no-such-agent-program: "},
      {"no such folder", Spec{"x", {::tolvo::testing::fakeacp_binary().string()}, {}, {}}, dir.path() / "missing", "proc: start "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reported = false;
    auto r = Process::spawn(c.spec, c.dir, proc::current_env(), {}, [&](Process&, const Status&, Ring&) { reported = true; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_FALSE(reported);
  }
}

TEST(Process, Without) {
  const std::vector<std::string> env{"A=1", "B=2", "AB=3", "C", "a=4", "B=5"};
  EXPECT_EQ(without(env, {}), env);
  EXPECT_EQ(without(env, {"B", "C"}), (std::vector<std::string>{"A=1", "AB=3", "a=4"}));
  EXPECT_EQ(without(env, {"A"}), (std::vector<std::string>{"B=2", "AB=3", "C", "a=4", "B=5"}));
}

TEST(Process, GroupAlive) {
  EXPECT_TRUE(group_alive(::getpgrp()));
  // Ids that would reach every process, or the caller's own group, are never an agent's group.
  for (int id : {-1, 0, 1}) EXPECT_FALSE(group_alive(id));
  proc::Spec s;
  s.argv = {"sh", "-c", "exit 0"};
  s.own_group = true;
  auto c = proc::Child::start(s);
  ASSERT_TRUE(c);
  int pid = c->pid();
  ASSERT_TRUE(c->wait());
  EXPECT_FALSE(group_alive(pid));
}

}  // namespace
}  // namespace tolvo::acp
