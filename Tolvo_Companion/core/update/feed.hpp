#pragma once
// The parts of the update path that touch files and the network: the dismissed version in
// update.json, the manifest fetched from the download origin, and the package downloaded to a
// file with a byte limit and https-only redirects.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/update/manifest.hpp"
#include "lib/base/context.hpp"

namespace tolvo::companion {

namespace UpdateStore {
// update.json in folder (the companion's own folder, never TOLVO_DIR).
std::filesystem::path file(const std::filesystem::path& folder);
// The stored dismissed version; nullopt for a missing or damaged file.
std::optional<std::string> dismissed(const std::filesystem::path& folder);
// Writes {"dismissed": version} (0600); failures are silent.
void dismiss(const std::filesystem::path& folder, const std::string& version);
}  // namespace UpdateStore

namespace UpdateFeed {
inline const UpdateNotice unreachable{
    "This Mac could not reach the update server. Check the connection, then check again."};
// From an Info.plist dictionary: the manifest's address under its TolvoDownloads origin.
std::optional<std::string> manifest_url(const nlohmann::json& info);
// The C library's version in three parts ("2.36" gives "2.36.0").
std::string system();
std::string padded_version(std::string_view version);
// The certificates feed and download trust: in test-hook builds the file TOLVO_TEST_CA names,
// else (empty) the system's roots.
std::string ca_file();
// The manifest, or the feed's notice. Blocks; run it off the UI thread.
std::variant<UpdateManifest, UpdateNotice> latest(const Context& ctx, const std::optional<std::string>& url);
}  // namespace UpdateFeed

namespace UpdateDownload {
enum class Outcome { done, too_big, failed };
// Streams url into destination, replacing it only after a whole 200 answer of at most size
// bytes; an announced length other than size, or more bytes, is too_big. Blocks.
Outcome fetch(const Context& ctx, const std::string& url, int64_t size, const std::filesystem::path& destination);
// 64 lower-case hex digits of the file's SHA-256, read in 1 MiB pieces; nullopt when unreadable.
std::optional<std::string> sha256_of(const std::filesystem::path& file);
// The file's size, or -1.
int64_t size_of(const std::filesystem::path& file);
}  // namespace UpdateDownload

}  // namespace tolvo::companion
