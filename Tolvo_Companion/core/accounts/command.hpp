#pragma once
// The sign-in command the bridge hands out, the checks it must pass, and the one shell line it
// becomes. Nothing runs unless every check passes; a failing command is never repaired.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/records.hpp"

namespace tolvo::companion {

struct LoginCommand {
  std::vector<std::string> argv{};
  std::map<std::string, std::string> env{};

  // "argv" must be a list of texts; "env", when present, an object of texts.
  static Result<LoginCommand> read(const nlohmann::json& v);
  // An account with a sign-in folder of its own is signed in only by a command that sets an
  // environment for it.
  bool fits(const CompanionAccount& account) const;
  bool operator==(const LoginCommand&) const = default;
};

namespace ShellCommand {
// One POSIX shell word in single quotes.
std::string quote(std::string_view text);
// Any scalar below U+0020, or U+007F.
bool has_control(std::string_view text);
// ^[A-Za-z_][A-Za-z0-9_]*$
bool is_name(std::string_view text);
// "env NAME='value' ... 'arg' ...", or none when the command may not run.
std::optional<std::string> line(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
}  // namespace ShellCommand

namespace AppleScriptText {
std::string literal(std::string_view text);
std::string terminal(std::string_view running);
}  // namespace AppleScriptText

namespace SignInWords {
inline constexpr std::string_view kNoAnswer = "The bridge did not answer.";
inline constexpr std::string_view kNoCommand = "The bridge gave no sign-in command.";
inline constexpr std::string_view kUnsafe = "The bridge's sign-in command could not be run safely, so nothing ran.";
inline constexpr std::string_view kNoTerminal = "Terminal could not be opened.";
inline constexpr std::string_view kRefusedAutomation =
    "macOS did not let the companion use Terminal. Allow it in System Settings, Privacy & Security, Automation, then "
    "try again.";
inline constexpr std::string_view kNotOpened = "Terminal did not open the sign-in.";
// The runner's words for a terminal that exited with a failure, by what it wrote to standard error.
std::string_view failed_exit(std::string_view standard_error);
}  // namespace SignInWords

}  // namespace tolvo::companion
