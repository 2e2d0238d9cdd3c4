#pragma once
// The accounts the bridge keeps, the logins it found on this computer and the answers of the
// accounts routes, as plain values compared field by field.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/usage.hpp"
#include "lib/base/error.hpp"

namespace tolvo::companion {

// The five agent tools, in catalogue order.
struct AccountProvider {
  enum Case { claude, codex, grok, cursor, gemini };
  Case value = claude;

  static const std::array<AccountProvider, 5>& all_cases();
  // The provider of an exact id, none for any other text.
  static std::optional<AccountProvider> from(std::string_view id);

  std::string_view id() const;
  std::string_view name() const;
  std::string mark() const;  // the provider's image: "mark-" and the id
  std::string_view symbol() const;
  std::string_view default_home() const;
  // A new login can be started from the companion (not for Cursor).
  bool takes_new_login() const;

  // Display names and symbols for any provider text, also one the companion does not know.
  static std::string name(std::string_view provider);
  static std::string_view symbol(std::string_view provider);
  // The image of an account: Bedrock's for every Bedrock account, else the provider's; none
  // for a provider the companion does not know.
  static std::optional<std::string> mark(std::string_view provider, std::string_view kind);

  bool operator==(const AccountProvider&) const = default;
};

struct CompanionBedrock {
  std::string region{};
  std::string model{};  // empty: the agent's default model
  std::string auth{};   // "apikey", "keys" or "profile"
  std::string profile{};

  static CompanionBedrock read(const nlohmann::json& v);
  bool operator==(const CompanionBedrock&) const = default;
};

struct CompanionAccount {
  std::string id{};
  std::string provider{};
  std::string label{};
  std::string kind{};    // "login", "apikey", "token" or "bedrock"
  std::string status{};  // the bridge's status word
  std::string until{};   // end of a usage limit, RFC 3339
  bool is_default = false;
  std::string home{};
  std::optional<bool> made{};
  bool portable = false;
  std::optional<CompanionBedrock> bedrock{};
  std::optional<AccountHeadline> usage{};
  std::int64_t threads = 0;

  static Result<CompanionAccount> read(const nlohmann::json& v);

  bool is_login() const;
  bool is_token() const { return kind == "token"; }
  bool is_bedrock() const { return kind == "bedrock"; }
  // AWS credentials the bridge keeps, so the card can replace them.
  bool bedrock_keyed() const;

  bool operator==(const CompanionAccount&) const = default;
};

struct FoundLogin {
  std::string provider{};
  std::string home{};
  bool is_default = false;
  bool signed_in = false;

  static Result<FoundLogin> read(const nlohmann::json& v);
  std::string id() const;
  // What the add form sends as "home" to adopt this login.
  std::string adopt_home() const;

  bool operator==(const FoundLogin&) const = default;
};

// The answer of GET /companion/accounts and of a fallback-order save.
struct AccountsList {
  std::vector<CompanionAccount> accounts{};
  std::vector<std::string> chain{};
  bool auto_switch = false;
  std::vector<FoundLogin> found{};
  std::vector<std::string> aws_profiles{};

  static Result<AccountsList> read(const nlohmann::json& v);
  bool operator==(const AccountsList&) const = default;
};

// The answer of POST /companion/accounts: wrapped under "account", or the bare account.
struct CreatedAccount {
  CompanionAccount account{};

  static Result<CreatedAccount> read(const nlohmann::json& v);
};

namespace PortableToken {

inline constexpr std::string_view kReady = "Ready to copy";
inline constexpr std::string_view kMake = "Make a token for other computers";
inline constexpr std::string_view kWaiting = "Finish in the browser, then come back here.";
inline constexpr std::string_view kHelp =
    "Opens the browser for one click, signed in to this account. The token lets your iPhone copy this account to "
    "another computer without signing this Mac out.";

// Only a Claude login offers a portable token.
bool applies(const CompanionAccount& account);

// The answer of POST and GET /companion/accounts/{aid}/portable; read strictly.
struct Answer {
  std::string state{};  // "waiting", "ready", "failed" or "none"
  std::optional<std::string> message{};

  static Result<Answer> read(const nlohmann::json& v);
  bool is_ready() const { return state == "ready"; }
  bool is_waiting() const { return state == "waiting"; }
  // The failure to show for the state "failed"; none for every other state.
  std::optional<std::string> failed() const;
  bool operator==(const Answer&) const = default;
};

}  // namespace PortableToken

}  // namespace tolvo::companion
