#pragma once
// Remote desktops as the bridge lists them, the answer of a test of one not yet added, and the
// add sheet's form with the body the test and the add send. Plain values compared field by
// field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::companion {

// One desktop the bridge keeps; read strictly (its optional keys may be missing or null, but
// never of another type).
struct CompanionRemote {
  std::string id{};
  std::string name{};
  std::string protocol{};  // "vnc" or "rdp"
  std::string host{};
  std::int64_t port = 0;
  std::optional<std::string> user{};
  std::optional<bool> secret{};  // the keychain holds its password
  std::optional<std::string> fingerprint{};

  // "VNC · 192.168.1.20", "RDP · admin at 10.0.0.8:3390": the port only when not the default.
  std::string line() const;
  static Result<CompanionRemote> read(const nlohmann::json& v);
  // The "remotes" list of GET /companion/remotes; one odd element fails all of it.
  static Result<std::vector<CompanionRemote>> read_list(const nlohmann::json& v);
  bool operator==(const CompanionRemote&) const = default;
};

// The answer of a test; only "ok" is required.
struct RemoteFound {
  bool ok = false;
  std::optional<std::string> error{};
  std::optional<std::string> message{};
  std::optional<std::string> name{};
  std::optional<std::int64_t> w{};
  std::optional<std::int64_t> h{};
  std::optional<std::string> security{};
  std::optional<std::string> fingerprint{};  // the RDP certificate's SHA-256, hex pairs joined by colons
  std::optional<bool> confirm{};             // the fingerprint waits to be trusted

  static Result<RemoteFound> read(const nlohmann::json& v);
  bool operator==(const RemoteFound&) const = default;
};

// What the owner types into the add sheet. The password lives only here, in memory.
struct RemoteForm {
  std::string name{};
  std::string proto = "vnc";
  std::string host{};
  std::string port{};  // as typed; empty means the protocol's default
  std::string user{};
  std::string domain{};
  std::string password{};
  std::string fingerprint{};  // the trusted RDP certificate, set by the sheet after a test

  // 3389 for exactly "rdp", else 5900.
  static std::int64_t default_port(std::string_view proto);
  // The body of a test and an add. The port is always a number: a text that is not a plain
  // decimal integer gives the default, and the bridge judges the range. VNC never sends user,
  // domain or fingerprint; a password goes unchanged, never trimmed.
  nlohmann::json body() const;
  bool operator==(const RemoteForm&) const = default;
};

}  // namespace tolvo::companion
