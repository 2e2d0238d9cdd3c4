#pragma once
// Claude on Amazon Bedrock: the model catalogue of a region, the model aliases, AWS request
// signing, AWS profile credentials and the CloudWatch use of an AWS account.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/client.hpp"

namespace tolvo::bedrock {

using Time = std::chrono::system_clock::time_point;

// The credentials of one call: a key pair (signed requests) or a Bedrock API key (bearer).
struct Creds {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string bearer;
  bool usable() const { return !bearer.empty() || (!access_key_id.empty() && !secret_access_key.empty()); }
};

// The failure of a Bedrock or CloudWatch call, carried as the detail of a tolvo::Error whose
// text is msg.
struct Failure {
  int status = 0;       // the answer's HTTP status; 0 when none was read
  std::string msg;      // one sentence for the user
  bool unreached = false;  // the service's or the network's side failed
};
Error make_error(Failure f);
// The Failure anywhere in err's chain, or nullptr.
const Failure* failure_of(const Error& err);

struct Model {
  std::string id;
  std::string name;
};

// What a model id says about the model.
struct Kind {
  std::string family;
  int major = 0;
  int minor = 0;
  std::string date;
  std::vector<std::string> words;
};

// One model's use over one span; an empty model is the total row.
struct ModelUse {
  std::string model;
  std::string name;
  int64_t input = 0;
  int64_t output = 0;
  int64_t invocations = 0;
};

struct Use {
  std::vector<ModelUse> day;   // the 24 hours before end: total row, then at most 40 models
  std::vector<ModelUse> week;  // the 7 days before end, the same way
  Time end{};                  // the next whole hour in UTC
};

using Fetch = std::function<Result<net::ClientResponse>(const Context&, const net::ClientRequest&)>;

// A plain value; every field is optional and its zero value reaches AWS's public endpoints.
struct Client {
  Fetch http;  // unset: a 20 s call that follows no redirect
  std::function<std::string(const std::string& region)> endpoint;    // Bedrock control plane
  std::function<std::string(const std::string& region)> monitoring;  // CloudWatch
  std::function<Time()> clock;  // unset: the system clock

  // The Claude models the region offers to these credentials, in catalogue order.
  Result<std::vector<Model>> list(const Context& ctx, const std::string& region, const Creds& creds) const;
  // Tokens and calls CloudWatch counted for the AWS account in the region.
  Result<Use> usage(const Context& ctx, const std::string& region, const Creds& creds) const;

  // Sends req through http (or the default), keeping at most max bytes of the body and one
  // more, so an answer past max is known to be too long without reading all of it.
  Result<net::ClientResponse> send(const Context& ctx, net::ClientRequest req, size_t max) const;
  Time now() const;
  std::string endpoint_of(const std::string& region) const;
  std::string monitoring_of(const std::string& region) const;
};

// A client whose Endpoint and Monitoring are one origin for every region when the settings are
// not empty (see origin_setting).
Client client_for(const std::string& bedrock_origin, const std::string& cloudwatch_origin);
// A provider origin setting: empty, an https:// origin, or http:// to a loopback address (so a
// key never goes out in clear). The origin without a trailing slash, or a failure.
Result<std::string> origin_setting(std::string_view name, std::string_view value);

// The first n Unicode code points of s.
std::string cut_chars(std::string_view s, size_t n);

bool valid_region(std::string_view region);
std::string prefix(std::string_view region);
std::string geo_name(std::string_view prefix);
Kind parse(std::string_view id);
std::string name_from_id(std::string_view id);
// A CloudWatch model id's display name.
std::string use_name(std::string_view id);
// The id a CloudWatch series label names ("?" for one CloudWatch did not fill in).
std::string model_of(std::string_view label);

// The alias entries ("NAME=id") for Claude Code's opus, sonnet and haiku aliases and its small
// fast model, from catalogue ids and the account's own model.
std::vector<std::string> aliases(const std::vector<std::string>& ids, std::string_view own);

// Catalogue building from decoded answers (exposed for tests of the order and names).
struct Profile {
  std::string id, arn, name, status, type;
  std::vector<std::string> model_arns;
};
struct Foundation {
  std::string id, name, provider, lifecycle;
  std::vector<std::string> inference, output;
};
std::vector<Model> build(const std::vector<Profile>& profiles, bool listed, const std::vector<Foundation>& models,
                         std::string_view region);

// Signing with AWS Signature Version 4: sets X-Amz-Date, X-Amz-Security-Token (with a session
// token), Host and Authorization on req. Content-Type, when set, is signed.
void sign(net::ClientRequest& req, const Creds& creds, std::string_view region, std::string_view service, Time at);
// The canonical text and signed header list the signature covers (for tests and logs).
struct Canonical {
  std::string text;
  std::string signed_headers;
};
Canonical canonical_request(const net::ClientRequest& req);
std::string escape(std::string_view s);
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);

// The CloudWatch request form for one page.
std::vector<std::pair<std::string, std::string>> watch_form(Time start, Time end, std::string_view token);
std::string form_encode(std::vector<std::pair<std::string, std::string>> fields);

// Profile credentials.
struct ProfileOptions {
  std::vector<std::string> env;      // the bridge's environment, the commands' base
  std::vector<std::string> secrets;  // names of the bridge's own secrets, kept from the commands
  // Finds the AWS command-line tool; unset: "aws" on PATH, else the usual install places.
  std::function<std::optional<std::filesystem::path>()> look_aws;
};
Result<Creds> profile_creds(const Context& ctx, const std::filesystem::path& home, const std::string& profile,
                            const ProfileOptions& opt = {});
// The keys (lower case) and values of one section of an AWS INI file; empty when missing.
std::map<std::string, std::string> section(const std::filesystem::path& file, std::string_view name);
// env without the AWS credential and profile variables (AWS_REGION stays).
std::vector<std::string> without_aws(const std::vector<std::string>& env);

}  // namespace tolvo::bedrock
