// The companion's Bedrock routes on a running bridge, against a stand-in Bedrock control plane
// that checks every request's signature.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/store.hpp"
#include "internal/bedrock/bedrock.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using nlohmann::json;
using tolvo::testing::read_file;
using tolvo::testing::wait_until;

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
    std::string body;
    if (auto all = r.body.read_all()) body = std::move(*all);
    if (auth.starts_with("Bearer ")) {
      if (auth != "Bearer bk-1") return refuse(w, 403, "UnrecognizedClientException");
      region = "us-east-1";
    } else {
      // Credential=<id>/<date>/<region>/<service>/aws4_request: sign the same request again,
      // CloudWatch's form body and its Content-Type included.
      auto scope = auth.substr(auth.find('/') + 1);
      region = scope.substr(9, scope.find('/', 9) - 9);
      const char* service = r.method == "POST" ? "monitoring" : "bedrock";
      net::ClientRequest again;
      again.method = r.method;
      again.url = "http://" + r.host + r.target;
      again.body = body;
      if (auto type = r.headers.value("Content-Type"); !type.empty()) again.headers.set("Content-Type", type);
      auto d = r.headers.value("X-Amz-Date");
      if (d.size() != 16) return refuse(w, 400, "IncompleteSignatureException");
      auto when = timefmt::parse_rfc3339(d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" +
                                         d.substr(9, 2) + ":" + d.substr(11, 2) + ":" + d.substr(13, 2) + "Z");
      if (!when) return refuse(w, 400, "IncompleteSignatureException");
      bedrock::sign(again, kKeys, region, service, *when);
      if (again.headers.value("Authorization") != auth) return refuse(w, 403, "InvalidSignatureException");
    }
    if (r.method == "POST" && body.find("Action=GetMetricData") == std::string::npos) {
      return refuse(w, 400, "InvalidAction");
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
    // Claude starts through npx, which here is the fake agent; adapter installs fail at once.
    fs::create_directories(bin);
    testing::write_script(bin / "npx", "exec " + ::tolvo::testing::fakeacp_binary().string() + "\n");
    testing::write_script(bin / "npm", "exit 1\n");
    agent_does(json::object());
    auto started = Bridge::start(
        {.env = {"TOLVO_BEDROCK_ENDPOINT=" + aws.origin(), "TOLVO_CLOUDWATCH_ENDPOINT=" + aws.origin(),
                 "PATH=" + bin.string(), "FAKEACP_SCENARIO=" + scenario.string()}});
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

  // The headers of a paired owner phone.
  net::Headers owner_phone() {
    auto keeper = pair::Keeper::load(b->dir(), "");
    EXPECT_TRUE(keeper) << keeper.error().message();
    if (!keeper) return {};
    auto owner = (*keeper)->device_store().add_device("Owner phone", "owner");
    EXPECT_TRUE(owner);
    net::Headers h;
    h.set("X-Pelk-Mobile", "1");
    if (owner) h.set("Authorization", "Bearer " + owner->token);
    return h;
  }

  Reply post(const std::string& path, const nlohmann::json& body, bool local = true) {
    auto got = b->call("POST", path, body.dump(), local ? b->local_headers() : net::Headers{});
    if (!got) return {};
    return {got->status, nlohmann::json::parse(got->body, nullptr, false)};
  }

  // The fake agent's methods; every start of it writes its environment to env_file.
  void agent_does(json methods) {
    testing::write_file(scenario, json{{"record", record.string()},
                                       {"start", {{{"env_file", env_file.string()}}}},
                                       {"methods", std::move(methods)}}
                                      .dump());
  }

  FakeBedrock aws;
  TempDir tmp{"bedrock-routes"};
  fs::path bin = tmp.path() / "bin", scenario = tmp.path() / "scenario.json", record = tmp.path() / "record.jsonl",
           env_file = tmp.path() / "agent.env";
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
  const net::Headers h = owner_phone();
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

// The plan meter of a Bedrock account is what CloudWatch counted in its region, at the
// companion's door and at an owner phone's.
TEST_F(BedrockRoutes, MeterReadsCloudWatch) {
  const net::Headers phone = owner_phone();
  const std::vector<std::pair<std::string, net::Headers>> doors{
      {"/companion/accounts/usage?fresh=1", b->local_headers()}, {"/api/accounts/usage?fresh=1", phone}};
  for (const auto& [path, headers] : doors) {
    SCOPED_TRACE(path);
    auto got = b->call("GET", path, {}, headers);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body;
    auto body = nlohmann::json::parse(got->body);
    nlohmann::json row;
    for (const auto& a : body["accounts"]) {
      if (a["id"] == keys_id) row = a;
    }
    ASSERT_TRUE(row.contains("tallies")) << row.dump();
    EXPECT_EQ(row.value("note", ""), "") << row;
    EXPECT_EQ(row["scope"],
              "CloudWatch counts all Amazon Bedrock use on this AWS account in us-west-2, not only Tolvo's.");
    EXPECT_TRUE(row.contains("checked")) << row;
    EXPECT_EQ(row["tallies"][0], (nlohmann::json{{"span", "24 h"}, {"name", "All models"}, {"inputTokens", 1234},
                                                 {"outputTokens", 0}, {"invocations", 0}}));
    EXPECT_EQ(row["tallies"][1]["model"], kSonnet);
    EXPECT_EQ(row["tallies"][1]["inputTokens"], 1234);
    std::lock_guard lock(aws.mu);
    EXPECT_EQ(aws.regions.back(), "us-west-2");
  }
}

// A Bedrock thread moves to another model of its account's catalogue by starting its agent
// again on it and resuming the conversation; the catalogue is the one the thread's start read.
TEST_F(BedrockRoutes, ThreadChangesModelByRelaunch) {
  const json can_resume = {{"protocolVersion", 1},
                           {"agentCapabilities", {{"sessionCapabilities", {{"resume", json::object()}}}}}};
  agent_does({{"initialize", {{"result", can_resume}}}, {"session/prompt", {{"delay_ms", 2000}}}});
  net::Headers phone = owner_phone();
  fs::create_directories(b->home() / "app");
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    auto got = b->call(method, path, body.is_null() ? "" : body.dump(), phone, 0, 30s);
    EXPECT_TRUE(got) << path;
    return got ? Reply{got->status, json::parse(got->body, nullptr, false)} : Reply{};
  };
  auto project = call("POST", "/api/acp/projects", {{"path", "~/app"}});
  ASSERT_EQ(project.status, 200) << project.body;
  auto started = call("POST", "/api/sessions", {{"projectId", project.body["project"]["id"]}, {"goal", "hello"},
                                                {"agent", "claude"}, {"account", keys_id}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.body["id"];
  const std::string model_path = "/api/sessions/" + id + "/model";
  auto row = [&] { return call("GET", "/api/sessions/" + id + "?live=1", nullptr).body["session"]; };
  auto env_lines = [&] {
    auto lines = str::split(read_file(env_file), '\n');
    return std::set<std::string>(lines.begin(), lines.end());
  };
  auto model_entries = [](const std::set<std::string>& env) {
    return std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ANTHROPIC_MODEL="); });
  };

  // The first turn runs: the agent stays as it is.
  ASSERT_TRUE(wait_until([&] { return row()["activityState"] == "working"; }, 15s)) << row();
  auto busy = call("POST", model_path, {{"model", kSonnet}});
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.body["message"], "The agent is working. Change the model once its turn ends.");
  ASSERT_TRUE(wait_until([&] { return row()["status"] == "idle"; }, 15s)) << row();
  auto first = env_lines();
  EXPECT_TRUE(first.contains("AWS_REGION=us-west-2"));
  EXPECT_TRUE(first.contains("ANTHROPIC_DEFAULT_SONNET_MODEL=us." + kSonnet));
  EXPECT_EQ(model_entries(first), 0);

  // Refusals come before anything is started.
  fs::remove(env_file);
  const std::vector<std::pair<std::string, std::string>> refused{
      {"has space", "This agent does not offer that model."},
      {"anthropic.claude-opus-9-v1:0", "Amazon Bedrock does not list that model for this account."},
  };
  for (const auto& [model, message] : refused) {
    SCOPED_TRACE(model);
    auto r = call("POST", model_path, {{"model", model}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body["message"], message);
  }
  EXPECT_FALSE(fs::exists(env_file));

  auto moved = call("POST", model_path, {{"model", kSonnet}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body["ok"], true);
  EXPECT_EQ(moved.body["session"]["id"], id);
  EXPECT_EQ(moved.body["session"]["model"], kSonnet);
  auto again = env_lines();
  EXPECT_TRUE(again.contains("ANTHROPIC_MODEL=" + kSonnet));
  EXPECT_EQ(model_entries(again), 1);
  // The aliases still follow the account's saved settings, which the change leaves alone.
  EXPECT_TRUE(again.contains("ANTHROPIC_DEFAULT_SONNET_MODEL=us." + kSonnet));
  EXPECT_EQ(store->get(keys_id)->bedrock->model, "");
  EXPECT_NE(read_file(record).find(R"("method":"session/resume")"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return row()["running"] == true && row()["status"] == "idle"; }, 15s)) << row();

  // One catalogue read served the start's aliases, the change and the phones' list.
  auto list = call("GET", "/api/acp/models?account=" + keys_id, nullptr);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(aws.profile_reads, 1);
}

TEST(BedrockSettings, OriginMustBeHttpsOrLoopback) {
  auto started = Bridge::start({.env = {"TOLVO_BEDROCK_ENDPOINT=http://bedrock.example.com"}});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("TOLVO_BEDROCK_ENDPOINT"), std::string::npos) << started.error().message();
}

}  // namespace
}  // namespace tolvo::test
