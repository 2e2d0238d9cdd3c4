#pragma once
// The update manifest and what to do with it: dotted versions, the strict reading of
// "companion/latest.json" and the plan for one check. Pure functions of their arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvo::companion {

// The failure value of every update step: one whole sentence for the user.
struct UpdateNotice {
  std::string text;
  bool operator==(const UpdateNotice&) const = default;
};

namespace CompanionVersion {
// Dotted decimal pieces, each fitting a signed 64-bit integer; nullopt for anything else.
std::optional<std::vector<int64_t>> parse(std::string_view text);
// The candidate is strictly higher than the reference; false when either does not read.
bool is_newer(std::string_view candidate, std::string_view reference);
}  // namespace CompanionVersion

struct UpdateManifest {
  std::string version;
  std::string build;
  std::string url;  // absolute https address of the package
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  // Named as in the document; on Linux the oldest C library version the release runs on.
  std::string minimum_mac_os;
  std::string notes;
  std::string published;
  bool operator==(const UpdateManifest&) const = default;

  static constexpr std::string_view path = "companion/latest.json";
  static constexpr int64_t largest = int64_t(1) << 30;
  static constexpr size_t largest_manifest = 65536;
  // The package is a gzip tar of the install folder.
  static constexpr std::string_view extension = ".tar.gz";
  static inline const UpdateNotice unreadable{
      "The update server's description of the latest version could not be read. Check again later."};

  // "<base without trailing />/companion/latest.json" when that is an https URL with a host.
  static std::optional<std::string> address(std::string_view base);
  static std::variant<UpdateManifest, UpdateNotice> parse(std::string_view document);
  static bool is_digest(std::string_view text);
};

struct UpdatePlan {
  enum class Kind { prompt, quiet, unsupported, current };
  Kind kind = Kind::current;
  std::string version;
  std::string minimum;
  bool operator==(const UpdatePlan&) const = default;

  static UpdatePlan decide(std::string_view current, const UpdateManifest& latest, std::string_view system,
                           const std::optional<std::string>& dismissed, bool manual);
  // Trimmed, one leading "v" or "V" dropped; nullopt for none or blank.
  static std::optional<std::string> dismissed_version(const std::optional<std::string>& stored);
};

}  // namespace tolvo::companion
