#include "internal/sandbox/image_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

// The compiled-in tree is the source folder, byte for byte, in byte order, with the modes a
// build context needs: the programs run, the rest is read.
TEST(ImageTree, IsTheSourceFolderInOrderWithModes) {
  struct Want {
    std::string path;
    int mode;
  };
  const std::vector<Want> want = {
      {"Dockerfile", 0644},         {"base/Dockerfile", 0644},         {"base/tolvo-fetch", 0755},
      {"desktop-tools.json", 0644},
      {"tolvo-browser", 0755},      {"tolvo-desk", 0755},              {"tolvo-desktop-mcp", 0755},
      {"tolvo-rdp", 0755},          {"tolvo-rdp-connect", 0755},       {"tolvo-start", 0755},
      {"xfce/chrome-policy.json", 0644}, {"xfce/wallpaper.py", 0644},  {"xfce/xfce4-desktop.xml", 0644},
      {"xfce/xfce4-panel.xml", 0644},    {"xfce/xfwm4.xml", 0644},     {"xfce/xsettings.xml", 0644},
  };
  const auto tree = image_tree();
  ASSERT_EQ(tree.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(tree[i].path, want[i].path);
    EXPECT_EQ(tree[i].mode, want[i].mode);
    const auto body = testing::read_file(testing::source_dir() / "internal/sandbox/image" / want[i].path);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(tree[i].body, body);
    if (want[i].mode == 0755) {
      EXPECT_TRUE(tree[i].body.starts_with("#!/")) << "a program needs its interpreter line";
    }
  }
}

}  // namespace
}  // namespace tolvo::sandbox
