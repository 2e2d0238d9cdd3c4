#include "internal/downloads/downloads.hpp"

#include <gtest/gtest.h>

using namespace tolvo;

TEST(Downloads, Addresses) {
  const std::string o(downloads::origin());
  ASSERT_TRUE(o.starts_with("https://"));
  ASSERT_TRUE(o.ends_with("/"));
  EXPECT_EQ(downloads::url({"install/mac.sh"}), o + "install/mac.sh");
  EXPECT_EQ(downloads::url({"/a", "b"}), o + "a/b");
  EXPECT_EQ(downloads::url({"//a//b/"}), o + "a//b/");
  EXPECT_EQ(downloads::url(), o);
  EXPECT_EQ(downloads::url({"install/latest.json"}), o + "install/latest.json");
  EXPECT_EQ(downloads::install_command(), "curl -fsSL " + o + "install/mac.sh | sh");
  EXPECT_EQ(downloads::uninstall_command(), "curl -fsSL " + o + "install/mac.sh | sh -s -- --uninstall");
}
