#include <map>
#include <set>

#include "internal/httpapi/testing.hpp"

namespace tolvo::httpapi {
namespace {

using testing::Bridge;
using testing::phone;

TEST(Routes, TableShape) {
  auto rows = route_table();
  ASSERT_EQ(rows.size(), 238u);
  EXPECT_EQ(rows.front().pattern, "GET /healthz");
  EXPECT_EQ(rows.back().pattern, "/");
  EXPECT_EQ(rows.back().wrappers, "static");
  int auth = 0, split = 0, owner = 0;
  for (const auto& r : rows) {
    if (r.wrappers.rfind("auth", 0) == 0) ++auth;
    if (r.wrappers == "auth, forACP") ++split;
    if (r.wrappers == "auth, ownerOnlyFolders") ++owner;
    // Every /api/ route carries authentication but the seven that make their own checks.
    bool api = r.pattern.find(" /api/") != std::string::npos;
    static const std::set<std::string> open{"POST /api/pair",  "POST /api/connect", "GET /api/connect/nonce",
                                            "GET /api/connect/{id}", "GET /api/prove", "POST /api/join",
                                            "GET /api/join"};
    EXPECT_EQ(api && !open.count(r.pattern), r.wrappers.rfind("auth", 0) == 0) << r.pattern;
  }
  EXPECT_EQ(auth, 145);
  EXPECT_EQ(split, 27);
  EXPECT_EQ(owner, 2);

  // The rows with inner wrappers, in table order, with both sides.
  const std::vector<std::string> want_inner{
      "GET /api/sessions/{id} | auth, forACP | session | acpSessionGet",
      "GET /api/sessions/{id}/git | auth, forACP | gitStatus | no-git answer",
      "GET /api/sessions/{id}/log | auth, forACP | gitLog | no-git answer with commits",
      "GET /api/sessions/{id}/pr | auth, forACP | gitPR | pull-request answer",
      "GET /api/sessions/{id}/urls | auth, forACP | sessionURLs | empty urls",
      "GET /api/sessions/{id}/pane | auth, forACP | pane | acpPane",
      "POST /api/sessions/{id}/pane/key | auth, forACP | paneKey | acpPaneKey",
      "POST /api/sessions/{id}/answer | auth, forACP | answer | acpAnswerRoute",
      "POST /api/sessions/{id}/commit | auth, forACP | commitWrite | ACP refusal",
      "POST /api/sessions/{id}/push | auth, forACP | pushWrite | ACP refusal",
      "POST /api/sessions/{id}/resume | auth, forACP | resumeWrite | acpResume",
      "POST /api/sessions/{id}/update | auth, forACP | sessionUpdate | ACP refusal",
      "POST /api/sessions/{id}/child | auth, forACP | sessionChild | ACP refusal",
      "POST /api/sessions/{id}/fork | auth, forACP | forkWrite | ACP refusal",
      "GET /api/sessions/{id}/diff | auth, forACP | fileDiff | no-git answer",
      "GET /api/sessions/{id}/file | auth, forACP | readFile | no-git answer",
      "GET /api/sessions/{id}/worktrees | auth, forACP | worktrees | empty worktrees",
      "GET /api/sessions/{id}/skills | auth, forACP | skills | empty skills",
      "GET /api/sessions/{id}/skills/detail | auth, forACP | skillDetail | no-project refusal",
      "GET /api/sessions/{id}/rules | auth, forACP | rules | empty rules",
      "POST /api/sessions/{id}/message | auth, forACP | message | acpMessageRoute",
      "POST /api/sessions/{id}/interrupt | auth, forACP | interrupt | acpInterrupt",
      "POST /api/sessions/{id}/attach | auth, forACP | attach | ACP refusal",
      "POST /api/sessions/{id}/stop | auth, forACP | stop | acpStop",
      "POST /api/sessions/{id}/start | auth, forACP | startNow | ACP refusal",
      "POST /api/sessions/{id}/switch | auth, forACP | switchPelk | acpSwitch",
      "POST /api/sessions/{id}/model | auth, forACP | model refusal | acpModelPost",
      "POST /api/acp/projects | auth, ownerOnlyFolders | acpProjectsAdd | ",
      "POST /api/acp/projects/remove | auth, ownerOnlyFolders | acpProjectsRemove | ",
  };
  std::vector<std::string> inner;
  for (const auto& r : rows) {
    if (r.wrappers != "auth" && r.wrappers.rfind("auth", 0) == 0) {
      inner.push_back(r.pattern + " | " + r.wrappers + " | " + r.handler + " | " + r.acp_side);
    }
  }
  EXPECT_EQ(inner, want_inner);
}

// What is not built yet, so it stays in view. A row leaves this list when its handler lands.
TEST(Routes, NotBuiltYet) {
  const std::vector<std::string> want{};
  const std::vector<std::string> want_acp{};
  std::vector<std::string> got, got_acp;
  for (const auto& r : route_table()) {
    if (!r.built) got.push_back(r.pattern + " " + r.handler);
    if (!r.acp_built) got_acp.push_back(r.pattern + " " + r.acp_side);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_acp, want_acp);

  // Not built means 501 behind the same wrappers: unauthenticated calls still meet auth.
  Bridge b;
  auto door = b.server->front();
  net::Recorder open;
  net::Request r = net::make_request("GET", "/api/connect/nonce");
  door(open, r);
  EXPECT_EQ(open.code(), 501);
  EXPECT_EQ(open.body, "{\"error\":\"not_built\",\"message\":\"This is not built yet.\"}\n");
  net::Recorder guarded;
  net::Request g = net::make_request("GET", "/api/me");
  door(guarded, g);
  EXPECT_EQ(guarded.code(), 401);
  net::Recorder passed;
  net::Request p = phone("GET", "/api/me", b.key);
  door(passed, p);
  EXPECT_EQ(passed.code(), 501);
}

// Every row names the group that owns its handler, and each unbuilt row of the Mac's own
// programs stands behind the guard its handler will start with.
TEST(Routes, GroupsAndGuards) {
  const std::map<std::string, std::string> guards{
      {"GET /v1/stream", "absent"},
      {"GET /local", "localGuard, fromThisMac"},
      {"GET /setup", "fromThisMac"},
      {"POST /local/ticket/redeem", "fromThisMac, origin"},
      {"GET /local/owner-setup", "ownerSetupGuard"},
      {"POST /local/owner-setup", "ownerSetupGuard"},
      {"GET /local/owner-setup.png", "ownerSetupGuard"},
      {"POST /local/owner-setup/cancel", "ownerSetupGuard"},
      {"POST /companion/phone/role", "ownerSetupGuard"},
      {"POST /companion/phone", "setupGuard"},
      {"POST /companion/phone/owner", "setupGuard"},
  };
  std::map<std::string, int> per_group;
  for (const auto& r : route_table()) {
    if (r.pattern == "/") continue;
    EXPECT_FALSE(r.group.empty()) << r.pattern;
    ++per_group[r.group];
    std::string path = r.pattern.substr(r.pattern.find(' ') + 1);
    std::string want;
    if (r.built) {
      // A built handler starts with its own guard.
    } else if (auto it = guards.find(r.pattern); it != guards.end()) {
      want = it->second;
    } else if (path.rfind("/local/", 0) == 0) {
      want = "setupGuard";
    } else if (path.rfind("/companion", 0) == 0) {
      want = "localGuard";  // the companion's own routes take the key from the query too
    }
    if (r.built) want = "";  // a built handler makes its own check
    EXPECT_EQ(r.guard, want) << r.pattern;
  }
  EXPECT_EQ(per_group["health"], 1);
  EXPECT_EQ(per_group["paths"], 5);
  EXPECT_EQ(per_group["setup"], 13);
  EXPECT_EQ(per_group["companion"], 12);
  EXPECT_EQ(per_group["guests"], 2);
  EXPECT_EQ(per_group.size(), 19u);
}

// A stand-in thread pointer: the wrappers only pass it on, never look inside.
std::shared_ptr<acp::Session> fake_thread() {
  static auto owner = std::make_shared<int>(9);
  return std::shared_ptr<acp::Session>(owner, reinterpret_cast<acp::Session*>(owner.get()));
}

TEST(Routes, DirectThreadSides) {
  Bridge b;
  b.server->requests = reqlog::Log::open(b.dir);
  std::vector<std::string> looked;
  auto with_runtime = [&] {
    b.server->acp_lookup = [&](const std::string& bare) -> std::shared_ptr<acp::Session> {
      looked.push_back(bare);
      return bare == "9" ? fake_thread() : nullptr;
    };
  };
  net::Handler door = b.server->front();
  auto call = [&](std::string method, std::string target) {
    net::Recorder rec;
    net::Request r = phone(std::move(method), target, b.key);
    door(rec, r);
    return std::make_pair(rec.code(), rec.body);
  };
  const std::string no_git = "{\"unavailable\":\"Git status is not shown for an ACP agent's session.\"}\n";
  const std::string missing = "{\"error\":\"not_found\",\"message\":\"session not found\"}\n";
  const std::string built_later = "{\"error\":\"not_built\",\"message\":\"This is not built yet.\"}\n";

  // No agent runtime: every "acp-" id is unknown, fixed answers included.
  for (const char* t : {"/api/sessions/acp-9/git", "/api/sessions/acp-9/pr", "/api/sessions/acp-9"}) {
    EXPECT_EQ(call("GET", t), std::make_pair(404, missing)) << t;
  }
  EXPECT_EQ(call("POST", "/api/sessions/acp-9/commit"), std::make_pair(404, missing));

  with_runtime();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/sessions/acp-9/git", 200, no_git},
      {"GET", "/api/sessions/acp-9/diff?path=a.go", 200, no_git},
      {"GET", "/api/sessions/acp-9/file", 200, no_git},
      {"GET", "/api/sessions/acp-9/log", 200,
       "{\"commits\":[],\"unavailable\":\"Git status is not shown for an ACP agent's session.\"}\n"},
      {"GET", "/api/sessions/acp-9/pr", 200, "{\"pr\":null}\n"},
      {"GET", "/api/sessions/acp-9/urls", 200, "{\"urls\":[]}\n"},
      {"GET", "/api/sessions/acp-9/worktrees", 200, "{\"worktrees\":[]}\n"},
      {"GET", "/api/sessions/acp-9/skills", 200, "{\"skills\":[]}\n"},
      {"GET", "/api/sessions/acp-9/rules", 200, "{\"rules\":[]}\n"},
      {"GET", "/api/sessions/acp-9/skills/detail", 404,
       "{\"error\":\"not_found\",\"message\":\"This session has no project.\"}\n"},
      {"POST", "/api/sessions/acp-9/commit", 409,
       "{\"error\":\"not_for_acp\",\"message\":\"This is not available for an ACP agent's session.\"}\n"},
      {"POST", "/api/sessions/acp-9/start", 409,
       "{\"error\":\"not_for_acp\",\"message\":\"This is not available for an ACP agent's session.\"}\n"},
      {"GET", "/api/sessions/acp-10/git", 404, missing},
      {"GET", "/api/sessions/acp-10/pr", 404, missing},
      {"GET", "/api/sessions/ACP-9/git", 501, built_later},  // the prefix test is case-sensitive
      {"GET", "/api/sessions/acp/git", 501, built_later},
      {"POST", "/api/sessions/abc/model", 409,
       "{\"error\":\"not_acp\",\"message\":\"A Pelk session changes its model in its thread settings.\"}\n"},
      {"POST", "/api/sessions/acp-9/model", 501, built_later},
      {"GET", "/api/sessions/acp-9", 501, built_later},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.target), std::make_pair(c.status, c.body)) << c.method << " " << c.target;
  }
  // Desktop-app ids never reach the runtime's lookup.
  for (const auto& bare : looked) EXPECT_TRUE(bare == "9" || bare == "10") << bare;

  // The literal segment beats the wildcard.
  call("GET", "/api/connect/nonce");
  call("GET", "/api/connect/abc");
  std::string lines = b.requests_log();
  EXPECT_NE(lines.find("GET /api/connect/nonce 501"), std::string::npos);
  EXPECT_NE(lines.find("GET /api/connect/{id} 501"), std::string::npos);
  EXPECT_NE(lines.find("GET /api/sessions/{id}/git 200 code=- device=legacy"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::httpapi

namespace tolvo::httpapi {
namespace {

TEST(Routes, EveryPatternRegisters) {
  testing::Bridge b;
  b.server->front();
  b.server->tunnel_port();
  EXPECT_EQ(b.process_log().find("level=ERROR"), std::string::npos) << b.process_log();
}

}  // namespace
}  // namespace tolvo::httpapi
