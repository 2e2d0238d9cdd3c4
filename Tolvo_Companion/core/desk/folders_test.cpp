// The direct-thread folders: decoding, words, and the model against the stand-in bridge.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/desk/folders.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

TEST(ThreadFolders, ListDecodesWholeOrNothing) {
  auto good = ThreadFolders::list(R"({"projects":[{"id":"1","path":"/a/b","name":7},{"id":"2","path":"/c","name":"C"}]})");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<ThreadFolder>{{"1", "", "/a/b"}, {"2", "C", "/c"}}));
  for (const char* empty : {R"({"projects":null})", "{}"}) EXPECT_EQ(ThreadFolders::list(empty), std::vector<ThreadFolder>{});
  for (const char* bad : {R"({"projects":[{"id":"1","path":"/a"},{"id":"","path":"/b"}]})",
                          R"({"projects":[{"id":"1"}]})", R"({"projects":{}})", "not json"})
    EXPECT_EQ(ThreadFolders::list(bad), std::nullopt) << bad;
}

TEST(ThreadFolders, TitlesAndHomePaths) {
  EXPECT_EQ(ThreadFolders::title({"1", "", "/home/u/proj"}), "proj");
  EXPECT_EQ(ThreadFolders::title({"1", "Named", "/home/u/proj"}), "Named");
  EXPECT_EQ(ThreadFolders::title({"1", "", "/"}), "/");
  struct Case {
    const char *path, *home, *shown;
  } cases[] = {
      {"/home/u", "/home/u", "~"},         {"/home/u/p", "/home/u/", "~/p"},
      {"/home/uv/p", "/home/u", "/home/uv/p"}, {"/srv/p", "/home/u", "/srv/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(ThreadFolders::tilde(c.path, c.home), c.shown) << c.path;
  EXPECT_EQ(ThreadFolders::removal({"1", "", "/home/u/p"}, "/home/u"),
            "Your iPhone stops offering ~/p for new direct threads. The folder and its files stay, and so do the threads "
            "already in it.");
}

class FoldersModel : public ::testing::Test {
 protected:
  FoldersModel() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    write_file(dir_.path() / "data" / "local.key", "key-1\n");
    folders_.on_change([this] { ++changes_; });
  }
  void run(Task<void> t) {
    scope_.spawn(std::move(t));
    ASSERT_TRUE(ex_.run_until([&] { return !folders_.busy() && requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  TempDir dir_;
  ScopedEnv env_;
  FakeBridge fake_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  Folders folders_{requests_};
  int changes_ = 0;
  Scope scope_{ex_};
};

TEST_F(FoldersModel, NoThreadsNoteAndBadEntryKeepsTheList) {
  fake_.answer("GET /companion/acp/projects", {Canned{503, R"({"message":"This computer runs no ACP agents."})"},
                                               Canned{503, ""},
                                               Canned{200, R"({"projects":[{"id":"1","path":"/p"}]})"},
                                               Canned{200, R"({"projects":[{"id":"1","path":"/p"},{"id":"2"}]})"}});
  run(folders_.refresh());
  EXPECT_TRUE(folders_.loaded());
  EXPECT_EQ(folders_.note(), "This computer runs no ACP agents.");
  run(folders_.refresh());
  EXPECT_EQ(folders_.note(), "This Mac's bridge does not run direct threads.");
  run(folders_.refresh());
  ASSERT_EQ(folders_.list().size(), 1u);
  run(folders_.refresh());
  EXPECT_EQ(folders_.list(), (std::vector<ThreadFolder>{{"1", "", "/p"}}));
}

TEST_F(FoldersModel, RefusedAddShowsTheReasonAndReadsAgain) {
  fake_.answer("GET /companion/acp/projects", Canned{200, R"({"projects":[]})"});
  fake_.answer("POST /companion/acp/projects", {Canned{403, R"({"message":"That folder holds your home folder."})"},
                                                Canned{0, ""}});
  fake_.answer("POST /companion/acp/projects/remove", Canned{404, "{}"});
  run(folders_.add("/"));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/acp/projects")[0].body), json({{"path", "/"}}));
  EXPECT_EQ(folders_.note(), "That folder holds your home folder.");
  EXPECT_EQ(fake_.requests("GET /companion/acp/projects").size(), 1u);
  run(folders_.refresh());  // a later good read keeps the note
  EXPECT_EQ(folders_.note(), "That folder holds your home folder.");
  run(folders_.add("/x"));
  EXPECT_EQ(folders_.note(), "That folder was not added.");
  run(folders_.remove({"9", "", "/x"}));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/acp/projects/remove")[0].body), json({{"id", "9"}}));
  EXPECT_EQ(folders_.note(), "That folder was not removed.");
}

}  // namespace
}  // namespace tolvo::companion
