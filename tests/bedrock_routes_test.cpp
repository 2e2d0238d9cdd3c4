// The companion's Bedrock routes on a running bridge, against a stand-in Bedrock control plane
// that checks every request's signature.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/store.hpp"
#include "internal/bedrock/bedrock.hpp"
#include "internal/pair/pair.hpp"
#include "lib/net/testing/testutil.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSonnet = "anthropic.claude-sonnet-4-5-20250929-v1:0";
const bedrock::Creds kKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", ""};

// Answers the listings for the keys above or a bearer key "bk-1", in any region.
struct FakeBedrock {
  std::mutex mu;
  std::atomic<int> profile_reads = 0;
  std::vector<std::string> regions;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) { handle(w, r); }};

  void handle(net::ResponseWriter& w, net::Request& r) {
    auto auth = r.headers.value("Authorization");
    std::string region;
    if (auth.starts_with("Bearer ")) {
      if (auth != "Bearer bk-1") return refuse(w, 403, "UnrecognizedClientException");
      region = "us-east-1";
    } else if (r.method == "POST" && r.path == "/") {
      // CloudWatch: the scope names its own service.
      if (auth.find("/monitoring/aws4_request") == std::string::npos) return refuse(w, 403, "InvalidSignatureException");
      auto scope = auth.substr(auth.find('/') + 1);
      region = scope.substr(9, scope.find('/', 9) - 9);
    } else {
      // Credential=<id>/<date>/<region>/bedrock/aws4_request: sign the same request again.
      auto scope = auth.substr(auth.find('/') + 1);
      region = scope.substr(9, scope.find('/', 9) - 9);
      net::ClientRequest again;
      again.url = "http://" + r.host + r.target;
      auto d = r.headers.value("X-Amz-Date");
      auto when = timefmt::parse_rfc3339(d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" +
                                         d.substr(9, 2) + ":" + d.substr(11, 2) + ":" + d.substr(13, 2) + "Z");
      if (!when) return refuse(w, 400, "IncompleteSignatureException");
      bedrock::sign(again, kKeys, region, "bedrock", *when);
      if (again.headers.value("Authorization") != auth) return refuse(w, 403, "InvalidSignatureException");
    }
    std::lock_guard lock(mu);
    regions.push_back(region);
    if (r.method == "POST" && r.path == "/") return watch(w);
    if (r.path == "/inference-profiles") {
      ++profile_reads;
      write(w, {{"inferenceProfileSummaries",
                 {{{"inferenceProfileId", "us." + kSonnet}, {"status", "ACTIVE"}, {"type", "SYSTEM_DEFINED"}}}}});
    } else {
      write(w, {{"modelSummaries", {{{"modelId", kSonnet}, {"modelName", "Claude Sonnet 4.5"},
                                     {"inferenceTypesSupported", {"ON_DEMAND"}},
                                     {"modelLifecycle", {{"status", "ACTIVE"}}}}}}});
    }
  }
  // One point of input tokens an hour ago, for one model.
  static void watch(net::ResponseWriter& w) {
    auto at = timefmt::rfc3339_seconds(std::chrono::system_clock::now() - std::chrono::hours(1));
    w.header().set("Content-Type", "text/xml");
    w.write_header(200);
    w.write("<GetMetricDataResponse><GetMetricDataResult><MetricDataResults><member><Id>input_0</Id><Label>" + kSonnet +
            "</Label><Timestamps><member>" + at + "</member></Timestamps><Values><member>1234</member></Values>"
            "</member></MetricDataResults></GetMetricDataResult></GetMetricDataResponse>");
  }
  static void refuse(net::ResponseWriter& w, int status, const std::string& type) {
    w.header().set("X-Amzn-Errortype", type);
    w.write_header(status);
    w.write("{}");
  }
  static void write(net::ResponseWriter& w, const nlohmann::json& j) {
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    w.write(j.dump());
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port); }
};

struct Reply {
  int status = 0;
  nlohmann::json body;
};

class BedrockRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Bridge::start(
        {.env = {"TOLVO_BEDROCK_ENDPOINT=" + aws.origin(), "TOLVO_CLOUDWATCH_ENDPOINT=" + aws.origin()}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    store = accounts::Store::open(b->dir());
    auto k = store->add({.provider = "claude", .label = "Keys", .kind = "bedrock",
                         .bedrock = accounts::Bedrock{"us-west-2", "", "keys", ""}});
    ASSERT_TRUE(k) << k.error().message();
    keys_id = k->id;
    ASSERT_TRUE(store->keys->set(keys_id, accounts::AccessKeys{kKeys.access_key_id, kKeys.secret_access_key, ""}.json()));
    auto l = store->add({.provider = "claude", .label = "Login", .kind = "login", .home = (b->home() / "c").string(), .fresh = true});
    ASSERT_TRUE(l);
    login_id = l->id;
  }

  Reply post(const std::string& path, const nlohmann::json& body, bool local = true) {
    auto got = b->call("POST", path, body.dump(), local ? b->local_headers() : net::Headers{});
    if (!got) return {};
    return {got->status, nlohmann::json::parse(got->body, nullptr, false)};
  }

  FakeBedrock aws;
  std::unique_ptr<Bridge> b;
  std::shared_ptr<accounts::Store> store;
  std::string keys_id, login_id;
};

TEST_F(BedrockRoutes, CompanionModelLists) {
  const nlohmann::json models = nlohmann::json::array(
      {{{"id", "us." + kSonnet}, {"name", "Claude Sonnet 4.5 · US cross-region"}},
       {{"id", kSonnet}, {"name", "Claude Sonnet 4.5 · us-west-2"}}});
  // Unsaved settings with access keys, and a saved account in its own region.
  auto r = post("/companion/bedrock/models", {{"region", " US-West-2 "}, {"auth", "keys"},
                                              {"accessKeyId", kKeys.access_key_id},
                                              {"secretAccessKey", kKeys.secret_access_key}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["models"], models);
  r = post("/companion/bedrock/models", {{"account", keys_id}, {"auth", "apikey"}, {"key", "ignored"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["models"], models);
  // Another region for one call only.
  r = post("/companion/bedrock/models", {{"account", keys_id}, {"region", "eu-west-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["models"][1]["name"], "Claude Sonnet 4.5 · eu-west-1");
  EXPECT_EQ(store->get(keys_id)->bedrock->region, "us-west-2");

  struct Case {
    const char* what;
    nlohmann::json body;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases{
      {"wrong secret", {{"region", "us-west-2"}, {"auth", "keys"}, {"accessKeyId", kKeys.access_key_id}, {"secretAccessKey", std::string(40, 'x')}},
       409, "bedrock_refused",
       "AWS did not take this account's credentials in us-west-2. Check them, and the region, in the companion's Accounts."},
      {"bearer key in its region", {{"region", "us-east-1"}, {"auth", "apikey"}, {"key", "bk-2"}}, 409, "bedrock_refused",
       "AWS did not take this account's Bedrock API key in us-east-1. A long-term key works only in the region it was made in."},
      {"bad region", {{"region", "nowhere"}, {"auth", "apikey"}, {"key", "bk-1"}}, 400, "bad_request", ""},
      {"profile not on this Mac", {{"region", "us-east-1"}, {"auth", "profile"}, {"profile", "gone"}}, 400, "bad_request",
       "Pick a profile this Mac's AWS settings have."},
      {"not a body", nlohmann::json::array(), 400, "bad_request", "bad body"},
      {"unknown account", {{"account", "ABCDEF12"}}, 404, "not_found", "There is no such account."},
      {"not a Bedrock account", {{"account", login_id}}, 400, "bad_request",
       "Only an Amazon Bedrock account lists Bedrock's models."},
      {"saved account, bad region", {{"account", keys_id}, {"region", "x"}}, 400, "bad_request",
       "A region looks like us-east-1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r = post("/companion/bedrock/models", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body["error"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["message"], c.message);
    }
  }
  auto ok = post("/companion/bedrock/models", {{"region", "us-east-1"}, {"auth", "apikey"}, {"key", "bk-1"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Only a local caller with the key reaches the route.
  EXPECT_EQ(post("/companion/bedrock/models", {{"account", keys_id}}, false).status, 404);
}

TEST_F(BedrockRoutes, CompanionSettingsSave) {
  auto r = post("/companion/accounts/" + keys_id + "/bedrock", {{"region", " EU-Central-1 "}, {"model", kSonnet}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["id"], keys_id);
  EXPECT_EQ(r.body["bedrock"]["region"], "eu-central-1");
  EXPECT_EQ(r.body["bedrock"]["model"], kSonnet);
  EXPECT_EQ(store->get(keys_id)->bedrock->region, "eu-central-1");
  r = post("/companion/accounts/" + keys_id + "/bedrock", {{"region", "eu-central-1"}, {"model", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store->get(keys_id)->bedrock->model, "");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {keys_id, R"({"region":"","model":""})", 400, "Give the account a region, such as us-east-1."},
      {keys_id, R"({"region":"us-east-1","model":"has space"})", 400,
       "Give a model ID such as us.anthropic.claude-sonnet-4-5-20250929-v1:0, or leave it empty."},
      {login_id, R"({"region":"us-east-1","model":""})", 400, "Only an Amazon Bedrock account has a region and a model."},
      {keys_id, "not json", 400, "bad body"},
      {keys_id, R"({"region":")" + std::string(5000, 'a') + R"("})", 400, "bad body"},
      {"ABCDEF12", R"({"region":"us-east-1"})", 404, "There is no such account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = b->call("POST", "/companion/accounts/" + c.path + "/bedrock", c.body, b->local_headers());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << got->body;
    EXPECT_EQ(nlohmann::json::parse(got->body, nullptr, false)["message"], c.message);
  }
  EXPECT_EQ(store->get(keys_id)->bedrock->region, "eu-central-1");
}

// The phones' model list for a Bedrock account: the region's catalogue, read once and kept,
// and read anew after the companion saves new settings.
TEST_F(BedrockRoutes, PhoneModelListIsCached) {
  auto keeper = pair::Keeper::load(b->dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto owner = (*keeper)->add_device("Owner phone", "owner");
  ASSERT_TRUE(owner);
  net::Headers h;
  h.set("X-Pelk-Mobile", "1");
  h.set("Authorization", "Bearer " + owner->token);
  auto list = [&] {
    auto got = b->call("GET", "/api/acp/models?account=" + keys_id, {}, h);
    if (!got) return Reply{};
    return Reply{got->status, nlohmann::json::parse(got->body, nullptr, false)};
  };
  auto r = list();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["bedrock"], true);
  EXPECT_EQ(r.body["current"], "");
  EXPECT_EQ(r.body["models"][0], (nlohmann::json{{"id", "us." + kSonnet}, {"name", "Claude Sonnet 4.5 · US cross-region"}}));
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(aws.profile_reads, 1);
  ASSERT_EQ(post("/companion/accounts/" + keys_id + "/bedrock", {{"region", "eu-west-1"}, {"model", kSonnet}}).status, 200);
  r = list();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["current"], kSonnet);
  EXPECT_EQ(r.body["models"][1]["name"], "Claude Sonnet 4.5 · eu-west-1");
  EXPECT_EQ(aws.profile_reads, 2);
}

// The plan meter of a Bedrock account is what CloudWatch counted in its region.
TEST_F(BedrockRoutes, DISABLED_MeterReadsCloudWatch) {
  auto got = b->call("GET", "/companion/accounts/usage", {}, b->local_headers());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  auto body = nlohmann::json::parse(got->body);
  nlohmann::json row;
  for (const auto& a : body["accounts"]) {
    if (a["id"] == keys_id) row = a;
  }
  ASSERT_TRUE(row.contains("tallies")) << row.dump();
  EXPECT_NE(row.value("scope", "").find("us-west-2"), std::string::npos) << row;
  EXPECT_NE(row["tallies"].dump().find("1234"), std::string::npos) << row;
  std::lock_guard lock(aws.mu);
  EXPECT_EQ(aws.regions.back(), "us-west-2");
}

TEST(BedrockSettings, OriginMustBeHttpsOrLoopback) {
  auto started = Bridge::start({.env = {"TOLVO_BEDROCK_ENDPOINT=http://bedrock.example.com"}});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("TOLVO_BEDROCK_ENDPOINT"), std::string::npos) << started.error().message();
}

}  // namespace
}  // namespace tolvo::test
