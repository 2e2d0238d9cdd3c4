#pragma once
// The Bedrock side of the accounts API: an account's AWS credentials for one call, its region's
// model list (kept in the server's models book, one read at a time per account), the alias
// environment of a thread's start, and the companion's model list and settings routes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accounts/meters.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/models.hpp"
#include "internal/bedrock/bedrock.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/refusal.hpp"
#include "lib/base/time.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Accounts;  // accounts/accounts.hpp

class Starts;  // starts/starts.hpp: the models book

class BedrockRoutes {
 public:
  static constexpr std::string_view kName = "bedrock";
  struct Deps {
    std::shared_ptr<Accounts> accounts;      // guards, secrets, rows and probes
    std::shared_ptr<accounts::Store> store;  // empty: this computer keeps no accounts
    bedrock::Client client;                  // AWS's public endpoints unless set
    // The bridge's environment and its own secrets' names: the AWS profile commands get the
    // first without the second.
    std::vector<std::string> environ;
    std::vector<std::string> bridge_secrets;
    std::function<timefmt::Time()> clock;  // unset: the system clock
    std::shared_ptr<log::Logger> log;
    // The server's models book (the start group's), which keeps the region catalogues beside
    // the agents' own lists; unset or empty: every list is read anew.
    Required<std::function<std::shared_ptr<Starts>()>, "book"> book;
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit BedrockRoutes(Deps deps);

  std::pair<bedrock::Creds, std::optional<Refusal>> bedrock_creds(const Context& ctx, const accounts::Account& a) const;
  // The region's models, from the cache unless fresh.
  std::pair<std::vector<acp::Model>, std::optional<Refusal>> bedrock_models(const Context& ctx,
                                                                            const accounts::Account& a, bool fresh);
  // env with the alias variables added that it does not set already.
  std::vector<std::string> bedrock_aliases(const Context& ctx, const accounts::Account& a,
                                           std::vector<std::string> env);
  // The phones' models answer for a thread's Bedrock account.
  Result<Reply> bedrock_models_get(const net::Request& r, const accounts::Account& a, bool fresh);
  void forget_models(const std::string& id);
  // The plan-meter reading of a Bedrock sign-in: the tokens CloudWatch counted in its region.
  accounts::Reading usage_reading(const Context& ctx, const accounts::Signin& s);

  void companion_bedrock_models(net::ResponseWriter& w, net::Request& r);
  void companion_bedrock_settings(net::ResponseWriter& w, net::Request& r);

 private:
  void companion_account_models(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                const std::string& region);
  bedrock::ProfileOptions profile_options() const;
  timefmt::Time now() const;
  log::Logger& logger() const;

  const Deps deps_;
};

// The failure of a Bedrock call as its answer.
Refusal bedrock_fail(const Error& err);
// The credentials of an auth kind and its stored secret.
bedrock::Creds bedrock_creds_from(std::string_view auth, std::string_view secret);

}  // namespace tolvo::httpapi
