#pragma once
// What every update step leans on: the one way a system tool is started, the pure checks
// behind the verdicts, and the package's signature: FILES lists each regular file's SHA-256,
// SIGNATURE is the developer's Ed25519 signature of FILES, and the developer's public key is
// installed as update-signer.pub.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/update/manifest.hpp"

namespace tolvo::companion {

struct CommandResult {
  int code = 1;
  std::string output;
};

// Starts argv[0] (a full path) with HOME, USER, LANG and PATH "/usr/bin:/bin" only; code 1
// with no output when it cannot start or is ended at its time-out.
CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool capture = false,
                  bool errors = false, const std::filesystem::path& directory = {});

namespace UpdateCheck {
inline const UpdateNotice mismatch{
    "The download did not match the release's size and checksum. Nothing was replaced."};
inline const UpdateNotice unsigned_copy{
    "This copy of Tolvo Companion has no Developer ID signature, so it cannot check who signed an update. Download "
    "the latest disk image and drag Tolvo Companion into Applications instead."};
inline const UpdateNotice broken{"The update's signature is not valid. Nothing was replaced."};
inline const UpdateNotice other_signer{
    "The update is not signed by the developer who signed this copy of Tolvo Companion. Nothing was replaced."};

std::optional<UpdateNotice> download(int64_t size, std::string_view sha256, const UpdateManifest& release);
// Exactly 10 bytes, each 0-9 or A-Z.
bool valid_team(const std::optional<std::string>& team);
bool identity(const std::optional<std::string>& bundle, const std::optional<std::string>& version,
              const UpdateManifest& release, std::string_view expected = "com.plennivox.tolvo.companion");
}  // namespace UpdateCheck

namespace UpdateSignature {
inline constexpr std::string_view key_file = "update-signer.pub";
inline constexpr std::string_view listing = "FILES";
inline constexpr std::string_view signature = "SIGNATURE";
// The team of a PEM Ed25519 key: the first 10 characters of the upper-case base32 of the
// SHA-256 of its DER; nullopt for anything else.
std::optional<std::string> team_of(std::string_view pem);
// The running copy's team, from update-signer.pub in its install folder.
std::optional<std::string> running_team(const std::filesystem::path& install_dir);
// nullopt when the copy at folder is whole, signed under its own key, and that key is the
// running copy's (its bytes in running_key) of the expected team; else the verdict's notice.
std::optional<UpdateNotice> verify(const std::filesystem::path& folder, const std::optional<std::string>& team,
                                   std::string_view running_key);
// "sha256  path" lines, sorted, of every regular file under folder except FILES and SIGNATURE.
std::optional<std::string> list_files(const std::filesystem::path& folder);
}  // namespace UpdateSignature

}  // namespace tolvo::companion
