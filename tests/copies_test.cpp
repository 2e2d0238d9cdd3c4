// Copying accounts between two bridges with their own data folders, the test carrying the
// three calls as the owner's phone does (receive at one, seal at the other, open at the first),
// and the token a Claude login needs before it can travel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/store.hpp"
#include "internal/pair/pair.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '5');
const std::string kToken = "sk-ant-oat01-" + std::string(40, 'T');

struct Got {
  int status = 0;
  std::string code;
  json body;
  std::string raw;
  std::string cache;
};

// One computer: a bridge, its owner's phone and the store it shares with this test.
struct Computer {
  TempDir bin{"copies-bin"};
  std::unique_ptr<Bridge> b;
  std::string owner;
  std::shared_ptr<accounts::Store> store;

  void start() {
    // The stand-in `claude` prints a token as `claude setup-token` does once the browser is
    // done, and notes the environment it ran with.
    write_script(bin.path() / "claude", "env > \"$0.env\"\necho 'Open the link to sign in.'\nsleep 0.2\necho '" +
                                            kToken + "'\nsleep 30\n");
    auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret,
                                          "PATH=" + bin.path().string() + ":" + tolvo::testing::search_path(), "ANTHROPIC_API_KEY=leak"}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    auto keeper = pair::Keeper::load(b->dir(), "");
    ASSERT_TRUE(keeper);
    auto o = (*keeper)->device_store().add_device("Owner phone", "owner");
    ASSERT_TRUE(o);
    owner = o->token;
    store = accounts::Store::open(b->dir());
  }

  Got call(const std::string& method, const std::string& path, const std::string& body, net::Headers h) const {
    auto res = b->call(method, path, body, std::move(h));
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return {};
    auto j = json::parse(res->body, nullptr, false);
    std::string code = j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
    return {res->status, code, j, res->body, res->headers.value("Cache-Control")};
  }
  // The owner's phone over its end-to-end channel.
  Got phone(const std::string& method, const std::string& path, const json& body = json::object()) const {
    return call(method, path, method == "GET" ? "" : body.dump(), channel_headers(kSecret, owner));
  }
  Got companion(const std::string& method, const std::string& path) const {
    return call(method, path, method == "GET" ? "" : "{}", b->local_headers());
  }
};

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    from.start();
    to.start();
  }

  // The three calls of one copy; the answer of the last, and the code it spent.
  std::pair<Got, std::string> copy(const std::string& id, bool replace = false) {
    auto code = to.phone("POST", "/api/accounts/receive");
    EXPECT_EQ(code.status, 200) << code.raw;
    EXPECT_EQ(code.cache, "no-store");
    auto sealed = from.phone("POST", "/api/accounts/" + id + "/seal",
                             {{"to", {{"code", code.body["code"]}, {"key", code.body["key"]}}}});
    if (sealed.status != 200) return {sealed, ""};
    EXPECT_EQ(sealed.cache, "no-store");
    std::string c = code.body["code"];
    return {to.phone("POST", "/api/accounts/receive/" + c, {{"sealed", sealed.body["sealed"]}, {"replace", replace}}), c};
  }

  Computer from, to;
};

TEST_F(Copies, ReceiveSealOpen) {
  auto key = from.store->add({.provider = "codex", .label = "Team key", .kind = "apikey"});
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(from.store->keys->set(key->id, "sk-team"));

  auto code = to.phone("POST", "/api/accounts/receive");
  ASSERT_EQ(code.status, 200) << code.raw;
  std::string c = code.body["code"];
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(code.body["key"].get<std::string>().size(), 44u);
  EXPECT_TRUE(code.body["until"].get<std::string>().ends_with("Z"));

  // The seal request's refusals leave the code waiting.
  std::string upper = c;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string short_key = code.body["key"].get<std::string>();
  short_key.pop_back();
  const json bad_targets[] = {
      {{"to", {{"code", upper}, {"key", code.body["key"]}}}},
      {{"to", {{"code", c}, {"key", short_key}}}},
      {{"to", {{"code", c}}}},
      {{"to", {{"code", c}, {"key", code.body["key"]}, {"x", "1"}}}},
  };
  for (const auto& t : bad_targets) {
    auto got = from.phone("POST", "/api/accounts/" + key->id + "/seal", t);
    EXPECT_EQ(got.status, 400) << t.dump() << got.raw;
    EXPECT_EQ(got.body.value("message", ""), "to must hold the other computer's code and key.");
  }
  auto sealed = from.phone("POST", "/api/accounts/" + key->id + "/seal",
                           {{"to", {{"code", c}, {"key", code.body["key"]}}}});
  ASSERT_EQ(sealed.status, 200) << sealed.raw;
  EXPECT_EQ(sealed.raw.find("sk-team"), std::string::npos);

  // Bodies the opener refuses before it looks at the code leave the code waiting too.
  const std::pair<json, const char*> bad_bodies[] = {
      {{{"sealed", sealed.body["sealed"]}, {"other", true}}, "sealed must be the box the other computer made."},
      {{{"sealed", "***"}}, "sealed must be the box the other computer made."},
      {{{"sealed", std::string(131158, 'A')}}, "sealed must be the box the other computer made."},
  };
  for (const auto& [body, msg] : bad_bodies) {
    auto got = to.phone("POST", "/api/accounts/receive/" + c, body);
    EXPECT_EQ(got.status, 400) << got.raw;
    EXPECT_EQ(got.body.value("message", ""), msg);
  }
  auto opened = to.phone("POST", "/api/accounts/receive/" + c, {{"sealed", sealed.body["sealed"]}});
  ASSERT_EQ(opened.status, 200) << opened.raw;
  EXPECT_EQ(opened.body["account"]["label"], "Team key");
  EXPECT_EQ(opened.body["account"]["provider"], "codex");
  EXPECT_FALSE(opened.body["account"].contains("home"));
  std::string got_id = opened.body["account"]["id"];
  to.store = accounts::Store::open(to.b->dir());
  EXPECT_EQ(*to.store->keys->get(got_id), "sk-team");

  // A spent code answers 410, whatever the box.
  auto again = to.phone("POST", "/api/accounts/receive/" + c, {{"sealed", sealed.body["sealed"]}});
  EXPECT_EQ(again.status, 410) << again.raw;
  EXPECT_EQ(again.code, "expired");
  // A box for another code spends this code and opens nothing.
  auto other = to.phone("POST", "/api/accounts/receive");
  auto wrong = to.phone("POST", "/api/accounts/receive/" + other.body["code"].get<std::string>(),
                        {{"sealed", sealed.body["sealed"]}});
  EXPECT_EQ(wrong.status, 400) << wrong.raw;
  EXPECT_EQ(wrong.code, "bad_box");
  EXPECT_EQ(to.phone("POST", "/api/accounts/receive/" + other.body["code"].get<std::string>(),
                     {{"sealed", sealed.body["sealed"]}})
                .status,
            410);
  EXPECT_EQ(to.store->list().size(), 1u);
  EXPECT_EQ((to.b->out() + to.b->err() + from.b->out() + from.b->err()).find("sk-team"), std::string::npos);

  // Five receipts leave four waiting: the first is gone.
  std::vector<std::string> codes;
  for (int i = 0; i < 5; i++) codes.push_back(to.phone("POST", "/api/accounts/receive").body["code"]);
  EXPECT_EQ(to.phone("POST", "/api/accounts/receive/" + codes[0], {{"sealed", sealed.body["sealed"]}}).status, 410);
  EXPECT_EQ(to.phone("POST", "/api/accounts/receive/" + codes[4], {{"sealed", sealed.body["sealed"]}}).code, "bad_box");
}

TEST_F(Copies, ACursorSignInWaitsToReplace) {
  write_file(from.b->home() / ".config" / "cursor" / "auth.json", R"({"accessToken":"acc-1","refreshToken":"ref-1"})");
  write_file(to.b->home() / ".config" / "cursor" / "auth.json", R"({"accessToken":"old","refreshToken":"old-r"})");
  auto cur = from.store->add({.provider = "cursor", .label = "Cursor", .kind = "login"});
  ASSERT_TRUE(cur) << cur.error().message();

  auto [refused, code] = copy(cur->id);
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.code, "replaces_login");
  // The computer names itself as the relay knows it.
  std::string msg = refused.body.value("message", "");
  EXPECT_TRUE(msg.starts_with("This replaces the Cursor sign-in on ") && msg.ends_with(".")) << msg;
  EXPECT_NE(read_file(to.b->home() / ".config" / "cursor" / "auth.json").find("old-r"), std::string::npos);

  // Replacing needs a new code and box.
  auto [done, code2] = copy(cur->id, true);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_NE(code2, code);
  EXPECT_EQ(done.body["account"]["provider"], "cursor");
  EXPECT_NE(read_file(to.b->home() / ".config" / "cursor" / "auth.json").find("ref-1"), std::string::npos);
}

TEST_F(Copies, AClaudeLoginTravelsAsItsToken) {
  fs::create_directories(from.b->home() / "claude-work");
  auto login = from.store->add({.provider = "claude", .label = "Claude work", .kind = "login",
                                .home = (from.b->home() / "claude-work").string()});
  ASSERT_TRUE(login) << login.error().message();
  auto key = from.store->add({.provider = "claude", .label = "Key", .kind = "apikey"});
  ASSERT_TRUE(key);

  auto [needs, unused] = copy(login->id);
  EXPECT_EQ(needs.status, 409) << needs.raw;
  EXPECT_EQ(needs.code, "needs_token");
  EXPECT_EQ(needs.body.value("message", ""), "Make a token for other computers first.");

  const std::string path = "/api/accounts/" + login->id + "/portable";
  EXPECT_EQ(from.phone("GET", path).body, (json{{"state", "none"}}));
  auto not_claude = from.phone("POST", "/api/accounts/" + key->id + "/portable");
  EXPECT_EQ(not_claude.status, 409);
  EXPECT_EQ(not_claude.code, "not_claude");
  auto started = from.phone("POST", path);
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body["state"], "waiting");
  EXPECT_EQ(started.cache, "no-store");
  // A second start while it waits answers the same job.
  EXPECT_EQ(from.phone("POST", path).body, started.body);
  ASSERT_TRUE(wait_until([&] { return from.phone("GET", path).body.value("state", "") == "ready"; }, 10s, 50ms));
  EXPECT_EQ(from.companion("GET", "/companion/accounts/" + login->id + "/portable").body, (json{{"state", "ready"}}));
  from.store = accounts::Store::open(from.b->dir());
  EXPECT_EQ(*from.store->portable->get(login->id), kToken);
  // The command ran under the account's folder, without the bridge's provider key.
  std::string env = read_file(from.bin.path() / "claude.env");
  EXPECT_NE(env.find("CLAUDE_CONFIG_DIR=" + (from.b->home() / "claude-work").string()), std::string::npos) << env;
  EXPECT_EQ(env.find("ANTHROPIC_API_KEY="), std::string::npos);

  auto [copied, c] = copy(login->id);
  ASSERT_EQ(copied.status, 200) << copied.raw;
  EXPECT_EQ(copied.body["account"]["kind"], "token");
  EXPECT_EQ(copied.raw.find(kToken), std::string::npos);
  EXPECT_EQ((from.b->out() + from.b->err() + to.b->out() + to.b->err()).find(kToken), std::string::npos);
}

TEST_F(Copies, OnlyOverTheOwnersChannel) {
  auto key = from.store->add({.provider = "codex", .label = "K", .kind = "apikey"});
  ASSERT_TRUE(key);
  net::Headers lan;
  lan.set("X-Pelk-Mobile", "1");
  lan.set("Authorization", "Bearer " + from.owner);
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/accounts/receive"},
      {"POST", "/api/accounts/" + key->id + "/seal"},
      {"POST", "/api/accounts/receive/" + std::string(32, 'a')},
      {"POST", "/api/accounts/" + key->id + "/portable"},
      {"GET", "/api/accounts/" + key->id + "/portable"},
  };
  for (const auto& [method, path] : routes) {
    auto got = from.call(method, path, method == "GET" ? "" : "{}", lan);
    EXPECT_EQ(got.status, 403) << path << got.raw;
    EXPECT_EQ(got.code, "private_link") << path;
  }
  // The companion's token routes want the key in the header, not the address.
  auto in_query = from.call("GET", "/companion/accounts/" + key->id + "/portable?k=" + from.b->local_key(), "", {});
  EXPECT_EQ(in_query.status, 404);
  EXPECT_EQ(in_query.raw, "404 page not found\n");
  EXPECT_EQ(from.companion("POST", "/companion/accounts/" + key->id + "/portable").code, "not_claude");
}

}  // namespace
}  // namespace tolvo::test
