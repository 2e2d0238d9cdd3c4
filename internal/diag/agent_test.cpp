#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"
#include "lib/crypto/crypto.hpp"

using namespace tolvo;
using namespace tolvo::diag;

namespace {

const Info kInfo{"0.21.0", "Debian GNU/Linux 12", "x86_64"};

TEST(Agent, ExitedWithAnErrorLine) {
  auto r = agent_report("claude", AgentEnd::exited(1), "starting\nError: rate limit reached (429)\nbye\n", kInfo, 9);
  EXPECT_EQ(r.kind, "agent");
  EXPECT_EQ(r.source, "bridge");
  EXPECT_EQ(r.reason, "The claude agent exited with status 1.");
  ASSERT_TRUE(r.exception);
  EXPECT_EQ(r.exception->code, 1);
  EXPECT_FALSE(r.exception->signal);
  EXPECT_EQ(r.exception->name, "exit 1");
  EXPECT_EQ(r.agent, "claude");
  EXPECT_EQ(r.tail, "Error: rate limit reached (#)");
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.signature, crypto::sha256_hex("agent\nexited with status 1claude\nError: rate limit reached (#)\n"));
  EXPECT_EQ(r.at, 9);
}

TEST(Agent, NamesSignalsAndOtherEnds) {
  EXPECT_EQ(agent_report("Claude", AgentEnd::exited(2), "", kInfo, 1).agent, "agent");
  EXPECT_EQ(agent_report(std::string(25, 'a'), AgentEnd::exited(2), "", kInfo, 1).agent, "agent");
  EXPECT_EQ(agent_report("-x", AgentEnd::exited(2), "", kInfo, 1).agent, "agent");
  EXPECT_EQ(agent_report("codex-2", AgentEnd::exited(2), "", kInfo, 1).agent, "codex-2");

  auto k = agent_report("Claude", AgentEnd::killed(9), "", kInfo, 1);
  EXPECT_EQ(k.exception->signal, 9);
  EXPECT_EQ(k.exception->name, "SIGKILL");
  EXPECT_FALSE(k.exception->code);
  EXPECT_EQ(k.reason, "The agent agent was killed by SIGKILL.");
  EXPECT_EQ(agent_report("claude", AgentEnd::killed(10), "", kInfo, 1).exception->name, "signal 10");

  auto e = agent_report("claude", AgentEnd::other(), "", kInfo, 1);
  EXPECT_EQ(e.exception->name, "ended");
  EXPECT_EQ(e.reason, "The claude agent ended.");
  std::string j = to_json(e);
  EXPECT_EQ(j.find("\"code\""), std::string::npos);
  EXPECT_EQ(j.find("\"signal\""), std::string::npos);

  auto stopped = agent_report("claude", AgentEnd::from_exit(-1, 0), "", kInfo, 1);
  EXPECT_EQ(stopped.exception->code, -1);
  EXPECT_EQ(stopped.reason, "The claude agent exited with status -1.");
  EXPECT_EQ(AgentEnd::from_exit(3, 0).wait_status, AgentEnd::exited(3).wait_status);
  EXPECT_EQ(AgentEnd::from_exit(-1, 15).wait_status, AgentEnd::killed(15).wait_status);
}

TEST(Agent, TailAndSignature) {
  // No error-like line: no tail, and the signature's second entry is empty.
  auto none = agent_report("claude", AgentEnd::exited(1), "all good\nbye", kInfo, 1);
  EXPECT_EQ(to_json(none).find("\"tail\""), std::string::npos);
  EXPECT_EQ(none.signature, crypto::sha256_hex("agent\nexited with status 1claude\n\n"));

  auto a = agent_report("claude", AgentEnd::exited(1), "fatal: lost 12 bytes at 0x1f", kInfo, 1);
  auto b = agent_report("claude", AgentEnd::exited(1), "fatal: lost 99 bytes at 0xbeef", kInfo, 2);
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_NE(a.signature, agent_report("claude", AgentEnd::exited(2), "fatal: lost 1 bytes", kInfo, 1).signature);

  // A long tail: the report keeps up to 240 bytes, the signature takes the first 120.
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  auto l = agent_report("claude", AgentEnd::exited(1), "Error: " + words, kInfo, 1);
  EXPECT_GT(l.tail.size(), 120u);
  EXPECT_LE(l.tail.size(), 240u);
  EXPECT_EQ(l.signature, signature("agent", "exited with status 1", {"claude", l.tail.substr(0, 120)}));
}

}  // namespace
