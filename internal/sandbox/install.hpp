#pragma once
// Setting up a container runtime on a Mac: the progress record of the one install job and the
// texts its installers hand to macOS (the Gatekeeper checks and the root scripts).
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::sandbox {

// {"runtime", "step", "progress", "note"}, each left out when empty or zero.
std::string install_json(const Install& in);
// Whether a change from a to b is one a reader sees: the step, the note or the whole percent.
bool install_changed(const Install& a, const Install& b);
// Whether the record's step means a job is running.
bool install_running(const Install& in);

// Where the installers' files come from; the hosts are the build's, tests point them elsewhere.
struct InstallHosts {
  std::string apple_releases = "https://api.github.com/repos/apple/container/releases/latest";
  std::string apple_downloads = "https://github.com/apple/container/releases/download/";
  std::string docker_dmg = "https://desktop.docker.com/mac/main/%s/Docker.dmg";
};
InstallHosts& install_hosts();

// The waits of starting and installing a runtime; tests shorten them.
struct SetupTimes {
  std::chrono::milliseconds docker_open_wait{15'000};
  std::chrono::milliseconds docker_wait{120'000};
  std::chrono::milliseconds docker_poll{2'000};
  std::chrono::milliseconds docker_rest{600'000};
  std::chrono::milliseconds install_wait{900'000};  // for the engine after an install
  std::chrono::milliseconds install_poll{3'000};
  std::chrono::milliseconds load_retry{2'000};
};
SetupTimes& setup_times();

// Runs argv and gives its standard output and error as one text, with its failure; the
// Gatekeeper check of installers goes through it. Replaceable.
using Assess = std::function<Result<std::string>(const Context&, const std::vector<std::string>&)>;
extern Assess assess;
// The Docker health probe: the "docker" program found, and its engine's version answered.
bool docker_answers(const Context& ctx, const Runner& runner);
// Whether assess accepts the file of argv and names team as its origin.
bool signed_by(const Context& ctx, std::string_view team, const std::vector<std::string>& argv);

inline constexpr std::string_view kAppleTeam = "UPBK2H6LZM";
inline constexpr std::string_view kDockerTeam = "9BNSXJN65R";
inline constexpr std::string_view kDockerApp = "/Applications/Docker.app";

struct Installer {
  std::string url;
  int64_t size = 0;
};
// The first signed installer of the release answer whose URL lies under the expected prefix.
Result<Installer> pick_installer(std::string_view body, std::string_view downloads_prefix);

// Whether Gatekeeper's output accepts the file and names team as its origin.
bool accepted_by(std::string_view output, std::string_view team);

// The script as AppleScript that runs it with administrator rights.
std::string as_root(std::string_view script);
std::string shell_quote(std::string_view path);
// The in-script Gatekeeper check of the file at path_expr (a shell word, used unchanged).
std::string gatekeeper(std::string_view path_expr, std::string_view team, bool package);
// The root scripts: copy the checked file into a fresh root-owned folder, check the copy again,
// install only that copy, and remove the folder in every case.
std::string apple_root_script(std::string_view pkg);
std::string docker_root_script(std::string_view staged_app);

}  // namespace tolvo::sandbox
