#pragma once
// The sandbox image's build tree, compiled into the bridge so that a box can be built on a
// computer with no copy of the sources.
#include <span>
#include <string_view>

namespace tolvo::sandbox {

struct TreeFile {
  std::string_view path;  // relative to the tree's root, "/"-separated
  std::string_view body;
  int mode = 0644;
};

// Every file of the tree, in path order.
std::span<const TreeFile> image_tree();

}  // namespace tolvo::sandbox
