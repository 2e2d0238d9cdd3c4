#pragma once
// A data folder, a work folder and fake agents for the thread tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "internal/acp/runtime.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::acp {

struct SessionPeer {
  static std::string root(Session& s) {
    std::lock_guard lock(s.mu_);
    return s.made_.root;
  }
  static int pid(Session& s) {
    std::lock_guard lock(s.mu_);
    return s.proc_ ? s.proc_->pid() : -1;
  }
};

namespace testenv {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::vector<json> lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    try {
      out.push_back(json::parse(line));
    } catch (const json::exception&) {
      out.push_back(line);
    }
  }
  return out;
}

// A session/update notification from the fake agent's session.
inline json update(const json& u) {
  return {{"notify", {{"method", "session/update"}, {"params", {{"sessionId", "fake-session-1"}, {"update", u}}}}}};
}
inline json chunk(const std::string& kind, const std::string& text) {
  return update({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}

struct Env {
  testing::TempDir dir{"acp-threads"};
  fs::path data = dir.path() / "data";
  fs::path work = dir.path() / "work";
  int scenarios = 0;
  std::shared_ptr<Runtime> rt;

  Env() {
    fs::create_directories(work);
    work = fs::canonical(work);
    rt = Runtime::open(data.string());
  }
  ~Env() {
    if (rt) rt->close();
  }
  fs::path record(int n) const { return dir.path() / ("record" + std::to_string(n) + ".jsonl"); }
  // A spec running the fake agent on scenario; every process records into record(n).
  Spec spec(json scenario, int* n = nullptr) {
    int k = ++scenarios;
    if (n) *n = k;
    scenario["record"] = record(k).string();
    auto path = dir.path() / ("scenario" + std::to_string(k) + ".json");
    testing::write_file(path, scenario.dump());
    return Spec{"fake", {::tolvo::testing::fakeacp_binary().string(), path.string()}, {}, {}};
  }
  // The methods the fake agent k received, in order.
  std::vector<std::string> methods(int k) const {
    std::vector<std::string> out;
    for (const auto& l : lines(record(k)))
      if (l.is_object() && l.contains("method")) out.push_back(l["method"]);
    return out;
  }
  fs::path log_of(const SessionPtr& s) const { return data / "acp" / (s->id() + ".jsonl"); }
  std::vector<std::string> ops(const SessionPtr& s) const {
    std::vector<std::string> out;
    for (const auto& l : lines(log_of(s))) out.push_back(l.value("op", "?"));
    return out;
  }
};

// The thread rebuilt from its log by a runtime opened on the same folder.
inline void expect_reloads(Env& e, const SessionPtr& s) {
  auto rt2 = Runtime::open(e.data.string());
  auto s2 = rt2->session(s->id());
  ASSERT_TRUE(s2) << "not loaded";
  EXPECT_EQ(s2->transcript(0), s->transcript(0));
  State a = s->state(), b = s2->state();
  EXPECT_EQ(a.done, b.done);
  EXPECT_EQ(a.failed, b.failed);
  EXPECT_EQ(a.stop_reason, b.stop_reason);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.agent, b.agent);
  EXPECT_EQ(a.cwd, b.cwd);
  EXPECT_EQ(a.started, b.started);
  EXPECT_EQ(a.model, b.model);
  // Context figures reach the log only with the next usage record.
  auto counted = [](const std::optional<Usage>& u) {
    Usage c = u.value_or(Usage{});
    c.context_used = c.context_size = 0;
    return c;
  };
  EXPECT_EQ(counted(a.usage), counted(b.usage));
  EXPECT_EQ(a.continued_to, b.continued_to);
  EXPECT_EQ(a.limit.has_value(), b.limit.has_value());
  EXPECT_EQ(b.rev, 0u);
  EXPECT_FALSE(b.live || b.starting || b.working);
  rt2->close();
}

inline bool wait_for(const std::function<bool()>& f) { return testing::wait_until(f, 10s, 10ms); }

}  // namespace testenv
}  // namespace tolvo::acp
