#pragma once
// Agent accounts: the providers, the account record of "accounts.json", the request to add one,
// the label rule and the package's failures.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/secrets/secrets.hpp"
#include "lib/base/error.hpp"

namespace tolvo::accounts {

// The system the bridge was built for, as the tools name it ("darwin" on macOS).
#if defined(__APPLE__)
inline constexpr std::string_view kBuildOs = "darwin";
#else
inline constexpr std::string_view kBuildOs = "linux";
#endif

inline const std::vector<std::string> kProviders = {"claude", "codex", "grok", "cursor", "gemini"};
// Every variable through which a tool could pick up credentials, a provider switch or a setting.
extern const std::vector<std::string> kAuthVars;
// The four tools' home variables (Cursor has none).
inline const std::vector<std::string> kHomeVars = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GROK_HOME",
                                                   "GEMINI_CLI_HOME"};
// Folders under the user's home where the tools' programs are also looked for.
inline const std::vector<std::string> kCliDirs = {".local/bin", ".npm-global/bin", ".grok/bin"};
inline constexpr size_t kLabelMax = 40;

bool is_provider(std::string_view p);
// Display name of a provider; any other text unchanged.
std::string title(std::string_view provider);
std::string home_var(std::string_view provider);
std::string key_var(std::string_view provider);
// Variables that, set on the bridge itself, sign the tool in outside any account.
const std::vector<std::string>& own_vars(std::string_view provider);
// Variables that move where the tool keeps its login.
const std::vector<std::string>& own_elsewhere(std::string_view provider);
// The note shown in place of a plan meter for an API-key account.
std::string api_key_vendor(std::string_view provider);

struct Bedrock {
  std::string region{};
  std::string model{};  // empty: none named
  std::string auth{};   // "apikey", "keys" or "profile"
  std::string profile{};
  bool operator==(const Bedrock&) const = default;
};

struct Account {
  std::string id{};
  std::string provider{};
  std::string label{};
  std::string kind{};  // "login", "apikey", "bedrock" or "token"
  std::string home{};  // empty: the tool's own default home
  bool made = false;
  std::string created{};
  std::optional<Bedrock> bedrock{};
  bool pending = false;

  // The tool's own default sign-in on this computer.
  bool is_default() const { return kind == "login" && home.empty(); }
  // Has a secret in the API-key store under its id.
  bool keyed() const;
  bool operator==(const Account&) const = default;
};

struct New {
  std::string provider{};
  std::string label{};
  std::string kind{};
  std::string home{};
  bool fresh = false;
  std::optional<Bedrock> bedrock{};
  bool pending = false;
  bool number_label = false;
};

bool valid_id(std::string_view id);
// The trimmed label and whether it is valid; empty when refused for a control or format character.
std::pair<std::string, bool> clean_label(std::string_view label);

nlohmann::ordered_json to_json(const Bedrock& b);
nlohmann::ordered_json to_json(const Account& a);
// False when the value does not have the record's shape.
bool from_json(const nlohmann::ordered_json& j, Bedrock& out);
bool from_json(const nlohmann::ordered_json& j, Account& out);

// Refused input: the text is a whole sentence for the person.
struct Invalid {
  std::string msg{};
};
Error invalid(std::string msg);
inline std::unexpected<Error> fail_invalid(std::string msg) { return fail(invalid(std::move(msg))); }
// The refusal carried by err, or nullptr when err is another failure.
inline const Invalid* as_invalid(const Error& err) { return err.detail<Invalid>(); }

inline const Error ErrNotFound = Error::sentinel("accounts: no such account");
// The key files' lock shares this identity: one busy failure for every accounts file.
inline const Error ErrBusy = secrets::ErrBusy;
inline const Error ErrReplacesLogin = Error::sentinel("accounts: that replaces the sign-in here");
// The secret stores' own failures (copies share a sentinel's identity).
inline const Error ErrNoKey = secrets::ErrNoKey;
inline const Error ErrKeyTooLong = secrets::ErrKeyTooLong;
inline const Error ErrNotPlain = Error::sentinel("accounts: not a plain file of a size to read");
inline const Error ErrNoTool = Error::sentinel("accounts: no agent by that name signs in");

}  // namespace tolvo::accounts
