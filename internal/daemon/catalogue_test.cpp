#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/daemon/catalogue.hpp"
#include "internal/daemon/daemon.hpp"

namespace tolvo::daemon {

extern const std::string_view kCatalogueText;

namespace {

// "key kind*" per field, space-separated; what a row looks like at a glance.
std::string fields_of(const Action& a) {
  std::string out;
  for (const auto& f : a.fields) {
    if (!out.empty()) out += ", ";
    out += f.key + " " + f.kind + (f.required ? "*" : "");
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Catalogue, Counts) {
  EXPECT_EQ(kCatalogueText.find('\n'), std::string_view::npos);
  for (char c : kCatalogueText) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "not ASCII";

  const auto& all = catalogue();
  ASSERT_EQ(all.size(), 258u);

  std::map<std::string, int> n;
  std::map<std::string_view, std::map<std::string, int>> rooms;
  std::set<std::string> lower;
  for (const auto& a : all) {
    EXPECT_TRUE(lower.insert(lower_type(a.type)).second) << "twice: " << a.type;
    EXPECT_TRUE(speakable(a.type)) << a.type;
    EXPECT_FALSE(a.title.empty()) << a.type;
    EXPECT_LE(a.title.size(), 95u) << a.type;
    auto cls = class_of(a.type);
    n["class " + cls]++;
    auto& room = rooms[group(a.type).id];
    room["all"]++;
    room[cls]++;
    n["no replies"] += a.replies.empty();
    n["no fields"] += a.fields.empty();
    n["with fill"] += !a.fill.empty();
    for (const auto& k : a.fill) n["fill " + k]++;
    for (const auto& f : a.fields) {
      n["fields"]++;
      n["required"] += f.required;
      n["kind " + f.kind]++;
      EXPECT_FALSE(f.label.empty()) << a.type << " " << f.key;
    }
    // A get whose set twin the preference forms would find.
    std::string twin;
    if (a.type.ends_with(":get")) twin = a.type.substr(0, a.type.size() - 4) + ":set";
    if (a.type.starts_with("settings:get") && a.type.size() > 12 && a.type[12] >= 'A' && a.type[12] <= 'Z') {
      twin = "settings:set" + a.type.substr(12);
    }
    if (!twin.empty() && action_for(twin)) n["gets with a twin"]++;
    if (a.type.starts_with("vrisk:")) n["vrisk"]++;
  }
  std::map<std::string, int> want = {
      {"class danger", 16}, {"class read", 113},    {"class write", 129},  {"fields", 390},
      {"required", 230},    {"kind text", 223},     {"kind bool", 71},     {"kind long", 22},
      {"kind json", 22},    {"kind list", 19},      {"kind number", 19},   {"kind path", 12},
      {"kind folder", 2},   {"fill worktreePath", 34}, {"fill requestId", 19}, {"fill cliSessionId", 3},
      {"with fill", 52},    {"no replies", 23},     {"no fields", 76},     {"gets with a twin", 37},
      {"vrisk", 74},
  };
  EXPECT_EQ(n, want);

  // room: all, read, write, danger
  std::map<std::string_view, std::array<int, 4>> want_rooms = {
      {"sessions", {35, 12, 20, 3}}, {"projects", {15, 6, 8, 1}}, {"files", {13, 6, 6, 1}},
      {"git", {22, 12, 9, 1}},       {"worktrees", {8, 2, 3, 3}}, {"skills", {4, 3, 1, 0}},
      {"rules", {2, 1, 1, 0}},       {"terminal", {13, 1, 12, 0}}, {"agents", {7, 1, 5, 1}},
      {"settings", {86, 46, 40, 0}}, {"velmar", {13, 5, 5, 3}},  {"signin", {8, 1, 6, 1}},
      {"advanced", {32, 17, 13, 2}},
  };
  std::map<std::string_view, std::array<int, 4>> got_rooms;
  for (auto& [id, c] : rooms) got_rooms[id] = {c["all"], c["read"], c["write"], c["danger"]};
  EXPECT_EQ(got_rooms, want_rooms);
}

TEST(Catalogue, Rows) {
  struct Case {
    const char* type;
    const char* title;  // null: not checked
    const char* replies;
    const char* fields;
    const char* fill;
  } cases[] = {
      {"ping", "Health check ping", "pong", "", ""},
      {"agents:list", "List available coding agent harnesses", "agents:list", "refresh bool", "requestId"},
      {"sessions:list", "List sessions, optionally filtered by project or status", "sessions:list",
       "projectId text, status text", ""},
      {"session:get", "Get a single session by ID", "session:get", "sessionId text*", ""},
      {"session:message", "Send text input directly to a session terminal", "",
       "sessionId text*, text long*, enter bool, clearLine bool, from text", ""},
      {"session:create", "Create a new coding session",
       "session:created session:creating session:create-progress session:create-cancelled",
       "projectId text, additionalProjectIds list, goal long, name text, customName text, worktreeId text, "
       "newBranch text, baseBranch text, tags list, useTerminal bool, agent json, remoteSession json, agentName text, "
       "dangerouslySkipPermissions bool, permissionMode json, enableAutoMode bool, todoId text, force bool, "
       "background bool, runSetupScript bool, parentSessionId text, parentSessionIdSource json, "
       "stackParentSessionId text, epicId text, referrer text, additionalSystemPrompt long, velmarProjectSlug text, "
       "entityRef text, repositoryUrl text",
       "worktreePath"},
      {"session:resume", "Resume a stopped session with a CLI session", "session:updated",
       "sessionId text*, projectId text, todoId text, agent json, exactTranscript bool, resumeAttemptId text",
       "cliSessionId worktreePath"},
      {"session:import", "Register an existing native transcript without launching a Coding Agent", "session:created",
       "projectId text*, agentName text*, background bool", "worktreePath cliSessionId requestId"},
      {"session:fork", "Fork a session into a new session with a different CLI session", "session:created",
       "sessionId text*, projectId text, forkIntoWorktree bool, newBranch text, agent json", "cliSessionId"},
      {"session:delete", "Delete a session and optionally its worktree/branch", "session:deleted",
       "sessionId text*, deleteBranch bool, deleteWorktree bool, forceDelete bool, cascadeChildren bool", ""},
      {"settings:getAgentDefaults", "Get native launch defaults for all Coding Agents", "settings:agentDefaults", "",
       ""},
      {"settings:setAgentDefaults", "Set one Coding Agent's validated native launch defaults",
       "settings:agentDefaults", "agentName text*, options json*", ""},
      {"notification-prefs:set", "Update notification kind toggles and digest preferences", "notification-prefs:data",
       "notification_kind_input_required bool, notification_kind_finished bool, notification_kind_subagent_input bool, "
       "notification_digest_enabled bool, notification_digest_interval_minutes number",
       ""},
      {"files:read", "Read a file", "files:read", "projectId text, path path*, sessionId text", "worktreePath"},
      {"files:write", "Write content to a file", "files:written",
       "projectId text, path path*, content long*, expectedMtime number, sessionId text", "worktreePath"},
      {"project:add", "Register a new project by filesystem path", "project:added", "path folder*, name text", ""},
      {"workspace:import", "Import multiple projects by path", "workspace:imported", "paths list*", ""},
      {"permission:respond", "Respond to a permission request", "permission:resolved",
       "requestId text*, behavior json*, message long", ""},
      {"app:ready", "Report that the authenticated application is ready for startup snapshots",
       "legacyMigration:status update:status backup:complete compatibility:warnings terminal:rejoin", "", ""},
      {"client:error", "Report an uncaught dashboard error to the daemon log", "",
       "source text*, message long*, stack long, componentStack long, route text, occurredAt text", ""},
      {"update:run", "Execute a prepared update", "update:running update:complete", "nonce text*", ""},
      {"worktree-cleanup:run", "Remove the selected worktrees and leftover folders, re-checking every guard first",
       "worktree-cleanup:progress worktree-cleanup:complete worktree-cleanup:failed worktree:deleted",
       "projectId text*, worktreeIds list*, orphanPaths list*, deleteBranches bool*, allowUncommitted bool*", ""},
      {"git:status", "Get git status for a project", "git:status git:error", "projectId text*, worktreeId text",
       "worktreePath"},
      {"terminal:input", "Send input data to a terminal", "terminal:inputAck", "sessionId text*, data text*",
       "requestId"},
      {"external-sessions:awaitExit", nullptr,
       "external-sessions:exited external-sessions:awaitTimedOut external-sessions:closeFailed",
       "sessionId text*, close bool", ""},
      // the preference pattern and the family's odd ones
      {"vrisk:vimMode:get", nullptr, "vrisk:vimMode", "", ""},
      {"vrisk:vimMode:set", nullptr, "vrisk:vimMode", "enabled bool*", ""},
      {"vrisk:prEventsConfig:set", nullptr, "vrisk:prEventsConfig", "enabledTypes bool, prompts json", ""},
      {"vrisk:knownLanguages:set", nullptr, "vrisk:knownLanguages", "primary text*, secondary text*", ""},
      {"vrisk:savedPrompts:set", nullptr, "vrisk:savedPrompts", "prompts list*", "requestId"},
      {"vrisk:plugin:get", nullptr, "vrisk:plugin", "agent text*", ""},
      {"vrisk:plugin:install", nullptr, "vrisk:plugin:progress vrisk:plugin", "agent text*", ""},
      {"vrisk:cost:get", nullptr, "vrisk:cost", "force bool", ""},
      {"vrisk:cost:awareness:ack", nullptr, "vrisk:cost:awareness", "alertIds list*", ""},
  };
  for (const auto& c : cases) {
    const Action* a = action_for(c.type);
    ASSERT_NE(a, nullptr) << c.type;
    if (c.title) {
      EXPECT_EQ(a->title, c.title) << c.type;
    }
    EXPECT_EQ(joined(a->replies), c.replies) << c.type;
    EXPECT_EQ(fields_of(*a), c.fields) << c.type;
    EXPECT_EQ(joined(a->fill), c.fill) << c.type;
  }
  EXPECT_TRUE(action_for("external-sessions:awaitExit")->title.ends_with("\xE2\x80\xA6"));

  struct Label {
    const char* type;
    size_t field;
    const char* label;
  } labels[] = {
      {"agents:list", 0, "Force refresh from moxel"},
      {"project:add", 0, "Folder under your home, such as projects/my-app"},
      {"workspace:import", 0, "Folders under your home, separated by commas"},
      {"permission:respond", 1, "Allow or deny"},
  };
  for (const auto& l : labels) EXPECT_EQ(action_for(l.type)->fields.at(l.field).label, l.label) << l.type;
}

TEST(Catalogue, Lookups) {
  EXPECT_EQ(spelling("SESSIONS:LIST"), "sessions:list");
  EXPECT_EQ(spelling("git:FILEDIFF"), "git:fileDiff");
  EXPECT_EQ(spelling("s\xE2\x84\xAA" "ills:LIST"), "skills:list");  // the Kelvin sign
  EXPECT_EQ(spelling("zzz:q"), std::nullopt);
  EXPECT_EQ(action_for("SESSIONS:LIST"), nullptr);
  EXPECT_EQ(action_for("sessions:list")->type, "sessions:list");

  struct Case {
    const char* type;
    const char* room;
  } cases[] = {
      {"Git:Status", "git"},          {"external-sessions:list", "sessions"}, {"notification-prefs:get", "settings"},
      {"ping", "advanced"},           {"zzz:q", "advanced"},                  {"fs:pick-folder", "projects"},
      {"HARNESS:x", "agents"},        {"worktree-cleanup:scan", "worktrees"}, {"tmux", "terminal"},
      {"auth0:login", "signin"},      {"gitx:status", "advanced"},            {"", "advanced"},
  };
  for (const auto& c : cases) EXPECT_EQ(group(c.type).id, c.room) << c.type;
  EXPECT_EQ(group("auth0:login").title, "Sign-in");

  EXPECT_EQ(group_order().front(), "sessions");
  EXPECT_EQ(group_order().back(), "advanced");
  EXPECT_EQ(room_title("signin"), "Sign-in");
  EXPECT_EQ(room_title("Git"), "Advanced");
  EXPECT_EQ(room_title("nowhere"), "Advanced");
}

TEST(Catalogue, Parse) {
  auto empty = parse_catalogue("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Keys may be left out; nothing beyond the shape is checked.
  auto bare = parse_catalogue(R"([{"type":"a:b"},{"type":"a:b","fields":[{"key":"k","kind":"odd"}],"fill":["x"]}])");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_TRUE((*bare)[0].replies.empty() && (*bare)[0].fields.empty() && (*bare)[0].fill.empty());
  EXPECT_EQ((*bare)[1].fields.at(0).kind, "odd");
  EXPECT_FALSE((*bare)[1].fields.at(0).required);

  for (const char* bad : {"", "[", "{}", "[1]", R"([{"title":"no type"}])", R"([{"type":5}])",
                          R"([{"type":"a:b","replies":"one"}])", R"([{"type":"a:b","fields":[{"key":"k","required":1}]}])"}) {
    auto r = parse_catalogue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("daemon catalogue: ")) << r.error().message();
  }
}

TEST(Catalogue, FirstUseFromManyThreads) {
  std::vector<const std::vector<Action>*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = &catalogue();
      EXPECT_EQ(spelling("PING"), "ping");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(s->size(), 258u);
  }
}

}  // namespace
}  // namespace tolvo::daemon
