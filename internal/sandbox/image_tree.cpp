#include "internal/sandbox/image_tree.hpp"

namespace tolvo::sandbox {

std::span<const TreeFile> image_tree() { return {}; }

}  // namespace tolvo::sandbox
