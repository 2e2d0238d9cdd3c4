#include "internal/httpapi/starts/starts.hpp"

#include <thread>

#include "internal/httpapi/testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::phone;
namespace fs = std::filesystem;

// Status, code and message, for comparing failures.
std::tuple<int, std::string, std::string> parts(const Refusal& f) { return {f.status, f.code, f.text}; }

Starts::Deps bare() {
  Starts::Deps d;
  d.own_check = [](const std::string&) { return accounts::Own::SignedIn; };
  return d;
}

TEST(StartBook, CountsAndIdleEvents) {
  Starts s(bare());
  auto idle = s.starts_idle();
  EXPECT_TRUE(idle->fired());
  EXPECT_EQ(s.starts_idle(), idle);  // the same fired event every time
  auto a = s.start_begins();
  auto during = s.starts_idle();
  auto b = s.start_begins();
  EXPECT_FALSE(s.acp_quiet());
  a();
  a();  // counted off once
  EXPECT_FALSE(during->fired());
  EXPECT_FALSE(s.acp_quiet());
  b();
  EXPECT_TRUE(during->fired());
  EXPECT_TRUE(s.acp_quiet());
}

TEST(OwnLogin, CachedFifteenSeconds) {
  auto d = bare();
  int probes = 0;
  d.own_check = [&](const std::string&) {
    ++probes;
    return accounts::Own::SignedOut;
  };
  auto now = std::make_shared<Starts::Time>(Starts::Clock::now());
  d.clock = [now] { return *now; };
  Starts s(std::move(d));
  EXPECT_EQ(s.own_login("codex"), accounts::Own::SignedOut);
  *now += 14s;
  s.own_login("codex");
  EXPECT_EQ(probes, 1);
  *now += 1s;
  s.own_login("codex");
  EXPECT_EQ(probes, 2);
  *now -= 1min;  // a clock that went back makes the entry stale
  s.own_login("codex");
  EXPECT_EQ(probes, 3);
}

TEST(OwnLogin, SignedOutHints) {
  ::tolvo::testing::TempDir dir("starts-accounts");
  auto d = bare();
  d.accounts = accounts::Store::open(dir.path());
  Starts s(d);
  EXPECT_EQ(parts(s.own_signed_out("codex")),
            parts({409, "agent_signed_out",
                   "Codex isn't signed in on this computer. Sign in there once, or copy an account to it."}));
  ASSERT_TRUE(d.accounts->add({.provider = "codex", .label = "Work", .kind = "login", .fresh = true}));
  EXPECT_EQ(s.own_signed_out("codex").text, "Codex isn't signed in on this computer. Pick its account or sign in.");
  ASSERT_TRUE(d.accounts->add({.provider = "codex", .label = "Home", .kind = "login", .fresh = true}));
  EXPECT_EQ(s.own_signed_out("codex").text,
            "Codex isn't signed in on this computer. Pick one of its accounts or sign in.");
}

TEST(StartFailures, Mapping) {
  Starts s(bare());
  Starts::Prepared own;
  own.agent = "gemini";
  own.spec = {"gemini", {"/opt/bin/gemini", "--acp"}, {}, {}};
  Starts::Prepared acct = own;
  acct.acct = accounts::Account{.id = "a1", .provider = "gemini"};
  struct Case {
    std::string name;
    const Starts::Prepared& p;
    Error err;
    Refusal want;
  };
  const Case cases[] = {
      {"sign-in on account", acct, Error::wrap("acp: start", acp::ErrAuthRequired),
       {409, "agent_signed_out", "That account needs signing in on the Mac. Open the companion's Accounts."}},
      {"sign-in own", own, acp::ErrAuthRequired,
       {409, "agent_signed_out", "Gemini is not signed in on this computer. Sign in there once."}},
      {"program gone", own, Error("acp: start gemini: proc: start /opt/bin/gemini: No such file or directory"),
       {409, "agent_missing", "gemini is not installed on this computer, so Gemini cannot start here."}},
      {"stopped", own, acp::ErrStopped, {409, "stopped", "Stopped."}},
      {"moved", own, acp::ErrFolderMoved,
       {409, "folder_moved",
        "This folder changed: it was replaced, or a link was put in its place. Start a new thread in the project."}},
      {"other", own, Error("acp: start gemini: crashed in /home/ann/x"),
       {502, "acp_start", "Gemini could not start: acp: start gemini: crashed in [path]"}},
      {"empty", own, Error(""), {502, "acp_start", "Gemini could not start: The agent did not answer."}},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(s.acp_fail_for(c.p, c.err)), parts(c.want)) << c.name;
}

TEST(ModelsBook, BorrowsAndEvicts) {
  auto d = bare();
  auto now = std::make_shared<Starts::Time>(Starts::Clock::now());
  d.clock = [now] { return *now; };
  Starts s(std::move(d));
  auto seen = [&](int at) { return Starts::ModelsSeen{*now + std::chrono::seconds(at), {{"m" + std::to_string(at), ""}}, ""}; };
  s.keep_models({"codex", "", "/a"}, seen(1));
  s.keep_models({"codex", "", "/b"}, seen(2));
  s.keep_models({"codex", "", std::string(1, '\0') + "bedrock"}, seen(3));
  s.keep_models({"codex", "acct", "/c"}, seen(4));
  // A folder never probed borrows the newest list of the same agent and account.
  ASSERT_TRUE(s.models_for({"codex", "", "/new"}));
  EXPECT_EQ(s.models_for({"codex", "", "/new"})->models[0].id, "m2");
  EXPECT_FALSE(s.kept_models({"codex", "", "/new"}));
  EXPECT_FALSE(s.models_for({"gemini", "", "/a"}));
  for (int i = 10; i < 39; ++i) s.keep_models({"grok", "", "/g" + std::to_string(i)}, seen(i));
  // 33 lists: the one with the earliest time went.
  EXPECT_FALSE(s.kept_models({"codex", "", "/a"}));
  EXPECT_TRUE(s.kept_models({"codex", "", "/b"}));
  *now += 11min;
  EXPECT_FALSE(s.kept_models({"codex", "", "/b"}));
}

TEST(ProjectRows, OnePerFolder) {
  ::tolvo::testing::TempDir tmp("starts-rows");
  auto d = bare();
  EXPECT_EQ(Starts(d).acp_project_rows(), nlohmann::json::array());
  d.acp = acp::Runtime::open(tmp.path().string());
  d.projects = std::shared_ptr<acp::Projects>(acp::open_projects((tmp.path() / "acp").string()));
  auto p = d.projects->add(tmp.path().string());
  ASSERT_TRUE(p);
  EXPECT_EQ(Starts(d).acp_project_rows(),
            nlohmann::json::parse(R"([{"id":")" + p->id + R"(","name":")" + p->name + R"(","path":")" + p->path +
                                  R"(","isGitRepo":false,"runtime":"acp"}])"));
  d.acp->close();
}

TEST(KnownChoices, Table) {
  ASSERT_TRUE(known_choices("codex/sandbox_mode"));
  EXPECT_EQ(*known_choices("codex/sandbox_mode"),
            (std::vector<std::string>{"read-only", "workspace-write", "danger-full-access"}));
  EXPECT_EQ(*known_choices("pi/thinking"), *known_choices("snipe/thinking"));
  EXPECT_FALSE(known_choices("claude/model"));
  EXPECT_FALSE(known_choices("codex/model"));
}

// A models request that the bridge ends while its probe runs, with the caller still there,
// is told it ran out of time; the probe goes on.
TEST(ModelsGet, EndedRequestAnswersTimeout) {
  testing::Bridge b;
  ::tolvo::testing::TempDir tmp("starts-models");
  const auto home = fs::canonical(tmp.path());
  fs::create_directories(home / "proj");
  ::tolvo::testing::write_file(home / "scenario.json",
                               R"({"methods":{"session/new":{"delay_ms":3000,"result":{"sessionId":"s"}}}})");
  auto d = bare();
  d.acp = acp::Runtime::open((home / "data").string());
  d.projects = std::shared_ptr<acp::Projects>(acp::open_projects((home / "data" / "acp").string()));
  d.places.home = home.string();
  d.find = [&](std::string_view name) -> std::optional<acp::Spec> {
    return acp::Spec{std::string(name), {::tolvo::testing::fakeacp_binary().string(), (home / "scenario.json").string()}, {}, {}};
  };
  d.look = [](const std::string& p) -> Result<std::string> { return p; };
  auto added = d.projects->add((home / "proj").string());
  ASSERT_TRUE(added);
  b.server->groups.set(std::make_shared<Starts>(d));
  auto h = b.server->handler();
  net::Recorder rec;
  auto req = phone("GET", "/api/acp/models?agent=gemini&projectId=" + added->id, b.key);
  req.ctx = Context::background().child();
  Context ended = req.ctx;
  std::jthread end([ended] {
    std::this_thread::sleep_for(500ms);
    ended.cancel();
  });
  h(rec, req);
  EXPECT_EQ(rec.code(), 504) << rec.body;
  EXPECT_EQ(rec.body, "{\"error\":\"timeout\",\"message\":\"The models were not read in time.\"}\n");
  b.server->groups.set(std::shared_ptr<Starts>());  // joins the probe
  d.acp->close();
}

}  // namespace
}  // namespace tolvo::httpapi
