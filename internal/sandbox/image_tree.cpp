#include "internal/sandbox/image_tree.hpp"

#include <array>

namespace tolvo::sandbox {

// The files' bodies come from tolvo_embed; CMake writes the list of them from image/.
#include "image_tree_files.inc"

std::span<const TreeFile> image_tree() { return image_tree_files(); }

}  // namespace tolvo::sandbox
