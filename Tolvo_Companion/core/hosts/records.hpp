#pragma once
// The computers card's plain records: an added computer as the bridge lists it, what a
// connection test found, one computer's Docker and sandbox-desktop state, the Docker words and
// the add-computer form with the body it sends. Decoding is strict: a required member that is
// missing, or any member of another JSON type, makes the whole record unreadable.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::companion {

struct CompanionHost {
  std::string target{};
  std::string name{};
  std::string computer_id{};
  std::optional<std::string> arch{};
  std::optional<std::string> os{};
  std::optional<std::string> address{};
  std::optional<std::int64_t> port{};
  std::optional<std::string> user{};
  std::optional<std::string> service{};
  std::optional<std::string> docker{};
  std::optional<bool> terminal_only{};
  std::optional<std::string> version{};
  std::optional<bool> older{};

  static Result<CompanionHost> read(const nlohmann::json& v);
  const std::string& id() const { return target; }
  // "user@address:port · System arch", " · Terminal only" at the end for such a computer.
  std::string line() const;
  bool for_terminal() const { return terminal_only.value_or(false); }
  // The bridge-version line, given this Mac's own version.
  std::optional<std::string> bridge_line(std::string_view mine) const;
  bool operator==(const CompanionHost&) const = default;
};

struct ComputerFound {
  std::string os{};
  std::string arch{};
  std::string fingerprint{};
  std::vector<std::string> agents{};
  std::optional<bool> node{};
  bool companion = false;
  std::optional<bool> confirm{};
  std::optional<std::string> docker{};
  std::optional<bool> sudo_free{};

  static Result<ComputerFound> read(const nlohmann::json& v);
  bool operator==(const ComputerFound&) const = default;
};

struct HostSandbox {
  std::optional<std::string> runtime{};
  std::optional<std::string> image{};
  std::optional<double> progress{};
  std::optional<std::int64_t> download{};
  std::optional<std::string> note{};
  std::optional<std::map<std::string, bool>> agents{};

  static Result<HostSandbox> read(const nlohmann::json& v);
  bool operator==(const HostSandbox&) const = default;
};

namespace HostDocker {
inline constexpr std::string_view why =
    "Sandbox desktops on Linux run under Docker: each is a container with its own desktop and browser. Pros: light, "
    "starts in seconds, uses the computer's own kernel. Cons: containers share that kernel, so they are less walled "
    "off than the small virtual machines Apple's container tool gives a Mac, and whoever can use Docker there has "
    "root-like power on that computer. Installing uses the computer's own package manager, and asks for sudo's "
    "password only if sudo needs one; it is used once and not kept.";
inline constexpr std::string_view start_help =
    "Sandboxes need Docker's engine running there. This starts it with the computer's service manager, sets it to "
    "start with the computer, and lets this user use Docker. It asks for sudo's password only if sudo needs one; it "
    "is used once and not kept.";
std::string line(const std::optional<std::string>& state, const std::optional<std::string>& os);
}  // namespace HostDocker

struct ComputerForm {
  enum class SignIn { auto_, key, password };
  static constexpr SignIn kSignIns[] = {SignIn::auto_, SignIn::key, SignIn::password};
  static std::string_view raw(SignIn s);
  static std::string_view label(SignIn s);
  static std::optional<SignIn> sign_in_from(std::string_view raw);

  std::string name{};
  std::string address{};
  std::string port = "22";
  std::string user{};  // the login name of this computer's user, set by the sheet
  SignIn sign_in = SignIn::auto_;
  std::string key = "~/.ssh/id_ed25519";
  std::string secret{};
  std::string fingerprint{};
  bool terminal_only = false;

  // The body of a test and of an add.
  nlohmann::json body() const;
  // The system's display name for an os word.
  static std::string system_name(const std::optional<std::string>& os);
  bool operator==(const ComputerForm&) const = default;
};

// The texts joined with sep between them.
std::string joined_with(const std::vector<std::string>& texts, std::string_view sep);

namespace HostBridge {
inline constexpr std::string_view path = "/companion/hosts/update";
inline constexpr std::string_view button = "Update bridge";
inline constexpr std::string_view warning =
    "Your iPhone loses that computer for a moment while its bridge starts again, and a direct thread working there "
    "stops.";
std::string progress(std::string_view name);
std::string help(std::string_view mine);
std::string question(std::string_view name);
std::optional<std::string> line(const std::optional<std::string>& version, bool older, std::string_view mine,
                                bool terminal_only);
}  // namespace HostBridge

}  // namespace tolvo::companion
