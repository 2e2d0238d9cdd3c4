#pragma once
// The bridge's sandbox answers as the companion reads them: this computer's sandboxes, the
// container runtimes it could use and a runtime install under way. Read strictly: one odd row
// or field fails the whole answer, and the model then keeps what it showed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::companion {

// One sandbox of one agent session; the session is its identity.
struct CompanionSandbox {
  std::string session{};
  std::string state{};  // "running", "preparing", "starting", "stopped", "failed" or another word
  bool keep = false;    // saved: stopping it keeps its disk
  std::optional<std::vector<std::string>> watching{};
  std::optional<std::string> reason{};

  const std::string& id() const { return session; }
  static Result<CompanionSandbox> read(const nlohmann::json& v);
  bool operator==(const CompanionSandbox&) const = default;
};

// One container runtime this computer could use: "container" (Apple's container tool) or
// "docker".
struct RuntimeChoice {
  std::string id{};
  bool supported = false;
  std::optional<std::string> why{};
  bool installed = false;
  bool running = false;
  bool recommended = false;
  bool chosen = false;
  std::optional<std::int64_t> size{};

  static Result<RuntimeChoice> read(const nlohmann::json& v);
  bool operator==(const RuntimeChoice&) const = default;
};

// The one runtime install the bridge runs at a time; "done" and "failed" end it.
struct RuntimeInstall {
  std::optional<std::string> runtime{};
  std::optional<std::string> step{};
  std::optional<double> progress{};
  std::optional<std::string> note{};

  static Result<RuntimeInstall> read(const nlohmann::json& v);
  bool operator==(const RuntimeInstall&) const = default;
};

// The whole answer of GET /companion/sandbox; every key optional ("want" is not read).
struct SandboxesReply {
  std::optional<std::vector<CompanionSandbox>> sandboxes{};
  std::optional<std::string> runtime{};
  std::optional<std::string> service{};
  std::optional<std::string> docker{};
  std::optional<std::string> image{};
  std::optional<double> progress{};
  std::optional<std::int64_t> download{};
  std::optional<std::string> note{};
  std::optional<std::map<std::string, bool>> agents{};
  std::optional<std::vector<RuntimeChoice>> choices{};
  std::optional<RuntimeInstall> install{};

  static Result<SandboxesReply> read(const nlohmann::json& v);
  bool operator==(const SandboxesReply&) const = default;
};

// The answer of POST /companion/sandbox/agents: per agent, whether it has the desktop tool now.
struct SandboxAgentsAnswer {
  std::optional<std::map<std::string, bool>> agents{};

  static Result<SandboxAgentsAnswer> read(const nlohmann::json& v);
  bool operator==(const SandboxAgentsAnswer&) const = default;
};

}  // namespace tolvo::companion
