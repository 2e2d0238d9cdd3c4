#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/codefolder/codefolder.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::codefolder {
namespace {

namespace fs = std::filesystem;
using ::tolvo::testing::write_file;

TEST(FindScore, Bands) {
  struct Case {
    std::string path, q;
    std::optional<int> score;
  };
  const Case cases[] = {
      {"main", "main", 1000},          {"src/main.c", "main", 1000}, {"lib/main.test.js", "main", 1000},
      {"mainframe.c", "main", 900},    {"domain.c", "main", 800},    {"src/main.c", "mc", 504},
      {"src/Main.C", "mc", 504},       {"xabxy/q.c", "abx", 400},    {"ab/c/x", "acx", 106},
      {"src/main.c", "zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_score(c.path, c.q), c.score) << c.path << " " << c.q;
  EXPECT_EQ(find_needle(" Foo\tBAR "), "foobar");
  EXPECT_EQ(run_score(std::string(200, 'a'), std::string(150, 'a')), 299);
}

fs::path dig(fs::path base, int levels) {
  for (int i = 0; i < levels; ++i) base /= "d";
  return base;
}

TEST(Find, WalkSkipsWhatItMust) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "proj";
  for (auto p : {"keep.txt", ".git/x.txt", "node_modules/x.txt", "Pods/x.txt", "DerivedData/x.txt", "target/x.txt",
                 ".ssh/x.txt", "src/y.txt", ".env", "key.pem"}) {
    write_file(dir / p, "x");
  }
  write_file(dig(dir, 12) / "deep.txt", "x");  // 13 elements: found
  write_file(dig(dir, 13) / "deeper.txt", "x");
  fs::create_symlink("keep.txt", dir / "link.txt");
  auto f = Folder::open({}, dir.string());
  ASSERT_TRUE(f);
  Candidates c = f->walk(Context::background());
  EXPECT_FALSE(c.cut);
  std::vector<std::string> want = {".env", "d/d/d/d/d/d/d/d/d/d/d/d/deep.txt", "keep.txt", "key.pem", "src/y.txt"};
  EXPECT_EQ(c.paths, want);
  auto hits = f->best_matches(c.paths, find_needle("env"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(to_json(hits[0]).dump(), R"({"path":".env","kind":"text","guarded":true})");
  EXPECT_TRUE(f->best_matches(c.paths, "pem").empty());

  Context ended = Context::background().child();
  ended.cancel();
  EXPECT_TRUE(f->walk(ended).cut);
}

TEST(Find, GitDecidesInARepository) {
  review::testrepo::Repo repo;
  repo.write(".gitignore", "ignored.txt\n");
  repo.write("ignored.txt", "x");
  repo.write("gone.txt", "x");
  repo.write("app/.env", "KEY=1");
  repo.write("app/main.c", "x");
  fs::create_symlink(".env", repo.dir / "app/settings.txt");
  repo.commit();
  repo.write("new.txt", "x");
  fs::remove(repo.dir / "gone.txt");
  auto f = Folder::open({}, repo.dir.string());
  ASSERT_TRUE(f);
  Candidates c = f->find_files(Context::background(), repo.review());
  std::sort(c.paths.begin(), c.paths.end());
  EXPECT_EQ(c.paths, (std::vector<std::string>{".gitignore", "app/.env", "app/main.c", "app/settings.txt", "gone.txt", "new.txt"}));
  auto hits = f->best_matches(c.paths, "t");
  std::vector<std::string> paths;
  for (const auto& h : hits) {
    paths.push_back(h.path);
    EXPECT_EQ(h.guarded, h.path == "app/settings.txt") << h.path;
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "gone.txt"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "app/settings.txt"), 1);
}

TEST(Find, ManyFilesAreCut) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "many";
  fs::create_directories(dir);
  for (size_t i = 0; i <= kFindFilesCap; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto f = Folder::open({}, dir.string());
  ASSERT_TRUE(f);
  Candidates c = f->walk(Context::background());
  EXPECT_TRUE(c.cut);
  EXPECT_EQ(c.paths.size(), kFindFilesCap);
  EXPECT_EQ(f->best_matches(c.paths, "f1").size(), kFindCap);
}

}  // namespace
}  // namespace tolvo::codefolder
