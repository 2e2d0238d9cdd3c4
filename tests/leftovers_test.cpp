// A bridge that starts on a data folder where an earlier run was killed mid-write removes the
// temporaries that run left, and nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using tolvo::testing::read_file;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0600);
}

TEST(Leftovers, StartRemovesTemporariesAndKeepsTheRealFiles) {
  TempDir data("leftovers-test");
  const fs::path d = data.path();
  const std::string key(64, 'a');
  write_file(d / "local.key", key + "\n");
  const std::string pairing = std::string(64, 'b') + "\n";
  write_file(d / "key", pairing);
  write_file(d / "devices.json", "[]");
  // What kills a few milliseconds into a write leave: half-written temporaries, old and new.
  write_file(d / "key.tmp-0123456789abcdef", "half");
  write_file(d / "key.tmp-fedcba9876543210", "");
  write_file(d / "devices.json.tmp-00000000deadbeef", "[{");
  // Names this program does not make, and a link with a temporary's name.
  write_file(d / "notes.tmp-1234", "mine");
  write_file(d / "key.tmp-0123456789ABCDEF", "upper");
  fs::create_symlink(d / "key", d / "link.tmp-0123456789abcdef");
  // An adapter install cut short leaves its staging folder beside the installed copies.
  fs::create_directories(d / "agents" / ".install-0001" / "node_modules");
  fs::create_directories(d / "agents" / "kept-folder");

  auto b = Bridge::start({.dir = d});
  ASSERT_TRUE(b) << b.error().message();

  for (auto gone : {"key.tmp-0123456789abcdef", "key.tmp-fedcba9876543210", "devices.json.tmp-00000000deadbeef"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / gone))) << gone;
  for (auto kept : {"notes.tmp-1234", "key.tmp-0123456789ABCDEF", "link.tmp-0123456789abcdef"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(d / kept))) << kept;
  EXPECT_FALSE(fs::exists(d / "agents" / ".install-0001"));
  EXPECT_TRUE(fs::exists(d / "agents" / "kept-folder"));
  EXPECT_EQ(read_file(d / "key"), pairing);
  EXPECT_EQ(read_file(d / "devices.json"), "[]");
  EXPECT_EQ((*b)->local_key(), key);
}

}  // namespace
}  // namespace tolvo::test
