#include "internal/bedrock/bedrock.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::bedrock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Creds kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", ""};

Time at(std::string_view t) { return *timefmt::parse_rfc3339(t); }
const Time kExampleTime = at("2015-08-30T12:36:00Z");

std::string signature_of(const std::string& auth) {
  auto p = auth.find("Signature=");
  return p == std::string::npos ? "" : auth.substr(p + 10);
}

// AWS's published examples.
TEST(Sign, PublishedExamples) {
  net::ClientRequest vanilla;
  vanilla.url = "https://example.amazonaws.com/";
  sign(vanilla, kExample, "us-east-1", "service", kExampleTime);
  EXPECT_EQ(vanilla.headers.value("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(vanilla.headers.value("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  net::ClientRequest iam;
  iam.url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  iam.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  iam.headers.set("X-Amz-Date", "20150830T123600Z");
  auto c = canonical_request(iam);
  EXPECT_EQ(c.signed_headers, "content-type;host;x-amz-date");
  EXPECT_EQ(crypto::sha256_hex(c.text), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(crypto::hex_encode(signing_key(kExample.secret_access_key, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  sign(iam, kExample, "us-east-1", "iam", kExampleTime);
  EXPECT_EQ(signature_of(iam.headers.value("Authorization")),
            "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// The chain computed apart from the code under test, with the openssl command.
std::string openssl(const std::string& args, std::string_view data) {
  testing::TempDir dir("tolvo-sigv4");
  auto file = dir.path() / "data";
  testing::write_file(file, data);
  std::string cmd = "openssl dgst -sha256 -r " + args + " " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out.substr(0, out.find(' '));
}
std::string hex_of(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
std::string openssl_signature(const std::string& canonical, std::string_view region, std::string_view service,
                              std::string_view secret) {
  auto mac = [](const std::string& hexkey, std::string_view data) {
    return openssl("-mac HMAC -macopt hexkey:" + hexkey, data);
  };
  auto k = mac(hex_of("AWS4" + std::string(secret)), "20150830");
  k = mac(k, region);
  k = mac(k, service);
  k = mac(k, "aws4_request");
  auto to_sign = fmt::format("AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/{}/{}/aws4_request\n{}", region, service,
                             openssl("", canonical));
  return mac(k, to_sign);
}

TEST(Sign, MatchesAnIndependentChain) {
  struct Case {
    const char* what;
    std::string method, url, content_type, body, token;
    std::string region, service;
    std::string canonical;  // the body's hash is appended by the test
  };
  const std::vector<Case> cases{
      {"session token, Accept not signed", "GET",
       "https://bedrock.us-east-1.amazonaws.com/foundation-models?byProvider=Anthropic", "", "", "TOKEN/+=x",
       "us-east-1", "bedrock",
       "GET\n/foundation-models\nbyProvider=Anthropic\nhost:bedrock.us-east-1.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\nx-amz-security-token:TOKEN/+=x\n\nhost;x-amz-date;x-amz-security-token\n"},
      {"form POST, content type collapsed", "POST", "https://monitoring.eu-west-1.amazonaws.com/",
       "  application/x-www-form-urlencoded;   charset=utf-8 ", "Action=GetMetricData&Version=2010-08-01", "",
       "eu-west-1", "monitoring",
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\n"
       "host:monitoring.eu-west-1.amazonaws.com\nx-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"},
      {"escaping, order and port", "GET", "http://127.0.0.1:8080/a%20b/c~d?b=2&a=2&a=1&q=x+y&s=*%2F~", "", "", "",
       "us-west-2", "bedrock",
       "GET\n/a%2520b/c~d\na=1&a=2&b=2&q=x%20y&s=%2A%2F~\nhost:127.0.0.1:8080\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\n"},
      {"empty path", "GET", "https://Example.amazonaws.com", "", "", "", "us-east-1", "service",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.body;
    req.headers.set("Accept", "application/json");
    if (!c.content_type.empty()) req.headers.set("Content-Type", c.content_type);
    Creds creds = kExample;
    creds.session_token = c.token;
    sign(req, creds, c.region, c.service, kExampleTime);
    auto expected = c.canonical + openssl("", c.body);
    EXPECT_EQ(canonical_request(req).text, expected);
    EXPECT_EQ(signature_of(req.headers.value("Authorization")),
              openssl_signature(expected, c.region, c.service, creds.secret_access_key));
    if (!c.token.empty()) {
      EXPECT_EQ(req.headers.value("X-Amz-Security-Token"), c.token);
    }
    // Signing again replaces the earlier headers rather than adding to them.
    sign(req, creds, c.region, c.service, kExampleTime + 1h);
    EXPECT_EQ(req.headers.values("Authorization").size(), 1u);
    EXPECT_EQ(req.headers.value("X-Amz-Date"), "20150830T133600Z");
  }
}

TEST(Names, ModelIdsRegionsAndGeographies) {
  struct Case {
    std::string id, name, family;
    int major, minor;
    std::string date;
  };
  const std::vector<Case> cases{
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", "Claude 3.5 Sonnet", "sonnet", 3, 5, "20240620"},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", "Claude Sonnet 4.5", "sonnet", 4, 5, "20250929"},
      {"anthropic.claude-opus-4-1-20250805-v1:0", "Claude Opus 4.1", "opus", 4, 1, "20250805"},
      {"anthropic.claude-3-haiku-20240307-v1:0", "Claude 3 Haiku", "haiku", 3, 0, "20240307"},
      {"anthropic.claude-instant-v1", "Claude Instant", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto k = parse(c.id);
    EXPECT_EQ(name_from_id(c.id), c.name);
    EXPECT_EQ(k.family, c.family);
    EXPECT_EQ(k.major, c.major);
    EXPECT_EQ(k.minor, c.minor);
    EXPECT_EQ(k.date, c.date);
  }
  for (auto r : {"us-east-1", "eu-central-1", "us-gov-west-1", "us-isob-east-1"}) EXPECT_TRUE(valid_region(r)) << r;
  for (auto r : {"US-EAST-1", "us-east", ""}) EXPECT_FALSE(valid_region(r)) << r;
  const std::vector<std::tuple<std::string, std::string, std::string>> geo{
      {"us-west-2", "us", "US cross-region"},          {"us-gov-east-1", "us-gov", "US GovCloud cross-region"},
      {"eu-west-3", "eu", "EU cross-region"},          {"ap-northeast-1", "apac", "APAC cross-region"},
      {"ca-central-1", "global", "Global"},
  };
  for (const auto& [region, pre, name] : geo) {
    EXPECT_EQ(prefix(region), pre);
    EXPECT_EQ(geo_name(pre), name);
  }
  EXPECT_EQ(geo_name("xy"), "XY cross-region");
  EXPECT_EQ(use_name("us.anthropic.claude-sonnet-4-5-20250929-v1:0"), "Claude Sonnet 4.5 · US cross-region");
  EXPECT_EQ(use_name("amazon.nova-pro-v1:0"), "amazon.nova-pro-v1:0");
  EXPECT_EQ(model_of("  anthropic.claude-3-haiku-20240307-v1:0 "), "anthropic.claude-3-haiku-20240307-v1:0");
  EXPECT_EQ(model_of("${PROP('Dim.ModelId')}"), "?");
  EXPECT_EQ(model_of("x " + std::string(201, 'a')), "?");
}

Foundation claude(std::string id, std::vector<std::string> inference, std::string lifecycle = "ACTIVE") {
  return {std::move(id), "", "Anthropic", std::move(lifecycle), std::move(inference), {"TEXT"}};
}

std::vector<std::string> ids_of(const std::vector<Model>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

TEST(Catalogue, OrderAndNames) {
  const std::string opus4 = "anthropic.claude-opus-4-20250514-v1:0", opus41 = "anthropic.claude-opus-4-1-20250805-v1:0",
                    sonnet45 = "anthropic.claude-sonnet-4-5-20250929-v1:0",
                    sonnet37 = "anthropic.claude-3-7-sonnet-20250219-v1:0";
  std::vector<Profile> profiles{
      {"us." + sonnet45, "arn:us", "US Sonnet", "ACTIVE", "SYSTEM_DEFINED", {}},
      {"app", "arn:aws:bedrock:us-west-2:1:application-inference-profile/x", "  " + std::string(50, 'p') + "  ",
       "ACTIVE", "APPLICATION", {"arn:aws:bedrock:us-west-2::foundation-model/" + sonnet45}},
      {"app2", "arn:app2", "", "", "APPLICATION", {"arn:aws:bedrock:us-west-2::foundation-model/" + opus4}},
      {"global." + sonnet45, "arn:g", "", "ACTIVE", "SYSTEM_DEFINED", {}},
      {"us." + opus41, "arn:o", "", "ACTIVE", "SYSTEM_DEFINED", {}},
      {"us.anthropic.claude-gone-v1:0", "", "", "INACTIVE", "SYSTEM_DEFINED", {}},
      {"us." + sonnet37, "", "", "ACTIVE", "SYSTEM_DEFINED", {}},  // base model is LEGACY below
      {"us.amazon.nova-pro-v1:0", "", "", "ACTIVE", "SYSTEM_DEFINED", {}},
  };
  std::vector<Foundation> models{claude(opus4, {"ON_DEMAND"}), claude(sonnet37, {"ON_DEMAND"}, "LEGACY"),
                                 claude(opus41, {"INFERENCE_PROFILE"})};
  models[0].name = "Claude Opus 4";
  auto list = build(profiles, true, models, "us-west-2");
  EXPECT_EQ(ids_of(list),
            (std::vector<std::string>{"us." + opus41, opus4, "arn:app2", "global." + sonnet45, "us." + sonnet45,
                                      "arn:aws:bedrock:us-west-2:1:application-inference-profile/x"}));
  EXPECT_EQ(list[0].name, "Claude Opus 4.1 · US cross-region");
  EXPECT_EQ(list[1].name, "Claude Opus 4 · us-west-2");
  EXPECT_EQ(list[2].name, "Claude Opus 4 · Your profile");
  EXPECT_EQ(list[3].name, "Claude Sonnet 4.5 · Global");
  EXPECT_EQ(list[5].name, "Claude Sonnet 4.5 · " + std::string(40, 'p'));

  // Profiles could not be listed: cross-region ids come from the region's prefix, ahead of the
  // on-demand form.
  auto fallback = build({}, false, {claude(sonnet45, {"ON_DEMAND", "INFERENCE_PROFILE"})}, "us-west-2");
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].id, "us." + sonnet45);
  EXPECT_EQ(fallback[0].name, "Claude Sonnet 4.5 · US cross-region");
  EXPECT_EQ(fallback[1].id, sonnet45);
  EXPECT_EQ(fallback[1].name, "Claude Sonnet 4.5 · us-west-2");
  // Profiles listed: a model AWS offers only through a profile it did not list does not appear.
  EXPECT_TRUE(build({}, true, {claude(sonnet45, {"INFERENCE_PROFILE"})}, "us-west-2").empty());

  std::vector<Foundation> many;
  for (int i = 0; i < 120; ++i) {
    many.push_back(claude(fmt::format("anthropic.claude-sonnet-4-{}-v1:0", i % 60), {"ON_DEMAND"}));
    many.back().id += i >= 60 ? "x" : "";
  }
  auto cut = build({}, true, many, "eu-west-1");
  ASSERT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut.front().id, "anthropic.claude-sonnet-4-59-v1:0");
  Foundation long_name = claude(opus4, {"ON_DEMAND"});
  long_name.name = "Claude " + std::string(100, 'n');
  EXPECT_EQ(build({}, true, {long_name}, "us-east-1")[0].name, "Claude " + std::string(41, 'n') + " · us-east-1");
}

TEST(Aliases, NewestOfEachFamily) {
  const std::string s45 = "global.anthropic.claude-sonnet-4-5-20250929-v1:0", s4 = "anthropic.claude-sonnet-4-20250514-v1:0",
                    s37 = "anthropic.claude-3-7-sonnet-20250219-v1:0", o41 = "us.anthropic.claude-opus-4-1-20250805-v1:0",
                    o4 = "anthropic.claude-opus-4-20250514-v1:0", h45 = "anthropic.claude-haiku-4-5-20251001-v1:0",
                    h45early = "anthropic.claude-haiku-4-5-20250101-v1:0";
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string own;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"newest wins, later date within a version", {s37, s4, s45, o41, h45early, h45}, "",
       {"ANTHROPIC_DEFAULT_OPUS_MODEL=" + o41, "ANTHROPIC_DEFAULT_SONNET_MODEL=" + s45,
        "ANTHROPIC_DEFAULT_HAIKU_MODEL=" + h45, "ANTHROPIC_SMALL_FAST_MODEL=" + h45}},
      {"own model takes its family", {o41, s4}, o4,
       {"ANTHROPIC_DEFAULT_OPUS_MODEL=" + o4, "ANTHROPIC_DEFAULT_SONNET_MODEL=" + s4}},
      {"application profiles and foreign ids ignored", {"arn:aws:bedrock:x:application-inference-profile/a", s4},
       "arn:aws:bedrock:x:application-inference-profile/a",
       {"ANTHROPIC_DEFAULT_SONNET_MODEL=" + s4}},
      {"families without a variable", {"anthropic.claude-mythos-9-v1:0", "anthropic.claude-fable-9-v1:0"}, "", {}},
      {"nothing", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(aliases(c.ids, c.own), c.want);
  }
}

// A stand-in AWS service on a loopback port. Every signed request is checked by signing the
// same request again; a mismatch is refused as AWS refuses it.
struct StandIn {
  struct Seen {
    std::string method, target, body, authorization, date;
  };
  using Reply = std::function<void(net::ResponseWriter&, const Seen&)>;
  Creds creds = kExample;
  std::string service;
  Reply reply;
  std::mutex mu;
  std::vector<Seen> seen;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) { handle(w, r); }};

  explicit StandIn(std::string svc) : service(std::move(svc)) {}

  void handle(net::ResponseWriter& w, net::Request& r) {
    Seen s{r.method, r.target, r.body.read_all().value_or(""), r.headers.value("Authorization"),
           r.headers.value("X-Amz-Date")};
    {
      std::lock_guard lock(mu);
      seen.push_back(s);
    }
    if (!s.authorization.starts_with("Bearer ")) {
      net::ClientRequest again;
      again.method = r.method;
      again.url = "http://" + r.host + r.target;
      again.body = s.body;
      for (const char* h : {"Content-Type", "X-Amz-Security-Token"}) {
        if (r.headers.has(h)) again.headers.set(h, r.headers.value(h));
      }
      auto when = at(fmt::format("{}-{}-{}T{}:{}:{}Z", s.date.substr(0, 4), s.date.substr(4, 2), s.date.substr(6, 2),
                                 s.date.substr(9, 2), s.date.substr(11, 2), s.date.substr(13, 2)));
      sign(again, creds, "us-west-2", service, when);
      if (again.headers.value("Authorization") != s.authorization) {
        w.header().set("X-Amzn-Errortype", "InvalidSignatureException");
        w.write_header(403);
        w.write("<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code></Error></ErrorResponse>");
        return;
      }
    }
    reply(w, s);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port); }
  Client client(Time now) const {
    auto c = client_for(service == "bedrock" ? origin() : "", service == "monitoring" ? origin() : "");
    c.clock = [now] { return now; };
    return c;
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

void answer(net::ResponseWriter& w, int status, const std::string& body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  for (auto& [k, v] : headers) w.header().set(k, v);
  w.write_header(status);
  w.write(body);
}

const std::string kSonnet = "anthropic.claude-sonnet-4-5-20250929-v1:0";

TEST(List, PagesProfilesAndSigns) {
  StandIn aws("bedrock");
  aws.reply = [](net::ResponseWriter& w, const StandIn::Seen& s) {
    auto profile = [](const std::string& id) {
      return nlohmann::json{{"inferenceProfileId", id}, {"status", "ACTIVE"}, {"type", "SYSTEM_DEFINED"}};
    };
    if (s.target.starts_with("/foundation-models")) {
      answer(w, 200, nlohmann::json{{"modelSummaries", {{{"modelId", kSonnet}, {"modelName", "Claude Sonnet 4.5"},
                                                         {"inferenceTypesSupported", {"ON_DEMAND"}},
                                                         {"modelLifecycle", {{"status", "ACTIVE"}}}}}}}.dump());
    } else if (s.target.find("nextToken=p2") != std::string::npos) {
      // The last page hands back the token it was asked with.
      answer(w, 200, nlohmann::json{{"inferenceProfileSummaries", {profile("eu." + kSonnet)}}, {"nextToken", "p2"}}.dump());
    } else {
      answer(w, 200, nlohmann::json{{"inferenceProfileSummaries", {profile("us." + kSonnet)}}, {"nextToken", "p2"}}.dump());
    }
  };
  Creds creds = kExample;
  creds.session_token = "session";
  auto list = aws.client(kExampleTime).list(Context::background(), "us-west-2", creds);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"eu." + kSonnet, "us." + kSonnet, kSonnet}));
  auto seen = aws.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/inference-profiles?maxResults=1000");
  EXPECT_EQ(seen[1].target, "/inference-profiles?maxResults=1000&nextToken=p2");
  EXPECT_EQ(seen[2].target, "/foundation-models?byProvider=Anthropic");
  for (const auto& s : seen) EXPECT_EQ(s.date, "20150830T123600Z");

  // A Bedrock API key goes as a bearer token and nothing is signed.
  auto keyed = aws.client(kExampleTime).list(Context::background(), "us-west-2", Creds{"", "", "", "bedrock-key"});
  ASSERT_TRUE(keyed);
  seen = aws.requests();
  EXPECT_EQ(seen.back().authorization, "Bearer bedrock-key");
  EXPECT_EQ(seen.back().date, "");
}

TEST(List, RefusalsAndFailures) {
  struct Case {
    const char* what;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Creds creds;
    std::string msg;
    bool unreached;
  };
  const Creds key{"", "", "", "k"};
  const std::vector<Case> cases{
      {"denied, namespaced type", 400, {{"X-Amzn-Errortype", "com.amazon#AccessDeniedException:http://x"}}, "", kExample,
       "This account's credentials may not list Bedrock's models. Allow bedrock:ListInferenceProfiles for them in AWS IAM.",
       false},
      {"type in the body", 400, {}, R"({"__type":"ExpiredToken"})", kExample,
       "This account's credentials have expired. Add new ones in the companion's Accounts.", false},
      {"expired key", 400, {{"X-Amzn-Errortype", "ExpiredToken"}}, "", key,
       "This account's Bedrock API key has expired. Add a new one in the companion's Accounts.", false},
      {"key in another region", 403, {{"X-Amzn-Errortype", "Whatever"}}, "", key,
       "AWS did not take this account's Bedrock API key in us-west-2. A long-term key works only in the region it was made in.",
       false},
      {"busy", 429, {}, "", kExample, "Amazon Bedrock is busy. Try again in a moment.", true},
      {"server error", 503, {}, "", kExample, "Amazon Bedrock in us-west-2 did not answer. Try again in a moment.", true},
      {"redirect not followed", 302, {{"Location", "http://127.0.0.1:1/"}}, "", kExample,
       "Amazon Bedrock in us-west-2 did not list its models (HTTP 302).", false},
      {"unreadable", 200, {}, "not json", kExample, "Amazon Bedrock's list of models could not be read.", true},
      {"too long", 200, {}, std::string((4 << 20) + 10, ' '), kExample,
       "Amazon Bedrock's list of models was too long to read.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandIn aws("bedrock");
    aws.reply = [&](net::ResponseWriter& w, const StandIn::Seen&) { answer(w, c.status, c.body, c.headers); };
    auto got = aws.client(kExampleTime).list(Context::background(), "us-west-2", c.creds);
    ASSERT_FALSE(got);
    auto f = failure_of(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->msg, c.msg);
    EXPECT_EQ(got.error().message(), c.msg);
    EXPECT_EQ(f->unreached, c.unreached);
    EXPECT_EQ(f->status, c.status);
  }
  // Refused before any request.
  Client none;
  none.http = [](const Context&, const net::ClientRequest&) -> Result<net::ClientResponse> {
    ADD_FAILURE() << "no request expected";
    return net::ClientResponse{};
  };
  EXPECT_EQ(none.list(Context::background(), "US-EAST-1", kExample).error().message(),
            "That account's region does not look like an AWS Region.");
  EXPECT_EQ(none.list(Context::background(), "us-east-1", Creds{"AKID", "", "", ""}).error().message(),
            "That account has no AWS credentials to list models with.");
  // Nobody listening, and a caller that cancels.
  int port = 0;
  int fd = testing::bind_loopback(0, &port);
  auto closed = client_for(fmt::format("http://127.0.0.1:{}", port), "");
  EXPECT_EQ(closed.list(Context::background(), "us-east-1", kExample).error().message(),
            "This Mac could not reach Amazon Bedrock in us-east-1.");
  ::close(fd);
}

TEST(List, ProfilesRefusedFallsBackToFoundation) {
  StandIn aws("bedrock");
  aws.reply = [](net::ResponseWriter& w, const StandIn::Seen& s) {
    if (s.target.starts_with("/inference-profiles")) {
      answer(w, 400, "", {{"X-Amzn-Errortype", "AccessDeniedException"}});
    } else {
      answer(w, 200, nlohmann::json{{"modelSummaries", {{{"modelId", kSonnet}, {"outputModalities", {"TEXT"}},
                                                         {"inferenceTypesSupported", {"ON_DEMAND", "INFERENCE_PROFILE"}},
                                                         {"modelLifecycle", {{"status", "ACTIVE"}}}}}}}.dump());
    }
  };
  auto list = aws.client(kExampleTime).list(Context::background(), "us-west-2", kExample);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"us." + kSonnet, kSonnet}));
}

// CloudWatch's XML page of series.
std::string page(const std::vector<std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>>>& series,
                 const std::string& next = "") {
  std::string x = "<GetMetricDataResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><GetMetricDataResult><MetricDataResults>";
  for (const auto& [id, label, points] : series) {
    x += "<member><Id>" + id + "</Id><Label>" + label + "</Label><StatusCode>Complete</StatusCode><Timestamps>";
    for (const auto& p : points) x += "<member>" + p.first + "</member>";
    x += "</Timestamps><Values>";
    for (const auto& p : points) x += "<member>" + p.second + "</member>";
    x += "</Values></member>";
  }
  x += "</MetricDataResults>";
  if (!next.empty()) x += "<NextToken>" + next + "</NextToken>";
  return x + "</GetMetricDataResult></GetMetricDataResponse>";
}

std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& kv : str::split(body, '&')) {
    auto eq = kv.find('=');
    std::string v = kv.substr(eq + 1), dec;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%') {
        dec += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        dec += v[i];
      }
    }
    out[kv.substr(0, eq)] = dec;
  }
  return out;
}

TEST(Usage, SpansPointsAndPaging) {
  StandIn aws("monitoring");
  const std::string haiku = "anthropic.claude-3-haiku-20240307-v1:0", us = "us." + kSonnet;
  aws.reply = [&](net::ResponseWriter& w, const StandIn::Seen& s) {
    auto form = form_of(s.body);
    if (form["NextToken"].empty()) {
      answer(w, 200, page({{"input", haiku, {{"2026-03-04T15:00:00Z", "1234.9"},   // day start: day and week
                                             {"2026-03-04T14:59:59Z", "10"},      // week only
                                             {"2026-03-05T01:00:00Z", "0"},
                                             {"2026-03-05T02:00:00Z", "-5"},
                                             {"2026-03-05T03:00:00Z", "+Inf"},
                                             {"yesterday", "7"}}},
                           {"output_2", "Model " + us, {{"2026-03-05T12:00:00Z", "100"}}},
                           {"inputx", haiku, {{"2026-03-05T12:00:00Z", "999"}}},
                           {"calls", "${PROP('Dim.ModelId')}", {{"2026-03-05T12:00:00Z", "3"}}}},
                          "t1"));
    } else {
      // The page answers with the token just sent: the read ends there.
      answer(w, 200, page({{"calls", haiku, {{"2026-03-01T00:00:00Z", "4"}}}}, "t1"));
    }
  };
  auto use = aws.client(at("2026-03-05T14:20:00Z")).usage(Context::background(), "us-west-2", kExample);
  ASSERT_TRUE(use) << use.error().message();
  EXPECT_EQ(use->end, at("2026-03-05T15:00:00Z"));
  auto seen = aws.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto form = form_of(seen[0].body);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(form["Action"], "GetMetricData");
  EXPECT_EQ(form["StartTime"], "2026-02-26T15:00:00Z");
  EXPECT_EQ(form["EndTime"], "2026-03-05T15:00:00Z");
  EXPECT_EQ(form["MetricDataQueries.member.2.Id"], "output");
  EXPECT_EQ(form["MetricDataQueries.member.2.Expression"],
            "SEARCH('{AWS/Bedrock,ModelId} MetricName=\"OutputTokenCount\"', 'Sum', 3600)");
  EXPECT_EQ(form["MetricDataQueries.member.3.Label"], "${PROP('Dim.ModelId')}");
  EXPECT_EQ(form_of(seen[1].body)["NextToken"], "t1");

  auto row = [](const std::vector<ModelUse>& l, const std::string& m) {
    for (const auto& u : l) {
      if (u.model == m) return u;
    }
    return ModelUse{"missing", "", 0, 0, 0};
  };
  ASSERT_EQ(use->week.size(), 4u);
  EXPECT_EQ(use->week[0].name, "All models");
  EXPECT_EQ(use->week[0].input, 1244);
  EXPECT_EQ(use->week[0].output, 100);
  EXPECT_EQ(use->week[0].invocations, 7);
  EXPECT_EQ(row(use->week, haiku).input, 1244);
  EXPECT_EQ(row(use->week, haiku).invocations, 4);
  EXPECT_EQ(row(use->day, haiku).input, 1234);
  EXPECT_EQ(row(use->day, haiku).invocations, 0);
  EXPECT_EQ(row(use->day, us).output, 100);
  EXPECT_EQ(row(use->day, us).name, "Claude Sonnet 4.5 · US cross-region");
  EXPECT_EQ(row(use->day, "?").invocations, 3);
  EXPECT_EQ(use->day[0].input, 1234);
}

TEST(Usage, FortyModelsAndNoUse) {
  StandIn aws("monitoring");
  aws.reply = [](net::ResponseWriter& w, const StandIn::Seen&) {
    std::vector<std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>>> s;
    for (int i = 1; i <= 45; ++i) s.emplace_back("input", fmt::format("m{:02}", i), std::vector<std::pair<std::string, std::string>>{{"2026-03-05T12:00:00Z", std::to_string(i)}});
    answer(w, 200, page(s));
  };
  auto use = aws.client(at("2026-03-05T14:20:00Z")).usage(Context::background(), "us-west-2", kExample);
  ASSERT_TRUE(use);
  ASSERT_EQ(use->day.size(), 41u);
  EXPECT_EQ(use->day[0].input, 45 * 46 / 2);
  EXPECT_EQ(use->day[1].model, "m45");
  EXPECT_EQ(use->day[40].model, "m06");

  StandIn empty("monitoring");
  empty.reply = [](net::ResponseWriter& w, const StandIn::Seen&) { answer(w, 200, page({})); };
  use = empty.client(at("2026-03-05T14:20:00Z")).usage(Context::background(), "us-west-2", kExample);
  ASSERT_TRUE(use);
  ASSERT_EQ(use->day.size(), 1u);
  ASSERT_EQ(use->week.size(), 1u);
  EXPECT_EQ(use->week[0].name, "All models");
  EXPECT_EQ(use->week[0].input + use->week[0].output + use->week[0].invocations, 0);
}

TEST(Usage, Refusals) {
  struct Case {
    int status;
    std::string body, msg;
    bool unreached;
  };
  auto err = [](const std::string& code) { return "<ErrorResponse><Error><Code>" + code + "</Code></Error></ErrorResponse>"; };
  const std::vector<Case> cases{
      {403, err("AccessDeniedException"), "Allow cloudwatch:GetMetricData to see Bedrock usage.", false},
      {403, "", "Allow cloudwatch:GetMetricData to see Bedrock usage.", false},
      {400, err("ExpiredTokenException"), "This account's AWS credentials have expired. Add new ones in the companion's Accounts.", false},
      {400, err("SignatureDoesNotMatch"), "AWS did not take this account's credentials for CloudWatch in us-west-2.", false},
      {400, err("Throttling"), "CloudWatch is busy. Try again in a moment.", true},
      {502, "", "CloudWatch in us-west-2 did not answer. Try again in a moment.", true},
      {404, "", "CloudWatch in us-west-2 did not give Bedrock's usage (HTTP 404).", false},
      {200, "<nope", "CloudWatch's answer could not be read.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    StandIn aws("monitoring");
    aws.reply = [&](net::ResponseWriter& w, const StandIn::Seen&) { answer(w, c.status, c.body); };
    auto got = aws.client(kExampleTime).usage(Context::background(), "us-west-2", kExample);
    ASSERT_FALSE(got);
    auto f = failure_of(got.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->msg, c.msg);
    EXPECT_EQ(f->unreached, c.unreached);
    EXPECT_EQ(f->status, c.status);
  }
  // A wrong secret is refused by the stand-in's own check.
  StandIn strict("monitoring");
  strict.reply = [](net::ResponseWriter& w, const StandIn::Seen&) { answer(w, 200, page({})); };
  Creds wrong = kExample;
  wrong.secret_access_key = "other";
  EXPECT_EQ(strict.client(kExampleTime).usage(Context::background(), "us-west-2", wrong).error().message(),
            "AWS did not take this account's credentials for CloudWatch in us-west-2.");
  EXPECT_EQ(strict.client(kExampleTime).usage(Context::background(), "us-west-2", Creds{"", "", "", "k"}).error().message(),
            "A Bedrock API key cannot read CloudWatch. Give this account access keys or an AWS profile to see its Bedrock usage.");
  EXPECT_EQ(strict.requests().size(), 1u);
}

// A fake home with AWS files, a credential command and a stand-in aws that record their
// environment.
struct FakeHome {
  testing::TempDir home{"tolvo-aws-home"};
  testing::TempDir bin{"tolvo-aws-bin"};
  fs::path record = home.path() / "env.txt";
  fs::path aws = bin.path() / "aws";
  FakeHome() {
    testing::write_script(aws, "env > '" + record.string() + "'\necho \"$@\" > '" + record.string() +
                                   ".args'\necho '{\"Version\":1,\"AccessKeyId\":\"AKTOOL\",\"SecretAccessKey\":\"tool=\",\"SessionToken\":\"st\"}'\n");
  }
  ProfileOptions options(bool with_aws = true) const {
    ProfileOptions o;
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "AWS_PROFILE=other", "AWS_ACCESS_KEY_ID=leak",
             "AWS_REGION=eu-west-1", "TOLVO_KEY=secret"};
    o.secrets = {"TOLVO_KEY"};
    auto path = aws;
    o.look_aws = [with_aws, path]() -> std::optional<fs::path> {
      if (!with_aws) return std::nullopt;
      return path;
    };
    return o;
  }
};

TEST(ProfileCreds, FilesCommandsAndTool) {
  FakeHome h;
  auto dir = h.home.path() / ".aws";
  auto script = h.bin.path() / "creds.sh";
  testing::write_script(script, "env > '" + h.record.string() + "'\necho '{\"Version\": 1, \"AccessKeyId\": \"AKPROC\", \"SecretAccessKey\": \"p\", \"SessionToken\": \"t\", \"Expiration\": \"2999-01-01T00:00:00Z\"}'\n");
  testing::write_script(h.bin.path() / "v2.sh", "echo '{\"Version\": 2, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\"}'\n");
  testing::write_script(h.bin.path() / "old.sh", "echo '{\"Version\": 1, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\", \"Expiration\": \"2001-01-01T00:00:00Z\"}'\n");
  testing::write_script(h.bin.path() / "big.sh", "printf '{\"Version\": 1, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"'; head -c 70000 /dev/zero | tr '\\0' b; echo '\"}'\n");
  testing::write_script(h.bin.path() / "fail.sh", "exit 3\n");
  testing::write_file(dir / "credentials",
                      "top = ignored\n[default]\naws_access_key_id = AKDEF\naws_secret_access_key = def\n"
                      "[split]\nAWS_ACCESS_KEY_ID = AKSPLIT\n  aws_session_token = nested\n"
                      "[role]\naws_access_key_id = AKROLE\naws_secret_access_key = r\n"
                      "[proc]\ncredential_process = " + script.string() + "\n"
                      "[v2]\ncredential_process = " + (h.bin.path() / "v2.sh").string() + "\n"
                      "[old]\ncredential_process = " + (h.bin.path() / "old.sh").string() + "\n"
                      "[big]\ncredential_process = " + (h.bin.path() / "big.sh").string() + "\n"
                      "[fail]\ncredential_process = " + (h.bin.path() / "fail.sh").string() + "\n"
                      "[eq]\r\naws_access_key_id=AKEQ\r\naws_secret_access_key=abc==\r\n");
  testing::write_file(dir / "config",
                      "[profile default]\naws_session_token = wrong\n[default]\nregion = us-east-1\n"
                      "[profile   split ]\naws_secret_access_key = fromconfig\n"
                      "[profile role]\nrole_arn = arn:aws:iam::1:role/x\n[profile sso]\nsso_session = corp\n");
  auto no_cmd = [](std::string id, std::string secret, std::string token = "") {
    return Creds{std::move(id), std::move(secret), std::move(token), ""};
  };
  const std::string gave = " did not give credentials. Check it with the AWS CLI on this Mac.";
  struct Case {
    std::string profile;
    bool with_aws;
    std::optional<Creds> want;
    std::string msg;
  };
  const std::vector<Case> cases{
      {"default", true, no_cmd("AKDEF", "def"), ""},
      {"split", true, no_cmd("AKSPLIT", "fromconfig"), ""},
      {"eq", true, no_cmd("AKEQ", "abc=="), ""},
      {"role", true, no_cmd("AKTOOL", "tool=", "st"), ""},
      {"role", false, std::nullopt,
       "To list models, the AWS profile \"role\" needs the AWS CLI on this Mac, or give the account access keys or a "
       "Bedrock API key. Threads on it still run on Claude Code's default model."},
      {"missing", true, no_cmd("AKTOOL", "tool=", "st"), ""},
      {"proc", true, no_cmd("AKPROC", "p", "t"), ""},
      {"v2", true, std::nullopt, "The AWS profile \"v2\"" + gave},
      {"big", true, std::nullopt, "The AWS profile \"big\"" + gave},
      {"fail", true, std::nullopt, "The AWS profile \"fail\"" + gave},
      {"old", true, std::nullopt, "The AWS profile \"old\" gave credentials that have expired. Sign in to it again on this Mac."},
      {"-bad", true, std::nullopt, "That account's AWS profile name is not one the AWS tools take."},
      {"a b", true, std::nullopt, "That account's AWS profile name is not one the AWS tools take."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto got = profile_creds(Context::background(), h.home.path(), c.profile, h.options(c.with_aws));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->access_key_id, c.want->access_key_id);
      EXPECT_EQ(got->secret_access_key, c.want->secret_access_key);
      EXPECT_EQ(got->session_token, c.want->session_token);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.msg);
    }
  }
  // The tool exported the profile asked for, and neither it nor a credential command saw the
  // bridge's AWS settings or secrets; AWS_REGION stays.
  ASSERT_TRUE(profile_creds(Context::background(), h.home.path(), "sso", h.options()));
  EXPECT_EQ(testing::read_file(h.record.string() + ".args"), "configure export-credentials --profile sso --format process\n");
  for (const auto& profile : {"sso", "proc"}) {
    ASSERT_TRUE(profile_creds(Context::background(), h.home.path(), profile, h.options()));
    auto env = testing::read_file(h.record);
    EXPECT_NE(env.find("AWS_REGION=eu-west-1"), std::string::npos) << profile;
    for (auto gone : {"AWS_PROFILE=", "AWS_ACCESS_KEY_ID=", "TOLVO_KEY="}) EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
}

TEST(ProfileCreds, SlowCommandEndsWithTheContext) {
  FakeHome h;
  testing::write_script(h.bin.path() / "slow.sh", "sleep 30\n");
  testing::write_file(h.home.path() / ".aws" / "credentials",
                      "[slow]\ncredential_process = " + (h.bin.path() / "slow.sh").string() + "\n");
  auto ctx = Context::background().with_timeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = profile_creds(ctx, h.home.path(), "slow", h.options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "The AWS profile \"slow\" did not give credentials. Check it with the AWS CLI on this Mac.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Origins, HttpsOrLoopbackOnly) {
  const std::vector<std::pair<std::string, std::string>> good{
      {"", ""}, {"https://bedrock.example.com/", "https://bedrock.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"}};
  for (const auto& [in, out] : good) {
    auto got = origin_setting("TOLVO_BEDROCK_ENDPOINT", in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, out);
  }
  for (auto bad : {"http://example.com", "ftp://127.0.0.1", "https://x/path", "http://127.0.0.1@evil.com",
                   "bedrock.example.com"}) {
    EXPECT_FALSE(origin_setting("TOLVO_BEDROCK_ENDPOINT", bad)) << bad;
  }
  EXPECT_EQ(Client{}.endpoint_of("us-west-2"), "https://bedrock.us-west-2.amazonaws.com");
  EXPECT_EQ(Client{}.monitoring_of("eu-west-1"), "https://monitoring.eu-west-1.amazonaws.com");
}

}  // namespace
}  // namespace tolvo::bedrock
