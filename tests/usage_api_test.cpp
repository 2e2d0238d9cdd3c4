// The usage routes through a running bridge: each login's plan meters read from a stand-in
// Anthropic service beside the ledger's days, the headline of the account rows, who may ask,
// and finished turns of a direct thread landing in "usage.json".
#include <time.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/ledger.hpp"
#include "internal/accounts/store.hpp"
#include "internal/pair/pair.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '7');

class UsageApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
    env_.set("TZ", "UTC");
    ::tzset();
    fs::create_directories(bin_.path());
    testing::write_script(bin_.path() / "gemini", "exec " + ::tolvo::testing::fakeacp_binary().string() + " \"$@\"\n");
    testing::write_script(bin_.path() / "npm", "exit 1\n");
    fs::create_symlink("/usr/bin/tmux", bin_.path() / "tmux");
    testing::write_file(scenario_.path() / "s.json",
                        R"({"methods":{"session/new":{"result":{"sessionId":"s1"}},"session/prompt":{"result":)"
                        R"({"stopReason":"end_turn","usage":{"inputTokens":3,"outputTokens":4,"cachedReadTokens":1,)"
                        R"("cachedWriteTokens":2,"thoughtTokens":5,"totalTokens":15}}}}})");
    auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, "PATH=" + bin_.path().string(),
                                          "TMUX_TMPDIR=" + sockets_.path().string(), "SHELL=/bin/sh", "TZ=UTC",
                                          "TOLVO_CLAUDE_API=" + anthropic_.url(""),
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
    owner_ = o->token;
    member_ = m->token;
    guest_ = g->token;
    store = accounts::Store::open(b->dir());
    auto k = store->add({.provider = "claude", .label = "Work key", .kind = "apikey"});
    auto own = store->add({.provider = "claude", .label = "Own", .kind = "login", .fresh = true});
    auto cx = store->add({.provider = "codex", .label = "Codex", .kind = "login", .fresh = true});
    ASSERT_TRUE(k && own && cx);
    key_id = k->id;
    own_id = own->id;
    codex_id = cx->id;
    // The default login and the account's own login, each with its own token.
    testing::write_file(b->home() / ".claude" / ".credentials.json",
                        R"({"claudeAiOauth":{"accessToken":"tok-default","subscriptionType":"pro"}})");
    testing::write_file(fs::path(own->home) / ".credentials.json",
                        R"({"claudeAiOauth":{"accessToken":"tok-own","subscriptionType":"max","rateLimitTier":"x_20x"}})");
  }

  void TearDown() override {
    b.reset();
    if (fs::exists(bin_.path() / "tmux")) {
      std::ignore = std::system(("TMUX_TMPDIR=" + sockets_.path().string() + " /usr/bin/tmux kill-server 2>/dev/null").c_str());
    }
  }

  struct Got {
    int status = 0;
    std::string code;
    nlohmann::json body;
    std::string raw;
  };
  Got call(const std::string& path, net::Headers h) {
    auto res = b->call("GET", path, "", std::move(h));
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return {};
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    std::string code = j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
    return {res->status, code, j, res->body};
  }
  Got owner(const std::string& path) { return call(path, channel_headers(kSecret, owner_)); }

  static nlohmann::json row_of(const nlohmann::json& list, const std::string& id) {
    for (const auto& r : list)
      if (r["id"] == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  testing::ScopedEnv env_;
  std::atomic<int> asked_{0};
  net::testing::TestServer anthropic_{[this](net::ResponseWriter& w, net::Request& r) {
    ++asked_;
    std::string auth = r.headers.value("Authorization");
    w.header().set("Content-Type", "application/json");
    if (r.path != "/api/oauth/usage" || r.headers.value("anthropic-beta") != "oauth-2025-04-20") {
      w.write_header(404);
    } else if (auth == "Bearer tok-own") {
      w.write(R"({"five_hour":{"utilization":40},"seven_day":{"utilization":90,"resets_at":"2026-03-12T00:00:00Z"}})");
    } else if (auth == "Bearer tok-default") {
      w.write(R"({"five_hour":{"utilization":7}})");
    } else {
      w.write_header(401);
    }
  }};
  TempDir bin_, sockets_, scenario_;
  std::unique_ptr<Bridge> b;
  std::string owner_, member_, guest_;
  std::shared_ptr<accounts::Store> store;
  std::string key_id, own_id, codex_id;
};

TEST_F(UsageApi, MetersBesideTheLedgerDays) {
  auto now = std::chrono::system_clock::now();
  std::string today = accounts::day_key(now), two_ago = accounts::day_key(now, 2);
  testing::write_file(b->dir() / "usage.json",
                      R"({"version":1,"buckets":{")" + key_id + R"(":[{"day":")" + two_ago +
                          R"(","turns":1,"tokens":5,"costUSD":0.25,"costed":true,"limits":[{"at":"2026-03-01T10:00:00Z","text":"Limit"}]},)"
                          R"({"day":")" + today + R"(","turns":2,"ms":1500,"bare":1,"input":3,"output":4,"cached":2,"tokens":9}]}})");
  auto got = owner("/api/accounts/usage");
  ASSERT_EQ(got.status, 200) << got.raw;
  auto accts = got.body["accounts"];
  ASSERT_EQ(accts.size(), 3u) << got.raw;
  EXPECT_EQ(accts[0]["id"], key_id);  // in stored order
  EXPECT_EQ(accts[2]["id"], codex_id);

  auto key = accts[0];
  EXPECT_EQ(key["meters"], nlohmann::json::array());
  EXPECT_EQ(key["note"], "No plan meter: Anthropic shows an API key's usage only to an admin key.");
  EXPECT_FALSE(key.contains("checked"));
  EXPECT_FALSE(key.contains("shared"));
  ASSERT_EQ(key["days"].size(), 7u);
  EXPECT_EQ(key["days"][0]["day"], today);
  EXPECT_EQ(key["today"], (nlohmann::json{{"turns", 2}, {"tokens", 9}, {"inputTokens", 3}, {"outputTokens", 4},
                                          {"cachedTokens", 2}, {"limitsHit", 0}, {"durationMs", 1500}, {"bareTurns", 1}}));
  // An empty day shows zeros and no cost; the week sums every day, cost included.
  EXPECT_EQ(key["days"][1]["turns"], 0);
  EXPECT_EQ(key["days"][1]["limits"], nlohmann::json::array());
  EXPECT_FALSE(key["days"][1].contains("costUSD"));
  EXPECT_EQ(key["days"][2]["limits"][0], (nlohmann::json{{"at", "2026-03-01T10:00:00Z"}, {"text", "Limit"}}));
  EXPECT_EQ(key["week"]["turns"], 3);
  EXPECT_EQ(key["week"]["limitsHit"], 1);
  EXPECT_EQ(key["week"]["costUSD"], 0.25);
  EXPECT_EQ(key["ledgerNote"], "Claude didn't say what 1 of these turns used.");

  auto own = accts[1];
  ASSERT_EQ(own["meters"].size(), 2u) << own;
  EXPECT_EQ(own["meters"][1], (nlohmann::json{{"name", "Week"}, {"usedPercent", 90}, {"resetsAt", "2026-03-12T00:00:00Z"}}));
  EXPECT_EQ(own["plan"], "max 20x");
  EXPECT_TRUE(own.contains("checked"));
  EXPECT_FALSE(own.contains("shared"));  // a login folder of its own

  EXPECT_EQ(accts[2]["note"], "Usage measurement needs the Codex command on this computer.");

  // The tool's own default login, signed in, has a row of its own, seven zero days and all.
  auto defaults = got.body["defaults"];
  ASSERT_EQ(defaults.size(), 1u) << got.raw;
  EXPECT_EQ(defaults[0]["id"], "default:claude");
  EXPECT_EQ(defaults[0]["kind"], "login");
  EXPECT_EQ(defaults[0]["meters"][0]["usedPercent"], 7) << defaults[0];
  EXPECT_EQ(defaults[0]["shared"],
            "Threads Pelk runs on this Mac use this login too, so its plan meter counts them. The turns here are "
            "Tolvo's direct threads only.");
  EXPECT_EQ(defaults[0]["days"].size(), 7u);

  // Kept readings serve the account rows' headlines without another read.
  int asked = asked_;
  auto list = owner("/api/accounts");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(asked_, asked);
  auto head = row_of(list.body["accounts"], own_id)["usage"];
  EXPECT_EQ(head["meter"]["name"], "Week");  // the busiest
  EXPECT_TRUE(head.contains("checked"));
  auto key_head = row_of(list.body["accounts"], key_id)["usage"];
  EXPECT_EQ(key_head["note"], "No plan meter: Anthropic shows an API key's usage only to an admin key.");
  EXPECT_EQ(key_head["week"], (nlohmann::json{{"tokens", 14}, {"turns", 3}, {"durationMs", 1500}, {"bareTurns", 1},
                                              {"costUSD", 0.25}}));
  // The same answer on the companion's door, kept readings and all.
  auto comp = call("/companion/accounts/usage?fresh=0", b->local_headers());
  EXPECT_EQ(comp.status, 200);
  EXPECT_EQ(comp.body["accounts"].size(), 3u);
  EXPECT_EQ(asked_, asked);
}

TEST_F(UsageApi, OnlyTheOwner) {
  EXPECT_EQ(call("/api/accounts/usage", channel_headers(kSecret, member_)).code, "owner_only");
  auto guest = call("/api/accounts/usage", channel_headers(kSecret, guest_));
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.code, "forbidden");
  auto nokey = call("/companion/accounts/usage", {});
  EXPECT_EQ(nokey.status, 404);
  EXPECT_EQ(nokey.raw, "404 page not found\n");
}

TEST_F(UsageApi, FinishedTurnsLandInTheLedger) {
  auto g = store->add({.provider = "gemini", .label = "Gem key", .kind = "apikey"});
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE(store->keys->set(g->id, "gk"));
  fs::create_directories(b->home() / "app");
  auto folder = b->call("POST", "/api/acp/projects", R"({"path":"~/app"})", channel_headers(kSecret, owner_));
  ASSERT_TRUE(folder && folder->status == 200);
  std::string pid = nlohmann::json::parse(folder->body)["project"]["id"];
  nlohmann::json start = {{"projectId", pid}, {"goal", "hello"}, {"agent", "gemini"}, {"account", g->id}};
  auto r = b->call("POST", "/api/sessions", start.dump(), channel_headers(kSecret, owner_));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  nlohmann::json day;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto j = nlohmann::json::parse(testing::read_file(b->dir() / "usage.json"), nullptr, false);
        if (!j.is_object() || !j["buckets"].contains(g->id)) return false;
        day = j["buckets"][g->id][0];
        return true;
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(day["turns"], 1);
  EXPECT_EQ(day["input"], 3);
  EXPECT_EQ(day["output"], 4);
  EXPECT_EQ(day["cached"], 3);   // reads and writes together
  EXPECT_EQ(day["tokens"], 15);  // thought tokens only in the total
  EXPECT_FALSE(day.contains("bare"));

  // A thread on the tool's own sign-in counts under "default:" and its agent, until an account
  // stands for that sign-in.
  auto turns_of = [&](const std::string& bucket) {
    auto j = nlohmann::json::parse(testing::read_file(b->dir() / "usage.json"), nullptr, false);
    if (!j.is_object() || !j["buckets"].contains(bucket)) return 0;
    return j["buckets"][bucket][0]["turns"].get<int>();
  };
  start.erase("account");
  testing::write_file(b->home() / ".gemini" / "oauth_creds.json", R"({"access_token":"g"})");
  r = b->call("POST", "/api/sessions", start.dump(), channel_headers(kSecret, owner_));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  EXPECT_TRUE(testing::wait_until([&] { return turns_of("default:gemini") == 1; }, std::chrono::seconds(15)));
  auto own = store->add({.provider = "gemini", .label = "Gem login", .kind = "login"});
  ASSERT_TRUE(own) << own.error().message();
  r = b->call("POST", "/api/sessions", start.dump(), channel_headers(kSecret, owner_));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  EXPECT_TRUE(testing::wait_until([&] { return turns_of(own->id) == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(turns_of("default:gemini"), 1);
}

}  // namespace
}  // namespace tolvo::test
