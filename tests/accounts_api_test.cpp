// The accounts API through a running bridge: which caller gets past each door, the list and
// the chain, renaming, rekeying and removing an account, adding one from a phone and signing
// accounts and tools in. Accounts are made beside the bridge through the store the bridge
// shares with the command line.
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/store.hpp"
#include "internal/pair/pair.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/base/strings.hpp"
#include "lib/testing/stand_ins.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '7');

struct Phones {
  std::string owner, member, guest;
};

class AccountsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
    // The fake agent stands in for gemini, so threads can run on an account.
    fs::create_directories(bin_.dir());
    testing::write_script(bin_.dir() / "gemini", "exec " + ::tolvo::testing::fakeacp_binary().string() + " \"$@\"\n");
    testing::write_script(bin_.dir() / "npm", "exit 1\n");
    fs::create_symlink("/usr/bin/tmux", bin_.dir() / "tmux");
    testing::write_file(scenario_.path() / "s.json", R"({"methods":{"session/new":{"result":{"sessionId":"s1"}}}})");
    auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, "PATH=" + bin_.dir().string(),
                                          "TMUX_TMPDIR=" + sockets_.path().string(), "SHELL=/bin/sh",
                                          "FAKEACP_SCENARIO=" + (scenario_.path() / "s.json").string()}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    auto keeper = pair::Keeper::load(b->dir(), "");
    ASSERT_TRUE(keeper) << keeper.error().message();
    auto o = (*keeper)->device_store().add_device("Owner phone", "owner");
    auto m = (*keeper)->device_store().add_device("Member phone", "member");
    pair::Guest limits{.projects = {"p1"}, .sessions = {}, .mode = "watch",
                       .ends = pair::Clock::now() + std::chrono::hours(1)};
    auto g = (*keeper)->guest_store().add_guest("Guest phone", limits);
    ASSERT_TRUE(o && m && g);
    phones = {o->token, m->token, g->token};
    store = accounts::Store::open(b->dir());
    auto a = store->add({.provider = "claude", .label = "Work key", .kind = "apikey"});
    ASSERT_TRUE(a) << a.error().message();
    key_id = a->id;
    ASSERT_TRUE(store->keys->set(key_id, "sk-old"));
    auto l = store->add({.provider = "codex", .label = "Home", .kind = "login", .home = (b->home() / "cx").string(),
                         .fresh = true});
    ASSERT_TRUE(l) << l.error().message();
    login_id = l->id;
  }

  // status, error code ("" when none) and the parsed body.
  struct Got {
    int status = 0;
    std::string code;
    nlohmann::json body;
    std::string raw;
    std::string cache;  // Cache-Control
  };
  Got call(const std::string& method, const std::string& path, const std::string& body, net::Headers h) {
    auto res = b->call(method, path, body, std::move(h));
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return {};
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    std::string code = j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
    return {res->status, code, j, res->body, res->headers.value("Cache-Control")};
  }
  Got owner(const std::string& method, const std::string& path, const std::string& body = "{}") {
    return call(method, path, body, channel_headers(kSecret, phones.owner));
  }
  Got companion(const std::string& method, const std::string& path, const std::string& body = "{}") {
    return call(method, path, body, b->local_headers());
  }

  void TearDown() override {
    b.reset();
    if (fs::exists(bin_.dir() / "tmux")) {
      std::ignore = std::system(("TMUX_TMPDIR=" + sockets_.path().string() + " /usr/bin/tmux kill-server 2>/dev/null").c_str());
    }
  }

  testing::FakePrograms bin_;
  TempDir sockets_, scenario_;
  std::unique_ptr<Bridge> b;
  Phones phones;
  std::shared_ptr<accounts::Store> store;
  std::string key_id, login_id;
};

TEST_F(AccountsApi, WhoGetsPastEachDoor) {
  enum Who { NoKey, Member, Guest, OwnerLan, OwnerChannel, KeyInQuery, kWho };
  struct Cell {
    int status;
    const char* code;
  };
  constexpr Cell kPlain404{404, ""}, kNoKey{401, "signed_out"}, kGuest{403, "forbidden"}, kOwnerOnly{403, "owner_only"},
      kOk{200, ""}, kBad{400, "bad_request"}, kPrivate{403, "private_link"}, kNotClaude{409, "not_claude"},
      kNone{0, ""};
  struct Line {
    const char* method;
    std::string path;
    Cell cells[kWho];
  };
  const std::string acct = "/api/accounts/" + key_id;
  const std::string comp = "/companion/accounts/" + login_id;
  // Phone bodies are {}: each handler that reads one refuses it after the guards.
  const Line lines[] = {
      {"GET", "/api/accounts", {kNoKey, kOwnerOnly, kGuest, kOk, kOk, kNone}},
      {"POST", "/api/accounts/chain", {kNoKey, kOwnerOnly, kGuest, kBad, kBad, kNone}},
      {"POST", acct + "/label", {kNoKey, kOwnerOnly, kGuest, kBad, kBad, kNone}},
      {"POST", acct + "/key", {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"GET", "/api/accounts/found", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"POST", "/api/accounts", {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"POST", acct + "/login", {kNoKey, kOwnerOnly, kGuest, kPrivate, {409, "no_sign_in"}, kNone}},
      {"GET", acct + "/login", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"POST", acct + "/login/code", {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"POST", acct + "/login/cancel", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"GET", "/api/signin", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"GET", "/api/signin/codex", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"POST", "/api/signin/Codex", {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"POST", "/api/signin/codex/code", {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"POST", "/api/signin/codex/cancel", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"POST", "/api/accounts/receive", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"POST", acct + "/seal", {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"POST", "/api/accounts/receive/" + std::string(32, 'a'), {kNoKey, kOwnerOnly, kGuest, kPrivate, kBad, kNone}},
      {"POST", acct + "/portable", {kNoKey, kOwnerOnly, kGuest, kPrivate, kNotClaude, kNone}},
      {"GET", acct + "/portable", {kNoKey, kOwnerOnly, kGuest, kPrivate, kOk, kNone}},
      {"GET", "/api/limits", {kNoKey, kOk, kGuest, kOk, kOk, kNone}},
      {"POST", "/api/limits", {kNoKey, kBad, kGuest, kBad, kBad, kNone}},
      {"GET", "/companion/limits", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", "/companion/limits", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"GET", comp + "/portable", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", comp + "/portable", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", acct + "/remove", {kNoKey, kOwnerOnly, kGuest, kOk, kNone, kNone}},
      {"GET", "/companion/accounts", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", "/companion/accounts/chain", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", comp + "/label", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", comp + "/key", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", comp + "/login", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
      {"POST", comp + "/remove", {kPlain404, kPlain404, kNone, kNone, kPlain404, kPlain404}},
  };
  for (const Line& line : lines) {
    bool companion_door = line.path.starts_with("/companion");
    for (int who = 0; who < kWho; ++who) {
      const Cell& want = line.cells[who];
      if (want.status == 0) continue;
      net::Headers h;
      std::string path = line.path;
      switch (who) {
        case NoKey: h.set("X-Pelk-Mobile", "1"); break;
        case Member: h = channel_headers(kSecret, phones.member); break;
        case Guest: h = channel_headers(kSecret, phones.guest); break;
        case OwnerLan:
          h.set("X-Pelk-Mobile", "1");
          h.set("Authorization", "Bearer " + phones.owner);
          break;
        case OwnerChannel: h = channel_headers(kSecret, phones.owner); break;
        // The companion's key carried in the address instead of the header.
        case KeyInQuery: path += "?k=" + b->local_key(); break;
      }
      if (companion_door && who == OwnerChannel) continue;  // a phone has no companion key
      auto got = call(line.method, path, std::string_view(line.method) == "POST" ? "{}" : "", h);
      EXPECT_EQ(got.status, want.status) << line.method << " " << line.path << " as " << who << ": " << got.raw;
      EXPECT_EQ(got.code, want.code) << line.method << " " << line.path << " as " << who << ": " << got.raw;
      if (want.status == 404 && companion_door) {
        EXPECT_EQ(got.raw, "404 page not found\n");
      }
    }
  }
}

bool pending_in(accounts::Store& s, const std::string& id) {
  auto all = s.all();
  return std::any_of(all.begin(), all.end(), [&](const accounts::Account& a) { return a.id == id; });
}

TEST_F(AccountsApi, SignInJobLife) {
  testing::claude_stand_in(bin_);
  const std::string add = R"({"provider":"claude","label":"Fresh","kind":"login","signIn":true})";

  // A new login is added pending and its sign-in starts at once.
  auto started = owner("POST", "/api/accounts", add);
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.cache, "no-store");
  const std::string id = started.body["account"]["id"];
  const auto& job = started.body["signIn"];
  EXPECT_EQ(job["state"], "waiting") << job;
  EXPECT_TRUE(job.value("url", "").starts_with("https://claude.ai/oauth/authorize")) << job;
  EXPECT_EQ(job["paste"], true);
  EXPECT_TRUE(job.value("until", "").ends_with("Z")) << job;
  // Pending: not listed and not started again, but followed by its id.
  EXPECT_FALSE(store->get(id));
  EXPECT_EQ(owner("POST", "/api/accounts/" + id + "/login").code, "bad_request");
  EXPECT_EQ(owner("GET", "/api/accounts/" + id + "/login", "").body["state"], "waiting");

  const struct {
    std::string code;
    int status;
    const char* error;
  } codes[] = {{R"({"code":"   "})", 400, "bad_request"},
               {R"({"code":"a\nb"})", 400, "bad_request"},
               {R"({"code":"good-code","more":1})", 400, "bad_request"},
               {R"({"code":" good-code "})", 200, ""}};
  for (const auto& c : codes) {
    auto r = owner("POST", "/api/accounts/" + id + "/login/code", c.code);
    EXPECT_EQ(r.status, c.status) << c.code << ": " << r.raw;
    EXPECT_EQ(r.code, c.error) << c.code;
  }
  Got done;
  ASSERT_TRUE(testing::wait_until([&] {
    done = owner("GET", "/api/accounts/" + id + "/login", "");
    return done.body.value("state", "") != "waiting";
  }, 20s)) << done.raw;
  EXPECT_EQ(done.body["state"], "done") << done.raw;
  EXPECT_EQ(done.body["account"]["id"], id);
  EXPECT_EQ(done.body["account"]["label"], "Fresh");
  EXPECT_TRUE(store->get(id));
  // Once over, a code has nothing to reach.
  EXPECT_EQ(owner("POST", "/api/accounts/" + id + "/login/code", R"({"code":"x"})").code, "not_waiting");

  // A wrong code fails the sign-in, and a stopped one ends at once: either way the account
  // added for it goes with its folder.
  auto wrong = owner("POST", "/api/accounts", add);
  ASSERT_EQ(wrong.status, 200) << wrong.raw;
  const std::string wid = wrong.body["account"]["id"];
  EXPECT_EQ(owner("POST", "/api/accounts/" + wid + "/login/code", R"({"code":"bad"})").status, 200);
  // Its job still tells how it ended.
  Got failed;
  ASSERT_TRUE(testing::wait_until([&] {
    failed = owner("GET", "/api/accounts/" + wid + "/login", "");
    return failed.body.value("state", "") != "waiting";
  }, 20s)) << failed.raw;
  EXPECT_TRUE(testing::wait_until([&] { return !pending_in(*store, wid); }, 20s));
  EXPECT_EQ(failed.body["state"], "failed") << failed.raw;
  EXPECT_EQ(failed.body["message"], "Claude did not finish signing in. Try again.");

  auto stopped = owner("POST", "/api/accounts", add);
  ASSERT_EQ(stopped.status, 200) << stopped.raw;
  const std::string sid = stopped.body["account"]["id"];
  ASSERT_TRUE(pending_in(*store, sid));
  EXPECT_TRUE(fs::exists(store->made_home(sid)));
  auto cancel = owner("POST", "/api/accounts/" + sid + "/login/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, nlohmann::json({{"state", "none"}}));
  EXPECT_FALSE(pending_in(*store, sid));
  EXPECT_FALSE(fs::exists(store->made_home(sid)));
  EXPECT_EQ(owner("POST", "/api/accounts/" + sid + "/login/cancel").code, "bad_request");

  // An account that went while its sign-in ran is not kept: the sign-in fails.
  auto lost = owner("POST", "/api/accounts", add);
  ASSERT_EQ(lost.status, 200) << lost.raw;
  const std::string lid = lost.body["account"]["id"];
  ASSERT_TRUE(store->remove(lid));
  EXPECT_EQ(owner("POST", "/api/accounts/" + lid + "/login/code", R"({"code":"good-code"})").status, 200);
  Got gone;
  ASSERT_TRUE(testing::wait_until([&] {
    gone = owner("GET", "/api/accounts/" + lid + "/login", "");
    return gone.body.value("state", "") != "waiting";
  }, 20s)) << gone.raw;
  EXPECT_EQ(gone.body["state"], "failed") << gone.raw;
  EXPECT_EQ(gone.body["message"], "Claude signed in, but the account could not be kept on this computer. Try again.");
  EXPECT_FALSE(gone.body.contains("account"));

  // Stopped while the tool is still starting: the start answers that nothing runs, and the
  // account added for it goes.
  testing::write_file(b->home() / "slow", "");
  Got slow;
  std::thread start([&] { slow = owner("POST", "/api/accounts", add); });
  std::string starting;
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& a : store->all())
      if (a.pending) starting = a.id;
    return !starting.empty() && owner("GET", "/api/accounts/" + starting + "/login", "").status == 200;
  }, 10s));
  EXPECT_EQ(owner("POST", "/api/accounts/" + starting + "/login/cancel").status, 200);
  start.join();
  EXPECT_EQ(slow.status, 200) << slow.raw;
  EXPECT_EQ(slow.body["signIn"], nlohmann::json({{"state", "none"}})) << slow.raw;
  EXPECT_FALSE(pending_in(*store, starting));
}

TEST_F(AccountsApi, AtMostFourSignInsAtOnce) {
  testing::claude_stand_in(bin_);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) {
    auto a = store->add({.provider = "claude", .label = "C" + std::to_string(i), .kind = "login", .fresh = true});
    ASSERT_TRUE(a) << a.error().message();
    ids.push_back(a->id);
  }
  for (int i = 0; i < 4; i++) {
    auto r = owner("POST", "/api/accounts/" + ids[i] + "/login");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["state"], "waiting");
    // Asking again while it waits answers the same sign-in.
    auto again = owner("POST", "/api/accounts/" + ids[i] + "/login");
    EXPECT_EQ(again.body["url"], r.body["url"]);
  }
  auto fifth = owner("POST", "/api/accounts/" + ids[4] + "/login");
  EXPECT_EQ(fifth.status, 409) << fifth.raw;
  EXPECT_EQ(fifth.code, "busy");
  EXPECT_EQ(fifth.body["message"], "Other accounts are signing in. Finish or stop one first.");
  // The tools' own sign-ins count in the same four.
  auto tool = owner("POST", "/api/signin/codex", "");
  EXPECT_EQ(tool.status, 409) << tool.raw;
  EXPECT_EQ(tool.body["message"], "Other agents are signing in. Finish or stop one first.");

  EXPECT_EQ(owner("POST", "/api/accounts/" + ids[0] + "/login/cancel").status, 200);
  EXPECT_EQ(owner("POST", "/api/accounts/" + ids[4] + "/login").body["state"], "waiting");
  // Removing an account ends its sign-in.
  EXPECT_EQ(owner("POST", "/api/accounts/" + ids[4] + "/remove").status, 200);
  EXPECT_EQ(owner("GET", "/api/accounts/" + ids[4] + "/login", "").code, "bad_request");
  for (int i = 1; i < 4; i++) owner("POST", "/api/accounts/" + ids[i] + "/login/cancel");
}

TEST_F(AccountsApi, ToolsOwnLoginIsSignedInOncePerComputer) {
  testing::claude_stand_in(bin_);
  auto own = store->add({.provider = "claude", .label = "Own", .kind = "login"});
  ASSERT_TRUE(own) << own.error().message();
  ASSERT_TRUE(own->is_default());
  const std::string login = "/api/accounts/" + own->id + "/login";
  {
    // Another process (here: this test) is signing Claude in.
    auto held = store->try_sign_in_lock("claude");
    ASSERT_TRUE(held && *held);
    auto busy = owner("POST", login);
    EXPECT_EQ(busy.status, 409) << busy.raw;
    EXPECT_EQ(busy.code, "busy");
    EXPECT_EQ(busy.body["message"], "Claude is signing in on this computer already. Finish or stop that sign-in first.");
    EXPECT_EQ(owner("GET", login, "").body, nlohmann::json({{"state", "none"}}));
  }
  auto waiting = owner("POST", login);
  ASSERT_EQ(waiting.status, 200) << waiting.raw;
  // While it runs, the lock is held for other processes, and Claude's own sign-in waits.
  {
    auto held = store->try_sign_in_lock("claude");
    ASSERT_TRUE(held);
    EXPECT_FALSE(*held);
  }
  auto tool = owner("POST", "/api/signin/claude", "");
  EXPECT_EQ(tool.status, 409) << tool.raw;
  EXPECT_EQ(tool.body["message"], "Claude is signing in on this computer already. Finish or stop that sign-in first.");
  EXPECT_EQ(owner("POST", login + "/cancel").status, 200);
  {
    auto held = store->try_sign_in_lock("claude");
    ASSERT_TRUE(held && *held);
  }

  // Now the tool's own sign-in: it lands on Claude's own login first, and once that is signed
  // in, on a new account.
  auto first = owner("POST", "/api/signin/claude", "");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.cache, "no-store");
  EXPECT_EQ(first.body["state"], "waiting-for-code") << first.raw;
  EXPECT_EQ(first.body["lands"], "own");
  EXPECT_EQ(owner("POST", "/api/signin/claude", R"({"label":"ignored"})").body["url"], first.body["url"]);
  EXPECT_EQ(owner("POST", login).code, "busy");  // the account of the same login waits for it
  EXPECT_EQ(owner("POST", "/api/signin/claude/code", R"({"code":"good-code"})").status, 200);
  ASSERT_TRUE(testing::wait_until([&] { return owner("GET", "/api/signin/claude", "").body["state"] == "done"; }, 20s));
  auto list = owner("GET", "/api/signin", "");
  EXPECT_EQ(list.body["signIns"]["claude"]["state"], "done") << list.raw;
  EXPECT_EQ(list.body["tools"].size(), 5u);

  auto second = owner("POST", "/api/signin/claude", R"({"label":"Second"})");
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body["lands"], "account");
  EXPECT_EQ(owner("POST", "/api/signin/claude/code", R"({"code":"good-code"})").status, 200);
  Got done;
  ASSERT_TRUE(testing::wait_until([&] {
    done = owner("GET", "/api/signin/claude", "");
    return done.body["state"] == "done";
  }, 20s)) << done.raw;
  EXPECT_EQ(done.body["account"]["label"], "Second") << done.raw;
  EXPECT_EQ(owner("POST", "/api/signin/claude/cancel").body["state"], "done");
}

TEST_F(AccountsApi, PhoneAdds) {
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"provider":"claude","label":"K","kind":"apikey","key":"k","token":"t"})", "The account to add was not readable."},
      {R"({"provider":"claude","label":"K","kind":"apikey","key":"k","region":"us-east-1"})",
       "Only an Amazon Bedrock account takes AWS settings."},
      {R"({"provider":"claude","label":"K","kind":"apikey","key":"a\tb"})", "A key is one line, with no control characters."},
      {R"({"provider":"claude","label":"L","kind":"login","key":"k"})", "A login takes no key."},
      {R"({"provider":"claude","label":"L","kind":"login"})", "A new login is added by signing in to it."},
      {R"({"provider":"claude","label":"L","kind":"login","home":"/nowhere"})",
       "home must be a login this computer found, \"\" for a new one, or \"default\"."},
      {R"({"provider":"claude","label":"B","kind":"bedrock","region":"us-east-1","signIn":true})",
       "An Amazon Bedrock account does not sign in here. It uses its AWS key, access keys or profile."},
      {R"({"provider":"claude","label":"B","kind":"bedrock","region":"us-east-1","auth":"keys","key":"k"})",
       "Send only the credentials this way of signing in takes."},
      {R"({"provider":"claude","label":"B","kind":"bedrock","region":"us-east-1","auth":"profile","profile":"none"})",
       "Pick a profile this computer's AWS settings have."},
      {R"({"provider":"claude","label":"T","kind":"token"})", "kind must be login, apikey or bedrock."},
  };
  auto before = store->all().size();
  for (const auto& c : refused) {
    auto r = owner("POST", "/api/accounts", c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.body;
  }
  // A new login whose tool is not here is refused before anything is kept.
  auto missing = owner("POST", "/api/accounts", R"({"provider":"codex","label":"N","kind":"login","signIn":true})");
  EXPECT_EQ(missing.status, 409) << missing.raw;
  EXPECT_EQ(missing.code, "not_installed");
  // One that ends before it shows a link leaves nothing behind either.
  auto folders = [&] { return std::distance(fs::directory_iterator(b->dir() / "accounts"), fs::directory_iterator()); };
  auto made = folders();
  testing::write_script(bin_.dir() / "codex", "echo 'Something went wrong'\n");
  auto ended = owner("POST", "/api/accounts", R"({"provider":"codex","label":"N","kind":"login","signIn":true})");
  EXPECT_EQ(ended.status, 502) << ended.raw;
  EXPECT_EQ(ended.body["message"],
            "Codex stopped before it showed a sign-in link. Try again, or sign it in from the companion on the Mac.");
  EXPECT_EQ(store->all().size(), before);
  EXPECT_EQ(folders(), made);

  auto key = owner("POST", "/api/accounts", R"({"provider":"codex","label":"Key","kind":"apikey","key":"  sk-1 2  "})");
  ASSERT_EQ(key.status, 200) << key.raw;
  EXPECT_FALSE(key.body.contains("signIn"));
  EXPECT_EQ(*store->keys->get(key.body["account"]["id"]), "sk-1 2");
  EXPECT_EQ(key.raw.find("sk-1"), std::string::npos);
  // Gemini's own login, already signed in here, is adopted without a sign-in.
  testing::write_file(b->home() / ".gemini" / "oauth_creds.json", R"({"refresh_token":"r"})");
  auto own = owner("POST", "/api/accounts", R"({"provider":"gemini","label":"Mine","kind":"login","home":"default","signIn":true})");
  ASSERT_EQ(own.status, 200) << own.raw;
  EXPECT_FALSE(own.body.contains("signIn"));
  EXPECT_EQ(own.body["account"]["default"], true);

  auto found = owner("GET", "/api/accounts/found", "");
  ASSERT_EQ(found.status, 200) << found.raw;
  ASSERT_EQ(found.body["agents"].size(), 5u);
  EXPECT_EQ(found.body["agents"][0]["provider"], "claude");
  EXPECT_TRUE(found.body["found"].is_array());
  EXPECT_TRUE(found.body["awsProfiles"].is_array());
}

TEST_F(AccountsApi, CompanionLoginCommand) {
  auto key = companion("POST", "/companion/accounts/" + key_id + "/login");
  EXPECT_EQ(key.status, 400);
  EXPECT_EQ(key.body["message"], "An API key account does not sign in. Give it a key instead.");
  auto own = store->add({.provider = "grok", .label = "G", .kind = "login"});
  ASSERT_TRUE(own);
  const struct {
    std::string id;
    nlohmann::json want;
  } cases[] = {
      {own->id, {{"argv", {"grok", "login"}}, {"env", nlohmann::json::object()}}},
      {login_id, {{"argv", {"codex", "login"}}, {"env", {{"CODEX_HOME", store->made_home(login_id).string()}}}}},
  };
  for (const auto& c : cases) {
    auto r = companion("POST", "/companion/accounts/" + c.id + "/login");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(AccountsApi, ListsAndChains) {
  auto list = owner("GET", "/api/accounts", "");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["accounts"].size(), 2u);
  const auto& row = list.body["accounts"][0];
  EXPECT_EQ(row["id"], key_id);
  EXPECT_EQ(row["kind"], "apikey");
  EXPECT_EQ(row["until"], "");
  EXPECT_FALSE(row.contains("home"));
  EXPECT_FALSE(row.contains("threads"));
  EXPECT_FALSE(list.body.contains("found"));
  EXPECT_FALSE(list.body.contains("awsProfiles"));
  auto before = store->chain();
  EXPECT_EQ(list.body["chain"], before);
  // Keys in alphabetical order, as every answer.
  EXPECT_LT(list.raw.find("\"accounts\""), list.raw.find("\"autoSwitch\""));
  EXPECT_LT(list.raw.find("\"autoSwitch\""), list.raw.find("\"chain\""));

  auto comp = companion("GET", "/companion/accounts", "");
  ASSERT_EQ(comp.status, 200) << comp.raw;
  EXPECT_TRUE(comp.body.contains("found"));
  EXPECT_TRUE(comp.body.contains("awsProfiles"));
  EXPECT_EQ(comp.body["accounts"][1]["home"], store->get(login_id)->home);

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"chain":[")" + key_id + R"(",")" + key_id + R"("]})", 400, "The chain names an account twice."},
      {R"({"chain":["00000000"]})", 400, "The chain names an account this computer does not have."},
      {R"({"chain":null})", 400, "chain must be a list of account ids"},
      {R"({"chain":[],"extra":1})", 400, "chain must be a list of account ids"},
      {R"({"chain":[")" + std::string(1100, 'a') + R"("]})", 400, "chain must be a list of account ids"},
  };
  for (const auto& c : cases) {
    auto got = owner("POST", "/api/accounts/chain", c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.body.value("message", ""), c.message) << c.body;
  }
  EXPECT_EQ(store->chain(), before);  // the refused changes left the chain as it was

  // An explicit false sticks even with two ids in the chain.
  std::string two = R"({"chain":[")" + login_id + R"(",")" + key_id + R"("]})";
  auto on = owner("POST", "/api/accounts/chain", two);
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body["chain"], nlohmann::json::array({login_id, key_id}));
  auto off = companion("POST", "/companion/accounts/chain",
                       R"({"chain":[")" + login_id + R"(",")" + key_id + R"("],"autoSwitch":false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body["autoSwitch"], false);
  EXPECT_TRUE(off.body.contains("found"));
  EXPECT_EQ(owner("POST", "/api/accounts/chain", R"({"chain":[]})").body["chain"], nlohmann::json::array());
}

TEST_F(AccountsApi, RenamesOnBothDoors) {
  // The phone door trims an id sent with spaces around it.
  auto got = owner("POST", "/api/accounts/%20" + key_id + "%20/label", R"({"label":"  Team key  "})");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["account"]["label"], "Team key");
  EXPECT_EQ(store->get(key_id)->label, "Team key");

  struct Case {
    std::string path, body;
    bool companion_door;
    int status;
    std::string message;
  };
  std::string upper = login_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == login_id) upper = "A" + login_id.substr(1);  // an id of digits only has no upper case
  const Case cases[] = {
      {"/api/accounts/" + key_id + "/label", "{}", false, 400, "label is required"},
      {"/api/accounts/" + key_id + "/label", R"({"label":null})", false, 400, "label is required"},
      {"/api/accounts/" + key_id + "/label", R"({"label":"x","y":1})", false, 400, "label is required"},
      {"/api/accounts/" + key_id + "/label", R"({"label":"   "})", false, 400,
       "Give the account a label of 1 to 40 characters."},
      {"/api/accounts/" + key_id + "/label", R"({"label":")" + std::string(41, 'x') + "\"}", false, 400,
       "Give the account a label of 1 to 40 characters."},
      {"/api/accounts/ffffffff/label", R"({"label":"x"})", false, 400, "There is no such account on this computer."},
      {"/api/accounts/" + key_id + "/rename", "{}", false, 404, "There is no such account action."},
      {"/companion/accounts/" + upper + "/label", R"({"label":"x"})", true, 404, "There is no such account."},
      {"/companion/accounts/" + login_id.substr(1) + "/label", R"({"label":"x"})", true, 404,
       "There is no such account."},
      {"/companion/accounts/" + login_id + "/label", "{}", true, 400,
       "Give the account a label of 1 to 40 characters."},
      {"/companion/accounts/" + login_id + "/label", "nope", true, 400, "bad body"},
  };
  for (const auto& c : cases) {
    auto r = c.companion_door ? companion("POST", c.path, c.body) : owner("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.path << " " << c.body;
  }
  // 40 characters of several bytes each are taken; an unknown key is ignored on the companion door.
  std::string forty;
  for (int i = 0; i < 40; i++) forty += "é";
  auto ok = companion("POST", "/companion/accounts/" + login_id + "/label", R"({"label":")" + forty + R"(","z":1})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["ok"], true);
  EXPECT_EQ(ok.body["label"], forty);
  EXPECT_TRUE(ok.body.contains("home"));
}

TEST_F(AccountsApi, NewKeysAndRemoval) {
  struct Case {
    std::string id, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {login_id, R"({"key":"sk-x"})", 400, "Only an API key account takes a key."},
      {key_id, R"({"key":"sk-x","accessKeyId":"AKIA"})", 400, "An API key account takes one key."},
      {key_id, R"({"key":"  "})", 400, "The key is empty."},
      {key_id, R"({"key":"a\nb"})", 400, "A key is one line, with no control characters."},
      {key_id, R"({"key":5})", 400, "The key was not readable."},
  };
  for (const auto& c : cases) {
    auto r = owner("POST", "/api/accounts/" + c.id + "/key", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.raw;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.body;
  }
  EXPECT_EQ(*store->keys->get(key_id), "sk-old");  // refusals kept the old key

  auto kept = owner("POST", "/api/accounts/" + key_id + "/key", R"({"key":"  sk new key  "})");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.body["ok"], true);
  EXPECT_EQ(kept.body["account"]["id"], key_id);
  EXPECT_EQ(kept.raw.find("sk new"), std::string::npos);
  EXPECT_EQ(*store->keys->get(key_id), "sk new key");
  auto comp = companion("POST", "/companion/accounts/" + key_id + "/key", R"({"key":"sk-c","region":"x"})");
  ASSERT_EQ(comp.status, 200) << comp.raw;
  EXPECT_EQ(*store->keys->get(key_id), "sk-c");
  EXPECT_EQ((b->out() + b->err()).find("sk-c"), std::string::npos);

  auto empty = owner("POST", "/api/accounts/" + key_id + "/remove", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.value("message", ""), "bad body");
  auto gone = owner("POST", "/api/accounts/" + key_id + "/remove", R"({"anyway":false})");
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_FALSE(store->get(key_id));
  EXPECT_EQ(companion("POST", "/companion/accounts/" + login_id + "/remove").status, 200);
  EXPECT_EQ(owner("GET", "/api/accounts", "").body["accounts"].size(), 0u);
}

TEST_F(AccountsApi, CompanionAdds) {
  struct Case {
    std::string body;
    int status;
    std::string message;  // for a refusal
  };
  const Case refused[] = {
      {"[", 400, "bad body"},
      {R"({"provider":"claude","label":"T","kind":"token"})", 400, ""},
      {R"({"provider":"claude","label":"B","kind":"bedrock","region":"us-east-1","auth":"profile","profile":"none"})",
       400, "Pick a profile this Mac's AWS settings have."},
      {R"({"provider":"claude","label":"L","kind":"login","home":"/nowhere"})", 400,
       "home must be a login this Mac found, \"\" for a new one, or \"default\"."},
  };
  auto before = store->list().size();
  for (const auto& c : refused) {
    auto r = companion("POST", "/companion/accounts", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.raw;
    EXPECT_EQ(r.code, "bad_request") << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body.value("message", ""), c.message) << c.body;
    }
  }
  EXPECT_EQ(store->list().size(), before);

  // The companion's API key account comes without its key, whatever the body carries; an
  // unknown key is ignored.
  auto k = companion("POST", "/companion/accounts",
                     R"({"provider":"gemini","label":" Spare ","kind":"apikey","key":"sk-x","token":"t"})");
  ASSERT_EQ(k.status, 200) << k.raw;
  EXPECT_EQ(k.body["label"], "Spare");
  EXPECT_EQ(k.body["status"], "missing_key");
  EXPECT_TRUE(k.body.contains("home"));
  EXPECT_FALSE(store->keys->has(k.body["id"]));

  auto d = companion("POST", "/companion/accounts", R"({"provider":"grok","label":"G","kind":"login","home":"default"})");
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.body["default"], true);
  EXPECT_EQ(d.body["home"], "");

  auto bk = companion("POST", "/companion/accounts",
                      R"({"provider":"claude","label":"Bed","kind":"bedrock","region":"us-east-1","auth":"apikey","key":" bk-1 "})");
  ASSERT_EQ(bk.status, 200) << bk.raw;
  EXPECT_EQ(bk.body["bedrock"]["auth"], "apikey");
  EXPECT_EQ(*store->keys->get(bk.body["id"]), "bk-1");
  EXPECT_EQ(bk.raw.find("bk-1"), std::string::npos);
}

TEST_F(AccountsApi, RemovalCountsTheThreadsOnIt) {
  auto g = store->add({.provider = "gemini", .label = "Gem key", .kind = "apikey"});
  ASSERT_TRUE(g) << g.error().message();
  fs::create_directories(b->home() / "app");
  auto folder = owner("POST", "/api/acp/projects", R"({"path":"~/app"})");
  ASSERT_EQ(folder.status, 200) << folder.raw;
  std::string pid = folder.body["project"]["id"];
  nlohmann::json start = {{"projectId", pid}, {"goal", "hello"}, {"agent", "gemini"}, {"account", g->id}};
  // Without its key the account is refused before any agent starts.
  auto refused = owner("POST", "/api/sessions", start.dump());
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.code, "missing_key");
  ASSERT_TRUE(store->keys->set(g->id, "gk"));
  for (int i = 0; i < 2; i++) {
    auto r = owner("POST", "/api/sessions", start.dump());
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  auto list = owner("GET", "/api/accounts", "");
  for (const auto& row : list.body["accounts"]) {
    if (row["id"] == g->id) {
      EXPECT_EQ(row.value("threads", 0), 2) << row;
    } else {
      EXPECT_FALSE(row.contains("threads")) << row;
    }
  }
  auto busy = owner("POST", "/api/accounts/" + g->id + "/remove");
  EXPECT_EQ(busy.status, 409) << busy.raw;
  EXPECT_EQ(busy.code, "in_use");
  EXPECT_EQ(busy.body.value("threads", 0), 2);
  EXPECT_EQ(busy.body.value("message", ""),
            "2 running threads use this account. Once it is removed, they cannot resume on it.");
  EXPECT_TRUE(store->get(g->id));
  EXPECT_EQ(owner("POST", "/api/accounts/" + g->id + "/remove", R"({"anyway":true})").status, 200);
  EXPECT_FALSE(store->get(g->id));
}


// Threads moving between two Gemini key accounts on the fake agent, whose scenario the test
// rewrites before each agent starts.
class Switches : public AccountsApi {
 protected:
  void SetUp() override {
    AccountsApi::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto [label, out] : {std::pair{"Gem one", &one}, std::pair{"Gem two", &two}}) {
      auto a = store->add({.provider = "gemini", .label = label, .kind = "apikey"});
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_TRUE(store->keys->set(a->id, "gk"));
      *out = a->id;
    }
    fs::create_directories(b->home() / "app");
    auto folder = owner("POST", "/api/acp/projects", R"({"path":"~/app"})");
    ASSERT_EQ(folder.status, 200) << folder.raw;
    project = folder.body["project"]["id"];
  }
  void scenario(const nlohmann::json& s) { testing::write_file(scenario_.path() / "s.json", s.dump()); }
  std::string start_on(const std::string& account) {
    nlohmann::json start = {{"projectId", project}, {"goal", "hello"}, {"agent", "gemini"}, {"account", account}};
    auto r = owner("POST", "/api/sessions", start.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", "");
  }
  nlohmann::json row(const std::string& id) { return owner("GET", "/api/sessions/" + id, "").body["session"]; }
  bool quiet(const std::string& id) {
    return testing::wait_until([&] { return row(id).value("status", "") == "idle"; }, 15s, 50ms);
  }
  Got switch_to(const std::string& id, const std::string& account) {
    return owner("POST", "/api/sessions/" + id + "/switch", nlohmann::json{{"account", account}}.dump());
  }

  // The last prompt the fake agent recording into record was sent, once one came.
  std::string prompt_in(const fs::path& record) {
    std::string prompt;
    testing::wait_until(
        [&] {
          for (const auto& line : str::split(testing::read_file(record), '\n')) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("method", "") == "session/prompt") prompt = j["params"]["prompt"][0]["text"];
          }
          return !prompt.empty();
        },
        15s, 50ms);
    return prompt;
  }

  std::string one, two, project;
};

TEST_F(Switches, MovesAThreadOnce) {
  std::string old = start_on(one);
  ASSERT_TRUE(quiet(old));
  auto member = call("POST", "/api/sessions/" + old + "/switch", R"({"account":")" + two + R"("})",
                     channel_headers(kSecret, phones.member));
  EXPECT_EQ(member.status, 403) << member.raw;
  EXPECT_EQ(member.code, "owner_only");
  auto nothing = owner("POST", "/api/sessions/" + old + "/switch", R"({"account":"  "})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body.value("message", ""), "account is required");

  auto moved = switch_to(old, two);
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.body["sameVendor"], false);
  std::string fresh = moved.body["id"];
  EXPECT_NE(fresh, old);
  EXPECT_EQ(moved.body["session"]["continuedFrom"], old);
  EXPECT_EQ(row(old).value("continuedTo", ""), fresh);
  EXPECT_EQ(moved.body["session"]["account"]["id"], two);
  auto again = switch_to(old, one);
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.code, "continued");
}

TEST_F(Switches, BusyThreadsAndTwoAtOnce) {
  // The first turn takes a while: the thread is working.
  scenario({{"methods", {{"session/new", {{"result", {{"sessionId", "s1"}}}}},
                         {"session/prompt", {{"delay_ms", 1500}, {"result", {{"stopReason", "end_turn"}}}}}}}});
  std::string old = start_on(one);
  auto busy = switch_to(old, two);
  EXPECT_EQ(busy.status, 409) << busy.raw;
  EXPECT_EQ(busy.code, "not_quiet");
  ASSERT_TRUE(quiet(old));
  EXPECT_FALSE(row(old).contains("continuedTo"));

  // The new agent starts slowly, so the second request meets the first one's mark.
  scenario({{"methods", {{"initialize", {{"delay_ms", 800}}}, {"session/new", {{"result", {{"sessionId", "s2"}}}}}}}});
  Got first, second;
  std::thread a([&] { first = switch_to(old, two); });
  std::this_thread::sleep_for(200ms);
  second = switch_to(old, two);
  a.join();
  EXPECT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.code, "switching");
  EXPECT_EQ(second.body.value("message", ""), "This thread is already moving to another account.");
}

TEST_F(Switches, ARefusedHandOverLeavesTheOldThread) {
  std::string old = start_on(one);
  ASSERT_TRUE(quiet(old));
  ASSERT_EQ(owner("POST", "/api/sessions/" + old + "/pause", R"({"on":true})").status, 200);
  auto queued = owner("POST", "/api/sessions/" + old + "/message", R"({"text":"next step","mode":"queue"})");
  ASSERT_EQ(queued.status, 200) << queued.raw;
  // The new agent starts its session and ends at once, so its first prompt cannot be sent.
  scenario({{"methods", {{"session/new", {{"result", {{"sessionId", "s3"}}}, {"then", {{{"exit", 0}}}}}}}}});
  auto refused = switch_to(old, two);
  EXPECT_EQ(refused.status, 502) << refused.raw;
  EXPECT_EQ(refused.code, "acp");
  EXPECT_TRUE(refused.body.value("message", "").starts_with("The agent started but did not take the handoff: "))
      << refused.raw;
  auto was = row(old);
  EXPECT_FALSE(was.contains("continuedTo")) << was;
  EXPECT_EQ(was.value("status", ""), "idle");
  auto queue = owner("POST", "/api/sessions/" + old + "/pause", R"({"on":true})");
  EXPECT_EQ(queue.body["queued"].size(), 1u) << queue.raw;
  // The stopped new thread does not claim to continue the old one.
  int others = 0;
  for (const auto& f : fs::directory_iterator(b->dir() / "acp")) {
    if (f.path().extension() != ".jsonl" || "acp-" + f.path().stem().string() == old) continue;
    others++;
    auto r = row("acp-" + f.path().stem().string());
    EXPECT_FALSE(r.contains("continuedFrom")) << r;
    EXPECT_NE(r.value("status", ""), "running") << r;
  }
  EXPECT_EQ(others, 1);
  // The old thread still takes messages.
  EXPECT_EQ(owner("POST", "/api/sessions/" + old + "/message", R"({"text":"still here"})").status, 200);
}

TEST_F(Switches, TheHandOverQuotesTheThreadsItContinues) {
  auto replying = [](const std::string& text) {
    nlohmann::json chunk = {{"notify",
                             {{"method", "session/update"},
                              {"params",
                               {{"sessionId", "s1"},
                                {"update", {{"sessionUpdate", "agent_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", text}}}}}}}}}};
    return nlohmann::json{{"methods", {{"session/new", {{"result", {{"sessionId", "s1"}}}}},
                                       {"session/prompt", {{"do", {chunk}}, {"result", {{"stopReason", "end_turn"}}}}}}}};
  };
  scenario(replying("alpha did the parser"));
  std::string a = start_on(one);
  ASSERT_TRUE(quiet(a));
  scenario(replying("beta did the tests"));
  auto to_b = switch_to(a, two);
  ASSERT_EQ(to_b.status, 200) << to_b.raw;
  std::string bid = to_b.body["id"];
  ASSERT_TRUE(quiet(bid));
  const fs::path record = scenario_.path() / "c.record";
  scenario({{"record", record.string()}});
  auto to_c = switch_to(bid, one);
  ASSERT_EQ(to_c.status, 200) << to_c.raw;
  std::string prompt = prompt_in(record);
  ASSERT_FALSE(prompt.empty()) << "no prompt reached the new agent";
  // Both earlier threads, oldest first; B's own hand-over prompt is not quoted, and A's first
  // request stands as the goal.
  auto alpha = prompt.find("alpha did the parser"), beta = prompt.find("beta did the tests");
  ASSERT_NE(alpha, std::string::npos) << prompt;
  ASSERT_NE(beta, std::string::npos) << prompt;
  EXPECT_LT(alpha, beta) << prompt;
  EXPECT_EQ(prompt.find("You are continuing"), prompt.rfind("You are continuing")) << prompt;
  EXPECT_NE(prompt.find("The thread's goal:\nhello"), std::string::npos) << prompt;
}

// A move reads the folder's git status for the hand-over: in a repository whose filters,
// hooks, fsmonitor and external diff would each run under plain git, none runs, and index and
// HEAD stay as they were, while the new thread is still told what is uncommitted.
TEST_F(Switches, AMoveRunsNothingTheFolderConfigures) {
  review::testrepo::Repo repo(true, b->home() / "hostile");
  review::testrepo::Hostile hostile(repo);
  // The filters and textconv come from the user's configuration: the bridge's.
  fs::copy_file(repo.home() / ".gitconfig", b->home() / ".gitconfig");
  ASSERT_FALSE(review::testrepo::git_program().empty()) << "no git";
  fs::create_symlink(review::testrepo::git_program(), bin_.dir() / "git");
  auto folder = owner("POST", "/api/acp/projects", R"({"path":"~/hostile"})");
  ASSERT_EQ(folder.status, 200) << folder.raw;
  project = folder.body["project"]["id"];
  std::string old = start_on(one);
  ASSERT_TRUE(quiet(old));
  const fs::path record = scenario_.path() / "moved.record";
  scenario({{"record", record.string()}});
  auto moved = switch_to(old, two);
  ASSERT_EQ(moved.status, 200) << moved.raw;
  std::string prompt = prompt_in(record);
  ASSERT_FALSE(prompt.empty()) << "no prompt reached the new agent";
  EXPECT_NE(prompt.find("Uncommitted changes (git status --short):\n"), std::string::npos) << prompt;
  for (const char* line : {" M a.txt\n", " M b.dat\n", "?? new.txt"}) {
    EXPECT_NE(prompt.find(line), std::string::npos) << line << prompt;
  }
  EXPECT_EQ(hostile.marks(), std::vector<std::string>{});
  EXPECT_EQ(testing::read_file(repo.dir / ".git/index"), hostile.index);
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), hostile.head);
}

TEST_F(Switches, AUsageLimitMovesTheOwnersThread) {
  ASSERT_EQ(owner("POST", "/api/accounts/chain", nlohmann::json{{"chain", {one, two}}}.dump()).status, 200);
  // The first agent reports a usage limit on its turn; the one it moves to works.
  scenario({{"methods", {{"session/new", {{"result", {{"sessionId", "s1"}}}}},
                         {"session/prompt", {{"delay_ms", 1500}, {"error", {{"code", -32003}, {"message", "Usage limit reached"}}}}}}}});
  std::string old = start_on(one);
  // Its agent has read the scenario once its turn runs.
  ASSERT_TRUE(testing::wait_until([&] { return row(old).value("status", "") == "running"; }, 15s, 20ms));
  scenario(nlohmann::json::object());
  ASSERT_TRUE(testing::wait_until([&] { return row(old).contains("continuedTo"); }, 15s, 50ms)) << row(old);
  std::string fresh = row(old)["continuedTo"];
  EXPECT_EQ(row(fresh)["account"]["id"], two);
  auto list = owner("GET", "/api/accounts", "");
  for (const auto& a : list.body["accounts"]) {
    if (a["id"] == one) {
      EXPECT_EQ(a["status"], "limited") << a;
      EXPECT_NE(a["until"], "") << a;
    }
  }
}

TEST_F(AccountsApi, LimitsSettingOnBothDoors) {
  EXPECT_EQ(owner("GET", "/api/limits", "").body, (nlohmann::json{{"autoResume", true}}));
  auto off = owner("POST", "/api/limits", R"({"autoResume":false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body, (nlohmann::json{{"autoResume", false}}));
  EXPECT_EQ(companion("GET", "/companion/limits", "").body, (nlohmann::json{{"autoResume", false}}));
  auto member = call("GET", "/api/limits", "", channel_headers(kSecret, phones.member));
  EXPECT_EQ(member.status, 200) << member.raw;
  auto on = companion("POST", "/companion/limits", R"({"autoResume":true})");
  EXPECT_EQ(on.body, (nlohmann::json{{"autoResume", true}}));
  EXPECT_EQ(owner("GET", "/api/limits", "").body, (nlohmann::json{{"autoResume", true}}));
  auto bad = companion("POST", "/companion/limits", R"({"autoResume":1})");
  EXPECT_EQ(bad.status, 400);
  auto keyless = call("POST", "/companion/limits", R"({"autoResume":false})", {});
  EXPECT_EQ(keyless.status, 404);
  EXPECT_EQ(keyless.raw, "404 page not found\n");
  EXPECT_EQ(testing::read_file(b->dir() / "limits.json"), R"({"autoResume":true})");
}

}  // namespace
}  // namespace tolvo::test
