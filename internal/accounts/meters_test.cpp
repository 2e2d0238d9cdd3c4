#include "internal/accounts/meters.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

TEST(MeterRules, NoMeter) {
  struct Case {
    const char *provider, *kind, *note;
  } cases[] = {
      {"claude", "apikey", "No plan meter: Anthropic shows an API key's usage only to an admin key."},
      {"aider", "apikey", "An API key has no plan meter."},
      {"codex", "token", "A token copied from another computer has no plan meter here."},
      {"claude", "token", ""},
      {"codex", "bedrock", "Amazon Bedrock bills through AWS, so it has no plan meter."},
      {"claude", "bedrock", ""},
      {"gemini", "login", ""},
      {"aider", "login", "aider has no plan meter the Mac can read."},
  };
  for (const auto& c : cases) EXPECT_EQ(no_meter({.provider = c.provider, .kind = c.kind}), c.note) << c.provider << c.kind;
}

TEST(MeterRules, NamesAndNumbers) {
  struct Win {
    std::optional<int64_t> mins;
    const char* name;
  } wins[] = {{300, "5-hour"}, {1440, "Day"},   {2880, "2-day"}, {10080, "Week"}, {43200, "Month"},
              {90, "90-minute"}, {std::nullopt, ""}, {0, ""},   {-5, ""}};
  for (const auto& w : wins) EXPECT_EQ(window_name(w.mins), w.name) << w.mins.value_or(-1);

  Time a = at("2026-03-01T00:00:00Z");
  EXPECT_EQ(period_name("included_monthly", a, a), "Month");
  EXPECT_EQ(period_name("other", a, a + std::chrono::days(7)), "Week");
  EXPECT_EQ(period_name("other", std::nullopt, a), "");

  double v = 3;
  EXPECT_TRUE(flex_num(nlohmann::json("12.5"), v));
  EXPECT_EQ(v, 12.5);
  EXPECT_TRUE(flex_num(nlohmann::json(""), v));
  EXPECT_TRUE(flex_num(nlohmann::json(nullptr), v));
  EXPECT_EQ(v, 12.5);
  EXPECT_FALSE(flex_num(nlohmann::json("twelve"), v));

  for (double bad : {0.0, -1.0, 2e15, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_FALSE(ms_time(bad)) << bad;
  EXPECT_EQ(ms_time(1500.7), Time(1500ms));

  EXPECT_EQ(ledger_note("claude", 1), "Claude didn't say what 1 of these turns used.");
  EXPECT_EQ(ledger_note("grok", 3), "Grok didn't say what 3 of these turns used.");
  EXPECT_EQ(ledger_note("codex", 0), "Codex reports tokens per turn, not their cost.");
  EXPECT_EQ(ledger_note("cursor", 2), "Cursor doesn't report tokens per turn, so only turns and time count.");
  EXPECT_EQ(ledger_note("claude", 0), "");

  EXPECT_EQ(claude_plan(" Max ", "default_claude_MAX_20X"), "max 20x");
  EXPECT_EQ(claude_plan("max", "tier"), "max");
  EXPECT_EQ(claude_plan("Pro", ""), "pro");
  EXPECT_EQ(gemini_model("gemini-2.5-pro"), "Gemini 2.5 Pro");
  EXPECT_EQ(gemini_model("--gemini-2.5-flash_lite_"), "Gemini 2.5 Flash Lite");
}

TEST(MeterRules, OriginSettings) {
  struct Case {
    const char* value;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"https://proxy.example.com/", "https://proxy.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://api.example.com", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://user@host", nullptr},
  };
  for (const auto& c : cases) {
    auto o = api_origin("TOLVO_CLAUDE_API", c.value);
    if (c.origin) {
      ASSERT_TRUE(o) << c.value;
      EXPECT_EQ(*o, c.origin);
    } else {
      EXPECT_FALSE(o) << c.value;
    }
  }
}

TEST(MeterRules, JwtExpiry) {
  // {"exp":1767225600} and {"exp":0}, base64url without padding.
  EXPECT_EQ(jwt_expiry("h.eyJleHAiOjE3NjcyMjU2MDB9.s"), Time(std::chrono::seconds(1767225600)));
  EXPECT_FALSE(jwt_expiry("h.eyJleHAiOjB9.s"));
  EXPECT_FALSE(jwt_expiry("no-dots"));
  EXPECT_FALSE(jwt_expiry("h.!!!.s"));
}

// ---- the cache and the slots, with a fake clock and a provider that blocks ----

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    m.os_name = "linux";
    m.user_home = "/nowhere";
    m.clock = [this] { return clock.load(); };
    m.slot_wait = 300ms;
    m.read_file = [](const std::string&) -> Result<std::string> {
      return std::string(R"({"claudeAiOauth":{"accessToken":"tok"}})");
    };
    m.client = [this](const Context&, const net::ClientRequest&) -> Result<net::ClientResponse> {
      ++calls;
      while (hold.load()) std::this_thread::sleep_for(5ms);
      net::ClientResponse r;
      r.status = status.load();
      r.body = R"({"five_hour":{"utilization":10}})";
      return r;
    };
  }
  Reading read(const std::string& key, bool fresh = false, const Context& ctx = Context::background()) {
    return m.read(ctx, key, {.provider = "claude", .kind = "login", .home = "/h/" + key}, fresh);
  }
  void tick(std::chrono::seconds s) { clock = clock.load() + s; }

  Meters m;
  std::atomic<Time> clock{at("2026-03-09T10:00:00Z")};
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<int> status{200};
};

TEST_F(Slots, KeptReadingsAgeByTheirKind) {
  EXPECT_TRUE(read("a").note.empty());
  tick(299s);
  read("a");
  EXPECT_EQ(calls, 1);  // good for five minutes
  tick(1s);
  read("a");
  EXPECT_EQ(calls, 2);
  tick(29s);
  read("a", true);
  EXPECT_EQ(calls, 2);  // fresh takes one under 30 seconds
  tick(1s);
  read("a", true);
  EXPECT_EQ(calls, 3);

  status = 500;
  EXPECT_EQ(read("b").note, "Anthropic did not say how much is used.");
  tick(59s);
  read("b");
  EXPECT_EQ(calls, 4);  // a note is good for a minute only
  tick(1s);
  read("b");
  EXPECT_EQ(calls, 5);
  ASSERT_TRUE(m.kept("b"));
  tick(3601s);
  EXPECT_FALSE(m.kept("b"));
  m.forget_except({});
  EXPECT_FALSE(m.kept("a"));
}

TEST_F(Slots, OneReadPerKeyAndTwoAtOnce) {
  hold = true;
  auto a1 = std::async(std::launch::async, [&] { return read("a"); });
  ASSERT_TRUE(testing::wait_until([&] { return calls == 1; }, 2s));
  auto a2 = std::async(std::launch::async, [&] { return read("a"); });
  auto b = std::async(std::launch::async, [&] { return read("b"); });
  ASSERT_TRUE(testing::wait_until([&] { return calls == 2; }, 2s));
  // Both slots are taken: a third key gives up after the slot wait.
  EXPECT_EQ(read("c").note, "The Mac is busy reading other meters. Try again in a moment.");
  hold = false;
  EXPECT_EQ(a1.get().meters.size(), 1u);
  EXPECT_EQ(a2.get().meters.size(), 1u);  // the first read's reading
  b.get();
  EXPECT_EQ(calls, 2);
  // With the slots busy again, a key with a kept reading gets that one.
  tick(301s);
  hold = true;
  auto x = std::async(std::launch::async, [&] { return read("x"); });
  auto y = std::async(std::launch::async, [&] { return read("y"); });
  ASSERT_TRUE(testing::wait_until([&] { return calls == 4; }, 2s));
  EXPECT_EQ(read("a").meters.size(), 1u);
  EXPECT_EQ(calls, 4);
  hold = false;
  x.get();
  y.get();
}

TEST_F(Slots, ReadWhoseCallerEndedIsNotKept) {
  Context ctx = Context::background().child();
  m.client = [&](const Context&, const net::ClientRequest&) -> Result<net::ClientResponse> {
    ++calls;
    ctx.cancel();
    return fail(Error("net: gone"));
  };
  EXPECT_EQ(read("a", false, ctx).note, "Could not reach Anthropic.");
  EXPECT_FALSE(m.kept("a"));
}

// ---- the HTTP readers against stand-in services ----

struct StandIn {
  struct Reply {
    int status = 200;
    std::string body{};
    std::string location{};
    std::chrono::milliseconds delay{0};
  };
  std::mutex mu;
  std::map<std::string, Reply> replies;  // by path
  std::vector<std::pair<std::string, net::Headers>> seen;
  std::vector<std::string> bodies;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    Reply rep;
    {
      std::lock_guard g(mu);
      seen.emplace_back(r.path, r.headers);
      bodies.push_back(r.body.read_all().value_or(""));
      auto it = replies.find(r.path);
      if (it == replies.end()) {
        w.write_header(404);
        return;
      }
      rep = it->second;
    }
    if (rep.delay.count()) std::this_thread::sleep_for(rep.delay);
    if (!rep.location.empty()) w.header().set("Location", rep.location);
    w.header().set("Content-Type", "application/json");
    w.write_header(rep.status);
    w.write(rep.body);
  }};
  std::string origin() const { return server.url(""); }
};

class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    m.os_name = "linux";
    m.user_home = home.path().string();
    m.clock = [] { return at("2026-03-09T10:00:00Z"); };
    m.claude_base = svc.origin() + "/";
    m.cursor_base = svc.origin() + "/";
    m.gemini_base = svc.origin();
  }
  testing::TempDir home{"tolvo-meters"};
  StandIn svc;
  Meters m;
};

TEST_F(Readers, Claude) {
  std::string creds = R"({"claudeAiOauth":{"accessToken":"tok-1","expiresAt":0,"subscriptionType":" Max ",)"
                      R"("rateLimitTier":"default_claude_max_5x"}})";
  testing::write_file(home.path() / ".claude" / ".credentials.json", creds);
  std::string oversize = R"({"five_hour":{"utilization":1},"pad":")" + std::string(70000, 'x') + "\"}";
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool copied;
    std::string note;
    std::vector<std::string> names;
  } cases[] = {
      {"windows in order", 200,
       R"({"seven_day_sonnet":{"utilization":112.5},"five_hour":{"utilization":40,"resets_at":"2026-03-09T12:00:00+02:00"},)"
       R"("seven_day":{"utilization":-1},"seven_day_opus":null})",
       false, "", {"5-hour", "Week \u00b7 Sonnet"}},
      {"all null", 200, R"({"five_hour":null,"seven_day":{"utilization":null}})", false,
       "Anthropic did not say how much is used.", {}},
      {"login refused", 403, "{}", false, "Anthropic did not take Claude's sign-in. Sign in again on the Mac.", {}},
      {"token refused", 401, "{}", true, "Anthropic did not take this token. Copy it here again.", {}},
      {"token may only run", 403, "{}", true,
       "No plan meter: Anthropic doesn't show the plan to a token that may only run Claude.", {}},
      {"wait", 429, "{}", false, "Anthropic asked the Mac to wait. Try again later.", {}},
      {"redirect", 302, "{}", false, "Anthropic did not say how much is used.", {}},
      {"oversize", 200, oversize, false, "Anthropic did not say how much is used.", {}},
  };
  for (const auto& c : cases) {
    svc.replies["/api/oauth/usage"] = {.status = c.status, .body = c.body, .location = c.status == 302 ? "/elsewhere" : ""};
    Reading r = c.copied ? m.read_claude_token(Context::background(), {.provider = "claude", .kind = "token",
                                                                      .secret = [] { return Result<std::string>("tok-2"); }})
                         : m.read_claude(Context::background(), "");
    EXPECT_EQ(r.note, c.note) << c.what;
    std::vector<std::string> names;
    for (const auto& x : r.meters) names.push_back(x.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(r.plan, c.copied ? "" : "max 5x") << c.what;
    EXPECT_EQ(r.checked.has_value(), c.status == 200 && c.body != oversize) << c.what;
    auto& [path, h] = svc.seen.back();
    EXPECT_EQ(h.value("Authorization"), c.copied ? "Bearer tok-2" : "Bearer tok-1") << c.what;
    EXPECT_EQ(h.value("anthropic-beta"), "oauth-2025-04-20");
  }
  EXPECT_EQ(svc.seen.size(), std::size(cases));  // the redirect was not followed
  Reading r = m.read_claude(Context::background(), "");
  ASSERT_EQ(r.meters.size(), 0u);
  svc.replies["/api/oauth/usage"] = {.body = R"({"five_hour":{"utilization":40,"resets_at":"2026-03-09T12:00:00+02:00"}})"};
  r = m.read_claude(Context::background(), "");
  ASSERT_EQ(r.meters.size(), 1u);
  EXPECT_EQ(r.meters[0].resets_at, at("2026-03-09T10:00:00Z"));

  // An expired sign-in sends nothing; a slow answer ends with the caller.
  size_t asked = svc.seen.size();
  testing::write_file(home.path() / ".claude" / ".credentials.json",
                      R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1773050400000,"subscriptionType":"pro"}})");
  r = m.read_claude(Context::background(), "");
  EXPECT_EQ(r.note, "Claude renews its sign-in when it next runs.");
  EXPECT_EQ(r.plan, "pro");
  EXPECT_EQ(svc.seen.size(), asked);
  testing::write_file(home.path() / ".claude" / ".credentials.json", creds);
  svc.replies["/api/oauth/usage"].delay = 2s;
  r = m.read_claude(Context::background().with_timeout(200ms), "");
  EXPECT_EQ(r.note, "Could not reach Anthropic.");
  testing::write_file(home.path() / ".claude" / ".credentials.json", R"({"other":{}})");
  EXPECT_EQ(m.read_claude(Context::background(), "").note, "Claude is not signed in with a plan on the Mac.");
  EXPECT_EQ(m.read_claude(Context::background(), "/missing").note, "Claude is not signed in on the Mac.");
}

TEST_F(Readers, Cursor) {
  testing::write_file(home.path() / ".config" / "cursor" / "auth.json", R"({"accessToken":"h.eyJleHAiOjB9.s"})");
  const std::string usage = "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
  const std::string plan = "/aiserver.v1.DashboardService/GetPlanInfo";
  struct Case {
    const char* what;
    int status;
    std::string usage, plan;
    std::string note, plan_name;
    std::vector<std::pair<std::string, double>> meters;
  } cases[] = {
      {"three meters", 200,
       R"({"billingCycleStart":"1772323200000","billingCycleEnd":"1775001600000","planUsage":{"totalPercentUsed":37.5,"autoPercentUsed":"5","apiPercentUsed":2}})",
       R"({"planInfo":{"planName":" Pro ","includedUsagePeriod":"MONTHLY"}})", "", "Pro",
       {{"Month", 37.5}, {"Month \u00b7 Auto", 5}, {"Month \u00b7 API", 2}}},
      {"share from spend", 200, R"({"planUsage":{"includedSpend":500,"limit":2000,"apiPercentUsed":-1}})", "!", "", "",
       {{"Included", 25}}},
      {"no plan usage", 200, R"({})", R"({"planInfo":{"planName":"Free"}})", "Cursor has no plan meter for this plan.",
       "Free", {}},
      {"refused", 401, "{}", "{}", "Cursor did not take its sign-in. Sign in again on the Mac.", "", {}},
      {"wait", 429, "{}", "{}", "Cursor asked the Mac to wait. Try again later.", "", {}},
      {"not a number", 200, R"({"planUsage":{"limit":"lots"}})", "{}", "Cursor did not say how much is used.", "", {}},
  };
  for (const auto& c : cases) {
    svc.replies[usage] = {.status = c.status, .body = c.usage};
    svc.replies[plan] = {.status = c.plan == "!" ? 500 : 200, .body = c.plan};
    Reading r = m.read_cursor(Context::background());
    EXPECT_EQ(r.note, c.note) << c.what;
    EXPECT_EQ(r.plan, c.plan_name) << c.what;
    std::vector<std::pair<std::string, double>> got;
    for (const auto& x : r.meters) got.emplace_back(x.name, x.used_percent);
    EXPECT_EQ(got, c.meters) << c.what;
  }
  auto& [path, h] = svc.seen.front();
  EXPECT_EQ(path, usage);  // no doubled slash
  EXPECT_EQ(h.value("Connect-Protocol-Version"), "1");
  EXPECT_EQ(svc.bodies.front(), "{}");

  size_t asked = svc.seen.size();
  // {"exp":1} is long past.
  testing::write_file(home.path() / ".config" / "cursor" / "auth.json", R"({"accessToken":"h.eyJleHAiOjF9.s"})");
  EXPECT_EQ(m.read_cursor(Context::background()).note, "Cursor renews its sign-in when it next runs.");
  EXPECT_EQ(svc.seen.size(), asked);
  fs::remove(home.path() / ".config" / "cursor" / "auth.json");
  EXPECT_EQ(m.read_cursor(Context::background()).note, "Cursor is not signed in on the Mac.");
}

TEST_F(Readers, Gemini) {
  fs::path own = home.path() / "own";
  testing::write_file(own / ".gemini" / "oauth_creds.json", R"({"access_token":"g-tok","expiry_date":0})");
  const std::string load = "/v1internal:loadCodeAssist", quota = "/v1internal:retrieveUserQuota";
  std::string tier = R"({"currentTier":{"id":"free","name":" Gemini Free "},"paidTier":{"name":""},"cloudaicompanionProject":"p-1"})";
  struct Case {
    const char* what;
    int load_status;
    std::string load_body;
    int quota_status;
    std::string quota_body;
    std::string note, plan;
    std::vector<std::pair<std::string, double>> meters;
  } cases[] = {
      {"buckets", 200, tier, 200,
       R"({"buckets":[{"modelId":"gemini-2.5-pro","remainingFraction":0.25},{"modelId":"gemini-2.5-flash","remainingFraction":0.1234},)"
       R"({"modelId":"gemini-2.5-pro","remainingFraction":0.1,"resetTime":"2026-03-10T00:00:00Z"},{"modelId":"x","remainingFraction":1.2},)"
       R"({"modelId":"y","remainingFraction":-0.5},{"modelId":"","remainingFraction":0.5},{"modelId":"z"}]})",
       "", "Gemini Free", {{"Gemini 2.5 Pro", 90}, {"Gemini 2.5 Flash", 87.7}, {"X", 0}, {"Y", 100}}},
      {"no project", 200, R"({"currentTier":{"name":"Free"}})", 200, "{}",
       "Gemini has not finished setting up its Google sign-in. Run gemini once on the Mac.", "", {}},
      {"quota wait", 200, tier, 429, "{}", "Google asked the Mac to wait. Try again later.", "Gemini Free", {}},
      {"refused", 403, "{}", 200, "{}", "Google did not take Gemini's sign-in. Sign in again on the Mac.", "", {}},
      {"no buckets", 200, tier, 200, R"({"buckets":[]})", "Google did not say how much of Gemini's quota is used.",
       "Gemini Free", {}},
  };
  for (const auto& c : cases) {
    svc.replies[load] = {.status = c.load_status, .body = c.load_body};
    svc.replies[quota] = {.status = c.quota_status, .body = c.quota_body};
    Reading r = m.read_gemini(Context::background(), own.string());
    EXPECT_EQ(r.note, c.note) << c.what;
    EXPECT_EQ(r.plan, c.plan) << c.what;
    std::vector<std::pair<std::string, double>> got;
    for (const auto& x : r.meters) got.emplace_back(x.name, x.used_percent);
    EXPECT_EQ(got, c.meters) << c.what;
  }
  EXPECT_EQ(svc.seen[0].second.value("Authorization"), "Bearer g-tok");
  EXPECT_EQ(svc.bodies[0], R"({"metadata":{"ideType":"IDE_UNSPECIFIED","platform":"PLATFORM_UNSPECIFIED","pluginType":"GEMINI"}})");
  EXPECT_EQ(svc.bodies[1], R"({"project":"p-1"})");
  // The user's own home has no sign-in; an expiry that has come sends nothing.
  EXPECT_EQ(m.read_gemini(Context::background(), "").note, "Gemini is not signed in with Google on the Mac.");
  testing::write_file(own / ".gemini" / "oauth_creds.json", R"({"access_token":"g","expiry_date":1773050400000})");
  EXPECT_EQ(m.read_gemini(Context::background(), own.string()).note, "Gemini renews its sign-in when it next runs.");
}

// ---- the line-RPC readers against stand-in tools ----

class MeterTools : public ::testing::Test {
 protected:
  void SetUp() override {
    m.user_home = home.path().string();
    m.clock = [] { return at("2026-03-09T10:00:00Z"); };
    m.client_version = "9.9";
    m.environ = {"PATH=/usr/bin:/bin", "CODEX_HOME=/inherited", "TOLVO_KEY=k"};
    m.runtime.bridge_secrets = {"TOLVO_KEY"};
    m.look_path = [this](const std::string& name) -> Result<std::string> {
      fs::path p = bin.path() / name;
      if (!fs::exists(p)) return fail(Error("not found"));
      return p.string();
    };
  }
  // A tool that records its arguments, environment and input, then runs body.
  void tool(const std::string& name, const std::string& body) {
    testing::write_script(bin.path() / name, "echo \"$@\" > " + (home.path() / "args").string() + "\nenv > " +
                                                 (home.path() / "env").string() + "\n" + body);
  }
  testing::TempDir home{"tolvo-tools"}, bin{"tolvo-tools-bin"};
  Meters m;
};

TEST_F(MeterTools, Codex) {
  std::string in = (home.path() / "in").string();
  std::string good = R"(read l; echo "$l" >> )" + in + R"(
echo '{"jsonrpc":"2.0","method":"note"}'
echo 'not json'
echo ''
echo '{"id":"1","result":{}}'
echo '{"id":1,"method":"ask","params":{}}'
echo '{"id":1,"result":{}}'
read l; echo "$l" >> )" + in + R"(
read l; echo "$l" >> )" + in + R"(
echo '{"id":2,"result":{"account":{"type":"ChatGPT","planType":"PLUS"}}}'
read l; echo "$l" >> )" + in + R"(
)";
  struct Case {
    const char* what;
    std::string last;  // the answer to the rate-limits request
    std::string note;
    std::vector<std::pair<std::string, double>> meters;
  } cases[] = {
      {"two windows",
       R"({"id":3,"result":{"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":300,"resetsAt":1773057600},"secondary":{"usedPercent":130,"windowDurationMins":7}}}})",
       "", {{"5-hour", 0}, {"7-minute", 130}}},
      {"unnamed secondary", R"({"id":3,"result":{"rateLimits":{"primary":{"usedPercent":-1},"secondary":{"usedPercent":5}}}})",
       "", {{"Second limit", 5}}},
      {"no windows", R"({"id":3,"result":{"rateLimits":{}}})", "Codex did not say how much is used.", {}},
      {"refused", R"({"id":3,"error":{"code":-32601,"message":"auth"}})", "Codex did not say how much is used.", {}},
  };
  for (const auto& c : cases) {
    fs::remove(in);
    tool("codex", good + "echo '" + c.last + "'\n");
    Reading r = m.read_codex(Context::background(), "/acct/home");
    EXPECT_EQ(r.note, c.note) << c.what;
    EXPECT_EQ(r.plan, "plus") << c.what;
    std::vector<std::pair<std::string, double>> got;
    for (const auto& x : r.meters) got.emplace_back(x.name, x.used_percent);
    EXPECT_EQ(got, c.meters) << c.what;
  }
  EXPECT_EQ(testing::read_file(in),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"tolvo\",\"title\":"
            "\"Tolvo\",\"version\":\"9.9\"}}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"account/read\",\"params\":{}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"account/rateLimits/read\"}\n");
  EXPECT_EQ(testing::read_file(home.path() / "args"), "app-server\n");
  std::string env = testing::read_file(home.path() / "env");
  EXPECT_NE(env.find("CODEX_HOME=/acct/home"), std::string::npos);
  EXPECT_EQ(env.find("/inherited"), std::string::npos);
  EXPECT_EQ(env.find("TOLVO_KEY"), std::string::npos);

  tool("codex", R"(read l; echo '{"id":1,"result":{}}'; read l; read l; echo '{"id":2,"result":{"account":{"type":"apiKey"}}}')");
  EXPECT_EQ(m.read_codex(Context::background(), "").note, "Codex has a plan meter only for a ChatGPT sign-in.");
  tool("codex", R"(read l; echo '{"id":1,"result":{}}'; read l; read l; echo '{"id":2,"result":{"account":null}}')");
  EXPECT_EQ(m.read_codex(Context::background(), "").note, "Codex is not signed in on the Mac.");
  tool("codex", "exit 0\n");
  EXPECT_EQ(m.read_codex(Context::background(), "").note, "Codex did not say how much is used.");
  fs::remove(bin.path() / "codex");
  Reading gone = m.read_codex(Context::background(), "");
  EXPECT_EQ(gone.note, "Usage measurement needs the Codex command on this computer.");
  EXPECT_TRUE(gone.missing_command);
}

TEST_F(MeterTools, HangingToolAndItsHelpersAreStopped) {
  std::string pid = (home.path() / "helper.pid").string();
  tool("codex", "sleep 300 &\necho $! > " + pid + "\nwhile :; do sleep 1; done\n");
  Reading r = m.read_codex(Context::background().with_timeout(500ms), "");
  EXPECT_EQ(r.note, "Codex did not answer in time.");
  int helper = std::stoi(testing::read_file(pid));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(helper); }, 3s));
}

TEST_F(MeterTools, Grok) {
  std::string init = R"(read l; echo '{"jsonrpc":"2.0","method":"session/update"}'; echo '{"id":1,"result":{}}'; read l; )";
  struct Case {
    const char* what;
    std::string answer;
    std::string note, plan, name;
    double used;
    std::optional<Time> resets;
  } cases[] = {
      {"period", R"({"id":2,"result":{"subscription_tier":" SuperGrok ","config":{"creditUsagePercent":"41.5","currentPeriod":{"type":"MONTHLY","start":"2026-03-01T00:00:00Z","end":"2026-04-01T00:00:00Z"}}}})",
       "", "SuperGrok", "Month", 41.5, at("2026-04-01T00:00:00Z")},
      {"billing end", R"({"id":2,"result":{"config":{"creditUsagePercent":3,"billingPeriodEnd":"2026-03-31T00:00:00+02:00"}}})",
       "", "", "Credits", 3, at("2026-03-30T22:00:00Z")},
      {"old tool", R"({"id":2,"error":{"code":-32601,"message":"no such method"}})",
       "This Grok does not say how much is used. Update it on the Mac.", "", "", 0, std::nullopt},
      {"signed out", R"({"id":2,"error":{"code":-32000,"message":"AUTH required"}})", "Grok is not signed in on the Mac.",
       "", "", 0, std::nullopt},
      {"no percent", R"({"id":2,"result":{"subscription_tier":"Free","config":{}}})", "Grok did not say how much is used.",
       "Free", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    tool("grok", init + "echo '" + c.answer + "'\n");
    Reading r = m.read_grok(Context::background(), "");
    EXPECT_EQ(r.note, c.note) << c.what;
    EXPECT_EQ(r.plan, c.plan) << c.what;
    if (c.name.empty()) {
      EXPECT_TRUE(r.meters.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.meters.size(), 1u) << c.what;
    EXPECT_EQ(r.meters[0].name, c.name) << c.what;
    EXPECT_EQ(r.meters[0].used_percent, c.used) << c.what;
    EXPECT_EQ(r.meters[0].resets_at, c.resets) << c.what;
  }
  EXPECT_EQ(testing::read_file(home.path() / "args"), "agent --no-leader stdio\n");
  EXPECT_EQ(testing::read_file(home.path() / "env").find("GROK_HOME"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::accounts
