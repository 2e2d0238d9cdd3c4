#pragma once
// From a release to a verified copy staged in a private work folder, and which install folder
// it replaces. Every notice here leaves the installed copy as it was and the work folder gone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Tolvo_Companion/core/update/manifest.hpp"
#include "lib/base/context.hpp"

namespace tolvo::companion {

struct InstallTarget {
  std::filesystem::path folder;
  // System-wide installs are the package manager's: never true here.
  bool needs_admin = false;
  bool operator==(const InstallTarget&) const = default;
};

namespace UpdateInstaller {
inline constexpr std::string_view bundle_id = "com.plennivox.tolvo.companion";
inline constexpr std::string_view package_name = "Tolvo-Companion.tar.gz";
inline constexpr std::string_view work_prefix = "tolvo-companion-update-";
inline const UpdateNotice not_newer{"The download was not a newer Tolvo Companion. Nothing was replaced."};
inline const UpdateNotice not_downloaded{"The update was not downloaded. Nothing was replaced."};
inline const UpdateNotice not_opened{"The update's disk image could not be opened. Nothing was replaced."};
inline const UpdateNotice not_installed{"The update was not installed."};

struct Prepared {
  std::filesystem::path staged;  // work/staged: the verified copy
  std::filesystem::path work;
  std::string listing_sha256;    // of the verified FILES, checked again before the swap
};

// The Info.plist in folder names the companion.
bool is_companion(const std::filesystem::path& folder);
// The running folder when its parent is writable; else the user's own install
// (~/.local/lib/tolvo-companion) when it is the companion's and its parent writable; else none.
std::optional<InstallTarget> target(const std::filesystem::path& running, const std::filesystem::path& home);
// The rule behind target, with its tests passed in.
std::optional<InstallTarget> choose_target(const std::filesystem::path& running, const std::filesystem::path& own,
                                           const std::function<bool(const std::filesystem::path&)>& writable,
                                           const std::function<bool(const std::filesystem::path&)>& companion);
// The folder for work folders: $XDG_RUNTIME_DIR, else $TMPDIR, else the system's.
std::filesystem::path work_parent();
// Downloads, checks size and digest, unpacks and verifies. Blocks.
std::variant<Prepared, UpdateNotice> prepare(const Context& ctx, const UpdateManifest& release, std::string_view current,
                                             const std::optional<std::string>& team,
                                             const std::filesystem::path& running);
// Unpacks a gzip tar into into (made here): regular files and folders only, no absolute or
// ".." names, no links or devices, set-id bits dropped, at most most bytes unpacked. False on
// any refusal; what was written stays inside into.
bool unpack(const std::filesystem::path& archive, const std::filesystem::path& into, uint64_t most);
// The staged copy and a release: verified, of the companion, of that version, its
// executable in place. Removes work on a notice.
std::variant<Prepared, UpdateNotice> stage(const std::filesystem::path& archive, const std::filesystem::path& work,
                                           const UpdateManifest& release, const std::optional<std::string>& team,
                                           const std::filesystem::path& running);
}  // namespace UpdateInstaller

}  // namespace tolvo::companion
