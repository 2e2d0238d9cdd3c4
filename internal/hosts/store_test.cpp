#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;

Installer in(const fs::path& dir, const std::shared_ptr<log::Logger>& log = nullptr) {
  return Installer(Config{.dir = dir.string(), .log = log});
}

std::vector<std::string> targets(const Installer& i) {
  std::vector<std::string> out;
  for (auto& h : i.list()) out.push_back(h.target);
  return out;
}

TEST(Store, FirstSaveMakesAPrivateFolderAndFile) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "data";
  auto i = in(dir);
  EXPECT_TRUE(i.list().empty());
  ASSERT_TRUE(i.remember(Host{.target = "a", .name = "A", .added = "2026-03-01T09:30:00Z"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "hosts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty optional keys stay out; the always-written ones are there even when empty.
  EXPECT_EQ(testing::read_file(dir / "hosts.json"),
            R"({"hosts":[{"target":"a","name":"A","computerId":"","e2e":"","arch":"","added":"2026-03-01T09:30:00Z"}]})");
}

TEST(Store, RecordsReadBackWhole) {
  testing::TempDir tmp;
  auto i = in(tmp.path());
  Host full{.target = "me@10.0.0.5:2222", .address = "10.0.0.5", .port = 2222, .user = "me", .identity = "/k",
            .os = "linux", .service = "systemd", .host_key = "SHA256:x", .enrolled = true, .docker = "ready",
            .terminal_only = true, .name = "box", .computer_id = std::string(64, 'a'), .e2e = "e",
            .arch = "amd64", .added = "t", .version = "0.21.0"};
  ASSERT_TRUE(i.remember(full));
  EXPECT_EQ(i.list(), std::vector<Host>{full});
  EXPECT_EQ(i.find("me@10.0.0.5:2222"), full);
  EXPECT_FALSE(i.find("me@10.0.0.5"));
}

TEST(Store, RememberReplacesByTargetAndByComputer) {
  struct Case {
    const char* name;
    Host saved;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same target moves to the end", Host{.target = "a", .name = "again"}, {"b", "c", "a"}},
      {"same computer under another target", Host{.target = "d", .computer_id = "id-b"}, {"a", "c", "d"}},
      {"no computer id removes nothing by it", Host{.target = "d"}, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    auto i = in(tmp.path());
    ASSERT_TRUE(i.remember(Host{.target = "a", .computer_id = "id-a"}));
    ASSERT_TRUE(i.remember(Host{.target = "b", .computer_id = "id-b"}));
    ASSERT_TRUE(i.remember(Host{.target = "c"}));
    ASSERT_TRUE(i.remember(c.saved));
    EXPECT_EQ(targets(i), c.want) << c.name;
  }
}

TEST(Store, NoteAndForget) {
  testing::TempDir tmp;
  auto i = in(tmp.path());
  // A target no record has still writes the (empty) list.
  i.note("nobody", [](Host& h) { h.docker = "ready"; });
  EXPECT_EQ(testing::read_file(tmp.path() / "hosts.json"), R"({"hosts":[]})");
  ASSERT_TRUE(i.remember(Host{.target = "a"}));
  ASSERT_TRUE(i.remember(Host{.target = "b"}));
  i.note("b", [](Host& h) { h.version = "0.22.0"; });
  EXPECT_EQ(i.find("b")->version, "0.22.0");
  EXPECT_EQ(i.find("a")->version, "");
  ASSERT_TRUE(i.forget("a"));
  EXPECT_EQ(targets(i), std::vector<std::string>{"b"});
}

TEST(Store, LooseReading) {
  // Unknown keys are ignored, a field of the wrong type reads empty, the record stays.
  auto got = decode(R"({"hosts":[{"target":"a","port":"22","enrolled":"yes","name":7,"extra":1}]})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Host{.target = "a"});
}

TEST(Store, ADamagedFileIsSetAsideBeforeTheNextWrite) {
  testing::TempDir tmp;
  testing::LogFile log;
  auto i = in(tmp.path(), log.logger());
  const std::string damaged = R"({"hosts":[{"target":"a"},)";
  testing::write_file(tmp.path() / "hosts.json", damaged, fs::perms(0600));
  EXPECT_TRUE(i.list().empty());
  ASSERT_TRUE(i.remember(Host{.target = "b"}));
  EXPECT_EQ(targets(i), std::vector<std::string>{"b"});
  int copies = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("hosts.json.damaged-")) {
      ++copies;
      EXPECT_EQ(testing::read_file(e.path()), damaged);
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_NE(log.text().find("hosts"), std::string::npos);
}

TEST(Store, AFoundAnswerAlwaysCarriesAgentsAsAList) {
  EXPECT_EQ(found_json(Found{.fingerprint = "SHA256:x", .confirm = true}),
            R"({"os":"","arch":"","fingerprint":"SHA256:x","agents":[],"node":false,"companion":false,)"
            R"("confirm":true,"docker":"","sudoFree":false})");
}

}  // namespace
}  // namespace tolvo::hosts
