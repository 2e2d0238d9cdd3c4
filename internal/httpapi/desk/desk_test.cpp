#include <gtest/gtest.h>

#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/machine.hpp"

namespace tolvo::httpapi {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DeskScrub, StripHomes) {
  const std::string esc = "\x1b[32m";
  struct Case {
    std::string in, home, want;
  } cases[] = {
      {"open /Users/ann/a.txt", "/Users/ann", "open /a.txt"},
      {"/Users/ann2/x", "/Users/ann", "/x"},  // any macOS user folder
      {"x/Users/ann/y", "/Users/ann", "x/Users/ann/y"},
      {esc + "/Users/ann/y", "/Users/ann", esc + "/y"},
      {"/home/ann/p", "/home/ann", "/p"},
      {"/home/anna/p", "/home/ann", "/home/anna/p"},
      {"/home/ann/p", "/home/ann/", "/p"},
      {"/home/ann", "/home/ann", ""},
      {"/home/ann/home/ann/x", "/home/ann", "/x"},  // a home right after a removed one
      {"/home/ann/Users/bob/x", "/home/ann", "/x"},
      {"a:/home/ann/b, '/home/ann'", "/home/ann", "a:/b, ''"},
      {"no slash at all", "/home/ann", "no slash at all"},
      {"/Users/", "", "/Users/"},
      {"1/Users/x/y", "", "1/Users/x/y"},
      {"/home/ann/p", "/", "/home/ann/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_homes(c.in, c.home), c.want) << c.in << " home " << c.home;
  EXPECT_TRUE(path_starts("ab", 0));
  EXPECT_TRUE(path_starts(" /", 1));
  EXPECT_FALSE(path_starts("m/", 1));
  EXPECT_EQ(home_at("/Users/ann/x", ""), 10u);
  EXPECT_EQ(home_at("/home/ann2", "/home/ann"), 0u);
}

TEST(DeskScrub, Values) {
  bool changed = false;
  json v = {{"Token", "t"}, {"name", "n"}, {"nested", {{"apiKey", "k"}, {"api_key", "kept"}}}};
  EXPECT_EQ(scrub_value(v, "/home/ann", &changed), (json{{"name", "n"}, {"nested", {{"api_key", "kept"}}}}));
  EXPECT_FALSE(changed);

  json paths = {{"path", "src/main.c"}, {"relPath", "~/x"}, {"Path", "/home/ann/q"}, {"relativePath", "/home/ann/z"},
                {"list", {"/home/ann/a", 1, nullptr}}};
  EXPECT_EQ(scrub_value(paths, "/home/ann", &changed),
            (json{{"path", "src/main.c"}, {"relPath", "~/x"}, {"Path", "/q"}, {"relativePath", "/z"},
                  {"list", {"/a", 1, nullptr}}}));
  EXPECT_TRUE(changed);

  std::string big(250'000, 'a');
  auto [cut, was] = scrub_string(big, "");
  EXPECT_TRUE(was);
  EXPECT_EQ(cut, std::string(200'000, 'a') + "\n\u2026 truncated");
  // A character across the cut goes whole.
  std::string straddle = std::string(199'999, 'a') + "\u00e9" + std::string(10, 'b');
  EXPECT_EQ(scrub_string(straddle, "").first, std::string(199'999, 'a') + "\n\u2026 truncated");
}

TEST(DeskScrub, KeepUnchanged) {
  json form = {{"mode", "values"}, {"values", {{"pattern", "/x"}, {"other", 1}}}};
  json raw = {{"mode", "values"}, {"values", {{"pattern", "/home/ann/x"}, {"other", 1}, {"token", "t"}}}};
  EXPECT_EQ(keep_unchanged(form, raw),
            (json{{"mode", "values"}, {"values", {{"other", 1}}}, {"withheld", {"pattern"}}}));
  json agents = {{"mode", "agents"},
                 {"agents", {json{{"name", "b"}, {"options", {{"cwd", "/x"}}}}, json{{"name", "a"}, {"options", json::object()}}, 3}}};
  json raw_agents = {{"mode", "agents"},
                     {"agents", {json{{"name", "b"}, {"options", {{"cwd", "/home/ann/x"}}}}, json{{"name", "a"}, {"options", json::object()}}}}};
  EXPECT_EQ(keep_unchanged(agents, raw_agents),
            (json{{"mode", "agents"}, {"agents", {json{{"name", "a"}, {"options", json::object()}}}}, {"withheld", {"b"}}}));
  EXPECT_EQ(login_dirs("/home/ann/", "/data/x/"),
            (std::vector<std::string>{"/home/ann/.config/gh", "/home/ann/.config/gcloud", "/home/ann/Library/Keychains", "/data/x/"}));
}

TEST(DeskPrepare, Fields) {
  const std::string home = "/home/ann";
  struct Case {
    std::string name, type;
    json raw;
    json want;           // the prepared fields, when it passes
    std::string refusal;  // else the sentence
  } cases[] = {
      {"required spaces", "session:get", {{"sessionId", "   "}}, nullptr, "Add Session ID."},
      {"missing required", "session:get", json::object(), nullptr, "Add Session ID."},
      {"null body", "session:get", nullptr, nullptr, "Add Session ID."},
      {"bool as text", "session:delete", {{"sessionId", "sess-0001"}, {"deleteBranch", "yes"}}, nullptr,
       "Delete branch should be on or off."},
      {"first field wins", "session:delete", {{"sessionId", "x"}, {"deleteBranch", "yes"}}, nullptr, "That id is not usable."},
      {"file body kept", "files:write", {{"path", "a/b.txt"}, {"content", "\n\nbody\n\n"}},
       {{"path", "a/b.txt"}, {"content", "\n\nbody\n\n"}}, ""},
      {"long trimmed", "session:message", {{"sessionId", "sess-0001"}, {"text", "\n hi \n"}},
       {{"sessionId", "sess-0001"}, {"text", "hi"}}, ""},
      {"name 120", "project:add", {{"path", "p"}, {"name", std::string(120, 'n')}},
       {{"path", "/home/ann/p"}, {"name", std::string(120, 'n')}}, ""},
      {"name 121", "project:add", {{"path", "p"}, {"name", std::string(121, 'n')}}, nullptr, "Name is too long."},
      {"list from text", "vrisk:actionRequiredChecks:set", {{"names", " a , ,b ,"}}, {{"names", {"a", "b"}}}, ""},
      {"list 41", "vrisk:actionRequiredChecks:set", {{"names", json(std::vector<std::string>(41, "x"))}}, nullptr,
       "Names has too many items."},
      {"list not text", "vrisk:actionRequiredChecks:set", {{"names", {1}}}, nullptr, "Names should be a list of text."},
      {"import folders", "workspace:import", {{"paths", "~/a, /home/ann/b/c/"}}, {{"paths", {"/home/ann/a", "/home/ann/b/c"}}}, ""},
      {"import outside", "workspace:import", {{"paths", "/etc"}}, nullptr, "Name a folder inside your home folder."},
      {"import home itself", "workspace:import", {{"paths", "/home/ann"}}, nullptr, "Name a folder inside your home folder."},
      {"path dotdot", "files:read", {{"path", "a/../../b"}}, nullptr, "Use a path inside the project."},
      {"path absolute", "files:read", {{"path", "/etc/passwd"}}, nullptr, "Use a path inside the project."},
      {"path drive", "files:read", {{"path", "c:/x"}}, nullptr, "Use a path inside the project."},
      {"path cleaned", "files:read", {{"path", "./a//b/"}}, {{"path", "a/b"}}, ""},
      {"json text", "vrisk:minimapPosition:set", {{"position", " {\"x\": \"/Users/bob/p\"} "}}, {{"position", {{"x", "/p"}}}}, ""},
      {"json number", "vrisk:minimapPosition:set", {{"position", 3}}, nullptr, "Position should be JSON."},
      {"json bad", "vrisk:minimapPosition:set", {{"position", "{"}}, nullptr, "Position should be JSON."},
      {"behavior", "permission:respond", {{"requestId", "req-1"}, {"behavior", " allow "}},
       {{"requestId", "req-1"}, {"behavior", "allow"}}, ""},
      {"behavior bad", "permission:respond", {{"requestId", "req-1"}, {"behavior", "maybe"}}, nullptr, "Choose allow or deny."},
      {"undeclared dropped", "session:get", {{"sessionId", "sess-0001"}, {"token", "t"}, {"zzz", 1}},
       {{"sessionId", "sess-0001"}}, ""},
      {"bad branch", "git:createBranch", {{"projectId", "proj-1"}, {"name", "-x"}}, nullptr, "That branch name is not usable."},
      {"cli session from raw", "session:import", {{"projectId", "proj-1"}, {"agentName", "claude"}, {"sessionId", " sess-0001 "}},
       {{"projectId", "proj-1"}, {"agentName", "claude"}, {"sessionId", "sess-0001"}}, ""},
      {"unlisted plain", "zzz:thing", {{"a", 1}, {"b", " x "}, {"token", "t"}, {"Type", "q"}, {"worktreePath", "/w"}, {"c", ""}},
       {{"a", 1}, {"b", "x"}}, ""},
      {"unlisted digit key", "zzz:thing", {{"1a", 1}}, nullptr, "That field name is not usable."},
      {"unlisted dotdot", "zzz:thing", {{"a", "x/../y"}}, nullptr, "That value is not usable."},
      {"unlisted slash", "zzz:thing", {{"a", "/etc"}}, nullptr, "That value is not usable."},
      {"unlisted object", "zzz:thing", {{"a", json::object()}}, nullptr, "That value is not usable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = prepare_desk(c.type, c.raw, home);
    if (c.refusal.empty()) {
      EXPECT_EQ(p.status, 0) << p.message;
      EXPECT_EQ(p.fields, c.want);
    } else {
      EXPECT_EQ(p.status, 400);
      EXPECT_EQ(p.message, c.refusal);
    }
  }
  json many = json::object();
  for (int i = 0; i < 25; ++i) many["k" + std::to_string(i)] = i;
  many["1bad"] = 1;
  EXPECT_EQ(prepare_desk("zzz:thing", many, home).message, "That action has too many fields.");
  EXPECT_EQ(prepare_desk("workspace:import", json{{"paths", "a"}}, "").message, "This Mac has no home folder.");
}

TEST(DeskPrepare, Detail) {
  struct Case {
    json fields;
    std::string want;
  } cases[] = {
      {json::object(), "This runs on the Mac."},
      {{{"off", false}}, "This runs on the Mac."},
      {{{"on", true}, {"path", "/home/ann/app"}, {"dir", "/x/"}, {"files", {"a", "b"}}, {"text", "h\u00e9llo"}, {"n", 3}},
       "dir: folder \u00b7 files, 2 items \u00b7 n \u00b7 on \u00b7 path: app \u00b7 text, 5 characters"},
      {{{"name", std::string(81, 'x')}}, "name: " + std::string(77, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_params(c.fields), c.want) << c.fields;
  json wide = json::object();
  for (int i = 0; i < 30; ++i) wide["k" + std::to_string(i)] = std::string(20, 'v');
  // Cut at 400 characters with no mark: the middle dots count as one each.
  std::string d = describe_params(wide);
  size_t chars = 0;
  for (unsigned char ch : d) chars += (ch & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(chars, 400u);
  EXPECT_TRUE(d.starts_with("k0: vvvv"));
  EXPECT_FALSE(d.ends_with("\u2026"));
}

TEST(DeskCall, MembersTimeoutsAndMatching) {
  struct Case {
    std::string type;
    json params;
    int status;  // 0: the member may call it
    std::string code;
  } cases[] = {
      {"project:add", json::object(), 403, "owner_only"},
      {"velmar:getStatus", json::object(), 403, "owner_only"},
      {"catalog:resolveRepositorySources", json::object(), 403, "owner_only"},
      {"session:create", {{"repositoryUrl", "x"}}, 403, "owner_only"},
      {"catalog:resolveRepositoryProjects", {{"repositoryUrl", "x"}}, 0, ""},
      {"SESSIONS:LIST", json::object(), 400, "bad_request"},
      {"sessions:list", json::object(), 0, ""},
      {"projects:zap", json::object(), 403, "owner_only"},
      {"other:zap", json::object(), 0, ""},
      {"terminal:input", json::object(), 403, "owner_only"},
      {"tmux:split-pane", json::object(), 403, "owner_only"},
      {"worktree:runScript", json::object(), 403, "owner_only"},
      {"vrisk:permissionBypass:set", json::object(), 403, "owner_only"},
      {"vrisk:editorCommand:set", json::object(), 403, "owner_only"},
      {"session:create", {{"dangerouslySkipPermissions", true}}, 403, "owner_only"},
      {"session:create", {{"dangerouslySkipPermissions", false}}, 0, ""},
      {"tmux:zap", json::object(), 403, "owner_only"},
      {"terminal:zap", json::object(), 403, "owner_only"},
  };
  for (const auto& c : cases) {
    auto no = not_for_members(c.type, c.params);
    if (c.status == 0) {
      EXPECT_FALSE(no) << c.type;
    } else {
      ASSERT_TRUE(no) << c.type;
      EXPECT_EQ(no->status, c.status) << c.type;
      EXPECT_EQ(no->code, c.code) << c.type;
    }
  }
  EXPECT_EQ(not_for_members("terminal:input", json::object())->text,
            "Only this Mac's owner can do this: it runs commands on this Mac. Ask the owner.");
  EXPECT_EQ(desk_timeout("session:fork"), 90s);
  EXPECT_EQ(desk_timeout("git:status"), 20s);
  EXPECT_EQ(desk_timeout("session:stop"), 45s);

  auto ping = match_speak("ping", {"pong"}, json{{"type", "ping"}});
  EXPECT_TRUE(ping(json{{"type", "pong"}}).done);
  EXPECT_FALSE(ping(json{{"type", "server:hello"}}).done);
  auto stop = match_speak("session:stop", {"session:updated"}, json{{"type", "session:stop"}, {"sessionId", "sess-A000"}});
  EXPECT_FALSE(stop(json{{"type", "session:updated"}, {"session", {{"id", "sess-B000"}}}}).done);
  EXPECT_FALSE(stop(json{{"type", "session:updated"}, {"sessionId", "sess-B000"}}).done);
  EXPECT_TRUE(stop(json{{"type", "session:updated"}, {"session", {{"id", "sess-A000"}}}}).done);
  auto fork = match_speak("session:fork", {"session:created"}, json{{"type", "session:fork"}, {"sessionId", "sess-A000"}});
  EXPECT_TRUE(fork(json{{"type", "session:created"}, {"session", {{"id", "sess-NEW0"}}}}).done);
  auto create = match_speak("session:create", {"session:created", "session:creating", "session:create-progress"},
                            json{{"type", "session:create"}, {"requestId", "r1"}});
  EXPECT_TRUE(create(json{{"type", "session:creating"}, {"requestId", "r1"}}).more);
  EXPECT_TRUE(create(json{{"type", "session:create-progress"}}).more);
  EXPECT_FALSE(create(json{{"type", "session:created"}, {"requestId", "r2"}}).done);
  EXPECT_TRUE(create(json{{"type", "session:created"}, {"requestId", "r1"}}).done);
  auto err = create(json{{"type", "session:create:error"}, {"error", "no room"}});
  ASSERT_TRUE(err.error);
  EXPECT_EQ(err.error->message(), "no room");
  auto open = match_speak("zzz:thing", {}, json{{"type", "zzz:thing"}});
  EXPECT_FALSE(open(json{{"type", "x"}, {"originalType", "other"}}).done);
  EXPECT_TRUE(open(json{{"type", "x"}, {"originalType", "zzz:thing"}}).done);
  EXPECT_TRUE(open(json{{"type", "x"}}).done);
}

TEST(DeskList, RoomsAndReads) {
  auto l = nlohmann::ordered_json::parse(Desk::desk_listing());
  ASSERT_EQ(l["rooms"].size(), 13u);
  EXPECT_EQ(l["rooms"][0]["id"], "sessions");
  EXPECT_EQ(l["rooms"][12]["title"], "Advanced");
  int n = 0, reads = 0;
  for (const auto& room : l["rooms"]) {
    for (const auto& a : room["actions"]) {
      ++n;
      if (a.contains("read")) ++reads;
      if (a["type"] == "ping") {
        EXPECT_EQ(a["fields"], nlohmann::ordered_json::array());
      }
      if (a["type"] == "vrisk:vimMode:set") {
        EXPECT_EQ(a["read"], "vrisk:vimMode:get");
      }
    }
  }
  EXPECT_EQ(n, 258);
  EXPECT_EQ(reads, 36);
}

// A daemon link that answers the ping and the sign-in question as told, and counts pings.
class StateDaemon : public daemon::Caller, public daemon::SignIn {
 public:
  std::optional<daemon::Failure> fails;
  bool signed_in = true;
  int pings = 0;
  Result<json> call(const Context&, const json&, const daemon::Opt&) override {
    ++pings;
    if (fails) return fail(daemon::failure(*fails));
    return json{{"type", "pong"}};
  }
  daemon::Snapshot snapshot() override { return {}; }
  std::pair<std::string, bool> call_sign_in(const Context&) override { return {"", signed_in}; }
};

// "kind=code" for each item of a list ("ok" when it has no reason), joined with spaces.
std::string codes(const nlohmann::ordered_json& items, const char* flag) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += " ";
    out += i.value("kind", std::string("-")) + "=" + (i.at(flag).get<bool>() ? "ok" : i["reason"]["code"].get<std::string>());
  }
  return out;
}

TEST(DeskCapabilities, Cases) {
  enum class App { Up, SignedOut, Absent };
  pair::Identity owner{.id = "o", .name = "o", .role = "owner", .guest = std::nullopt};
  pair::Identity member{.id = "m", .name = "m", .role = "member", .guest = std::nullopt};
  pair::Identity watcher{.id = "g", .name = "g", .role = "guest", .guest = pair::Guest{}};
  watcher.guest->mode = "watch";
  struct Case {
    const char* name;
    pair::Identity who;
    bool host, terms, acp, agent;
    App app;
    std::string runtimes, isolation, kinds, review;
    bool asked = true;  // the desktop app's state was asked
  } cases[] = {
      {"owner, all up", owner, false, true, true, true, App::Up, "pelk=ok acp=ok", "worktree=ok folder=ok",
       "pane=ok shell=ok thread=ok", "read=ok write=ok"},
      {"signed out", owner, false, true, true, true, App::SignedOut, "pelk=pelk_signed_out acp=ok",
       "worktree=pelk_signed_out folder=ok", "pane=pelk_signed_out shell=ok thread=ok", "read=ok write=pelk_signed_out"},
      {"host with agents", owner, true, true, true, true, App::Up, "acp=ok", "folder=ok", "shell=ok thread=ok",
       "read=ok write=host", false},
      {"absent, no agent", owner, false, true, true, false, App::Absent, "pelk=pelk_absent acp=no_agents",
       "worktree=pelk_absent folder=no_agents", "pane=pelk_absent shell=ok thread=ok", "read=ok write=pelk_absent"},
      {"no terminals", owner, false, false, false, false, App::Up, "pelk=ok", "worktree=ok folder=ok",
       "pane=no_term shell=no_term", "read=ok write=ok"},
      {"member", member, false, true, true, true, App::Up, "pelk=ok acp=ok", "worktree=ok folder=ok",
       "pane=ok shell=owner_only thread=owner_only", "read=ok write=ok"},
      {"guest who watches", watcher, false, true, true, true, App::Up, "pelk=guest_watch acp=guest_watch",
       "worktree=guest_watch folder=guest_watch", "pane=guest shell=guest thread=guest", "read=ok write=guest", false},
  };
  auto guests = std::make_shared<Guests>(Guests::Deps{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<StateDaemon>();
    if (c.app == App::SignedOut) d->signed_in = false;
    if (c.app == App::Absent) d->fails = daemon::Failure{"pelk_quit", "", false, ""};
    Machine::Deps md;
    md.daemon = d;
    md.host_mode = c.host;
    md.pelk_installed = [] { return false; };
    md.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767605400)); };
    Desk::Deps dd;
    dd.machine = std::make_shared<Machine>(md);
    dd.guests = guests;
    dd.host_mode = c.host;
    dd.terms = c.terms;
    dd.acp = c.acp;
    dd.acp_agents = [&c] { return json::array({json{{"name", "gemini"}, {"installed", c.agent}}}); };
    Desk desk(dd);
    auto got = desk.capabilities_for(Context::background(), c.who);
    EXPECT_EQ(got["version"], 1);
    EXPECT_EQ(got["at"], "2026-01-05T09:30:00Z");
    EXPECT_EQ(got["maxAge"], 60);
    EXPECT_EQ(got["role"], c.who.role);
    EXPECT_EQ(codes(got["runtimes"], "launchable"), c.runtimes);
    EXPECT_EQ(codes(got["checkout"]["isolation"], "available"), c.isolation);
    EXPECT_EQ(codes(got["terminal"]["kinds"], "available"), c.kinds);
    std::string review = "read=" + (got["review"]["read"]["available"].get<bool>() ? std::string("ok") : got["review"]["read"]["reason"]["code"].get<std::string>()) +
                         " write=" + (got["review"]["write"]["available"].get<bool>() ? std::string("ok") : got["review"]["write"]["reason"]["code"].get<std::string>());
    EXPECT_EQ(review, c.review);
    EXPECT_EQ(got["enrollment"], (nlohmann::ordered_json{{"code", true}, {"wifi", false}}));
    EXPECT_EQ(d->pings > 0, c.asked);
    bool any = got["terminal"]["available"].get<bool>();
    EXPECT_EQ(any, c.kinds.find("=ok") != std::string::npos);
    if (!any) {
      EXPECT_EQ(got["terminal"]["reason"], got["terminal"]["kinds"][0]["reason"]);
    }
    if (c.app == App::SignedOut) {
      EXPECT_EQ(got["runtimes"][0]["reason"],
                (nlohmann::ordered_json{{"class", "unavailable"}, {"code", "pelk_signed_out"},
                                        {"message", "Pelk is signed out on this Mac."}, {"next", "Sign in to Pelk on the Mac."}}));
      EXPECT_EQ(got["review"]["write"]["reason"]["message"], "Commits and pushes go through Pelk, which is signed out on this Mac.");
    }
    if (std::string(c.name) == "guest who watches") {
      EXPECT_EQ(got["runtimes"][0]["reason"]["class"], "permission");
    }
  }
}

}  // namespace
}  // namespace tolvo::httpapi
