#pragma once
// An agent's own sign-in on another computer, as this Mac's bridge reports it: the tools that
// can sign in there, the state of one run, the step the sheet shows and the sign-in's words.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::companion {

struct HostSignInTool {
  std::string tool{};
  bool installed = false;
  bool headless = false;
  bool signed_in = false;
  std::string lands{};
  std::string note{};
  // Fails only without a text "tool".
  static Result<HostSignInTool> read(const nlohmann::json& v);
  const std::string& id() const { return tool; }
  bool can_start() const { return installed && headless && (lands == "own" || lands == "account"); }
  bool operator==(const HostSignInTool&) const = default;
};

struct HostSignInState {
  std::string state{};
  std::optional<std::string> url{};  // only an https page, by HostSignIn::page
  std::string code{};
  bool paste = false;
  std::string lands{};
  std::string label{};
  std::string message{};
  // Lenient throughout; texts trimmed.
  static HostSignInState read(const nlohmann::json& v);
  bool is_waiting() const { return (state == "show-link" || state == "waiting-for-code") && url.has_value(); }
  bool is_over() const {
    return state == "done" || state == "failed" || state == "canceled" || state == "none" || state.empty();
  }
  bool operator==(const HostSignInState&) const = default;
};

struct HostSignInStep {
  enum Kind { waiting, failed, starting, verifying, done };
  Kind kind = starting;
  HostSignInState state{};  // for waiting
  std::string text{};       // for failed
  static HostSignInStep of(const HostSignInState& s);
  static HostSignInStep fail_with(std::string text) { return {failed, {}, std::move(text)}; }
  bool operator==(const HostSignInStep&) const = default;
};

namespace HostSignIn {
inline constexpr std::chrono::nanoseconds poll{std::uint64_t(2'000'000'000)};
inline constexpr double wait = 630;

// The address when the text is an https page with a host and no user part; else none.
std::optional<std::string> page(std::string_view text);
// The host part of a page's address.
std::string page_host(std::string_view url);
std::string title(std::string_view tool);
std::string heading(std::string_view computer);
std::string intro(std::string_view computer);
std::string line(const HostSignInTool& tool, const std::optional<HostSignInState>& running);
std::string steps(const HostSignInState& s);
std::string result(const HostSignInState& s, std::string_view tool, std::string_view computer);
std::string verifying(std::string_view tool);
std::optional<std::string> clean_code(std::string_view text);
nlohmann::json body(std::string_view target, std::string_view tool, const std::optional<std::string>& code);
}  // namespace HostSignIn

}  // namespace tolvo::companion
