#pragma once
// The sandbox images' names: both references end in a tag made from the content of their own
// embedded files, so a bridge knows which images it needs without asking the runtime.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sandbox/image_tree.hpp"

namespace tolvo::sandbox {

inline constexpr std::string_view kLayerRepo = "tolvo-sandbox";
inline constexpr std::string_view kBaseRepo = "tolvo-sandbox-base";
inline constexpr std::string_view kLayerPrefix = "tolvo-sandbox:";
inline constexpr std::string_view kBasePrefix = "tolvo-sandbox-base:";
inline constexpr std::string_view kLegacyLayerPrefix = "pelk-sandbox:";
inline constexpr std::string_view kLegacyBasePrefix = "pelk-sandbox-base:";
// Repositories of images made under the program's older name, in listing order.
inline constexpr std::string_view kLegacyRepos[] = {"pelk-sandbox", "pelk-sandbox-base"};
// How a runtime may list a local image: under the default public registry's library.
inline constexpr std::string_view kRegistryPrefix = "docker.io/library/";

// Every file of the tree, sorted in ascending byte order of its path.
std::vector<std::string> image_files(std::span<const TreeFile> fsys);
// Those under "base/" (the prefix kept), and all the others.
std::vector<std::string> base_files(std::span<const TreeFile> fsys);
std::vector<std::string> layer_files(std::span<const TreeFile> fsys);

// The first 12 hex digits of the SHA-256 over the seed and a zero byte (when the seed is not
// empty), then each name, a zero byte and the file's content. A missing file counts as empty.
std::string files_hash(std::span<const TreeFile> fsys, std::string_view seed, const std::vector<std::string>& names);

std::string base_tag_of(std::span<const TreeFile> fsys);
// Seeded with the whole base reference, so a change of the base changes the layer's tag too.
std::string image_tag_of(std::span<const TreeFile> fsys);
// The two references of the embedded tree.
std::string base_tag();
std::string image_tag();

// ref without the registry's library prefix.
std::string_view strip_registry(std::string_view ref);

// The step count of a build output line ("Step 3/12", "[2/9]", "[stage-1 4/6]"): the step
// and the total, or nullopt when the line has none that counts (total 0, step 0 or past it).
std::optional<std::pair<int64_t, int64_t>> build_step(std::string_view line);

}  // namespace tolvo::sandbox
