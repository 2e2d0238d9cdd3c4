#pragma once
// The rules for the npm packages that agents start through npx: which commands are npx-based,
// which names and versions pass, how copies are named and ordered, and how one is read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::acp {

// One copy of one package version.
struct BinCopy {
  std::string package;
  std::string version;
  std::string script;  // full path in memory; relative to the copy folder in its marker
  std::string root;    // the npm prefix folder whose node_modules holds the package; never stored
};

struct NpxCommand {
  std::string package;
  std::vector<std::string> args;  // what follows the package
};

// The package and arguments of "npx [-y|--yes]... <package> args...", or nullopt when the
// command runs anything else (a version suffix or another npx option included).
std::optional<NpxCommand> npx_package(const std::vector<std::string>& command);

bool valid_package(std::string_view name);
bool valid_version(std::string_view version);

// "@scope/name" at 1.2.3 lives in "scope+name@1.2.3".
std::string copy_name(std::string_view package, std::string_view version);

struct VersionParts {
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release text, empty for a release
};
VersionParts split_version(std::string_view version);
// -1, 0 or 1 as a is lower than, equal to or higher than b; build data never counts.
int compare_versions(std::string_view a, std::string_view b);

// Not empty, not absolute, and not leading out of its folder once "." and ".." are resolved.
bool local_path(std::string_view p);

// Reads package from the npm prefix root: its package.json and the start script it names.
Result<BinCopy> read_copy(const std::filesystem::path& root, const std::string& package);
// The start script's path relative to the package folder, from package.json's "bin".
Result<std::string> bin_of(std::string_view package, const nlohmann::json& bin);

}  // namespace tolvo::acp
