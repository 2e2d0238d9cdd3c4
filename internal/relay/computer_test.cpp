#include "internal/relay/computer.hpp"

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::relay {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("computer.json.damaged-")) out.push_back(e.path());
  return out;
}

TEST(Computer, KeepsAValidIdentity) {
  testing::TempDir dir;
  testing::LogFile log;
  auto first = load_computer(dir.path() / "data", *log.logger());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 64u);
  EXPECT_EQ(first->secret.size(), 64u);
  EXPECT_NE(first->id, first->secret);
  EXPECT_EQ(fs::status(dir.path() / "data" / "computer.json").permissions(), fs::perms(0600));
  auto again = load_computer(dir.path() / "data", *log.logger());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->secret, first->secret);

  // Either letter case reads.
  const std::string upper(64, 'C');
  testing::write_file(dir.path() / "computer.json", "{\"id\":\"" + upper + "\",\"secret\":\"" + upper + "\"}");
  auto kept = load_computer(dir.path(), *log.logger());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, upper);
  EXPECT_TRUE(log.text().empty()) << log.text();
}

// A damaged file is set aside and replaced; an unreadable one is a failure and stays as it is.
TEST(Computer, DamagedOrUnreadable) {
  const std::string secret63(63, 'b');
  struct Case {
    std::string name, file;
  } damaged[] = {
      {"not json", "{\"id\":"},
      {"short secret", "{\"id\":\"" + std::string(64, 'a') + "\",\"secret\":\"" + secret63 + "\"}"},
      {"not hex", "{\"id\":\"" + std::string(64, 'z') + "\",\"secret\":\"" + std::string(64, 'a') + "\"}"},
      {"no secret", "{\"id\":\"" + std::string(64, 'a') + "\"}"},
      {"empty", ""},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::LogFile log;
    testing::write_file(dir.path() / "computer.json", c.file);
    auto got = load_computer(dir.path(), *log.logger());
    ASSERT_TRUE(got);
    auto aside = set_aside(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), c.file);
    EXPECT_EQ(fs::status(aside[0]).permissions(), fs::perms(0600));
    EXPECT_NE(log.text().find("damaged file set aside"), std::string::npos) << log.text();
    // What the file held, secrets included, stays out of the log.
    EXPECT_EQ(log.text().find(secret63), std::string::npos);
    EXPECT_EQ(log.text().find(got->secret), std::string::npos);
    auto reread = load_computer(dir.path(), *log.logger());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->id, got->id);
  }

  testing::TempDir dir;
  testing::LogFile log;
  fs::create_directories(dir.path() / "computer.json");  // there, but no read succeeds
  auto unreadable = load_computer(dir.path(), *log.logger());
  EXPECT_FALSE(unreadable);
  EXPECT_TRUE(fs::is_directory(dir.path() / "computer.json"));
  EXPECT_TRUE(set_aside(dir.path()).empty());
}

TEST(Computer, NewIdentityReplacesTheOld) {
  testing::TempDir dir;
  testing::LogFile log;
  auto old = load_computer(dir.path(), *log.logger());
  ASSERT_TRUE(old);
  auto fresh = new_computer(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, old->id);
  auto now = load_computer(dir.path(), *log.logger());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, fresh->id);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Remote, OnUnlessTurnedOff) {
  testing::TempDir dir;
  EXPECT_TRUE(remote_on(dir.path()));
  for (std::string_view on : {"{}", "{\"on\":null}", "junk", "{\"on\":true}"}) {
    testing::write_file(dir.path() / "remote.json", on);
    EXPECT_TRUE(remote_on(dir.path())) << on;
  }
  testing::write_file(dir.path() / "remote.json", "{\"on\":false}");
  EXPECT_FALSE(remote_on(dir.path()));
  ASSERT_TRUE(set_remote(dir.path() / "made", false));
  EXPECT_FALSE(remote_on(dir.path() / "made"));
  EXPECT_EQ(testing::read_file(dir.path() / "made" / "remote.json"), "{\"on\":false}");
  ASSERT_TRUE(set_remote(dir.path() / "made", true));
  EXPECT_TRUE(remote_on(dir.path() / "made"));
}

}  // namespace
}  // namespace tolvo::relay
