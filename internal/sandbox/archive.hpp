#pragma once
// The published base image archive: the embedded manifest, and the parts fetched, resumed,
// checked and joined on disk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::sandbox {

// Sizes above 0, lower-case SHA-256 digests, 1 to 999 parts adding up to the size.
bool valid(const BaseArchive& a);

// The archive for base_ref on arch in the manifest, with its https origin (trailing "/" gone).
std::optional<Published> parse_manifest(std::string_view manifest, std::string_view base_ref, std::string_view arch);

inline constexpr int kFetchTries = 4;
inline constexpr auto kPartWait = std::chrono::minutes(20);

// Fetches one part to dest through dest + ".partial", resuming a partial file with a byte range.
// seen gets the bytes of this part so far (resumed ones included).
::tolvo::Status fetch_part(const Context& ctx, const std::string& url, const std::string& dest, const ArchivePart& part,
                  const std::function<void(int64_t)>& seen);
// Whether the file at path is that part, complete and intact.
bool whole(const std::string& path, const ArchivePart& part);
// Joins part-000... of dir into archive, deleting each part once copied; checks the whole digest.
::tolvo::Status join(const std::string& archive, const std::string& dir, const BaseArchive& a);

// "part-007".
std::string part_name(size_t index);
// origin/file.007
std::string part_url(std::string_view origin, std::string_view file, size_t index);

// Opens path for what flags ask, never through a link at its last element.
Result<int> open_no_follow(const std::string& path, int flags, int mode = 0600);

}  // namespace tolvo::sandbox
