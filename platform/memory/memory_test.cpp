#include "platform/memory/memory.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::acp {
namespace {

// The kernel's own figure, read independently: MemTotal counts a little less than every page.
TEST(Memory, AgreesWithTheKernel) {
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (f >> key) {
    if (key == "MemTotal:") {
      f >> kb;
      break;
    }
  }
  ASSERT_GT(kb, 0u);
  uint64_t total = memory_total();
  EXPECT_GE(total, kb * 1024);
  EXPECT_LT(total, kb * 1024 * 11 / 10);
}

}  // namespace
}  // namespace tolvo::acp
