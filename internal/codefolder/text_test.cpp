#include <fcntl.h>
#include <sys/stat.h>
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

TEST(CutRune, OnlyACharacterCutShort) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abc", "abc"},        {"a\xC3", "a"},           {"a\xC3\xA9", "a\xC3\xA9"}, {"a\xE2\x82", "a"},
      {"a\xF0\x9F\x98", "a"}, {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"a\xE0\x80", "a\xE0\x80"},  // no valid start of a character: left as it is
      {"a\xED\xA0", "a\xED\xA0"},  // a surrogate
      {"a\xFF", "a\xFF"},          {"\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_rune(c.in), c.want) << c.in;
}

TEST(StatusWord, Codes) {
  const std::pair<const char*, const char*> cases[] = {
      {"??", "added"}, {"UU", "modified"}, {"AA", "modified"}, {"DD", "modified"}, {"R ", "renamed"},
      {"A ", "added"}, {" C", "added"},    {" D", "deleted"},  {"M ", "modified"}, {" M", "modified"},
  };
  for (auto [code, word] : cases) EXPECT_EQ(status_word(code), word) << code;
}

TEST(Savable, WhatThePhoneMaySaveOver) {
  struct stat s {};
  s.st_mode = S_IFREG | 0644;
  s.st_uid = ::geteuid();
  EXPECT_TRUE(savable(s));
  struct Case {
    mode_t mode;
    uid_t uid;
  };
  const Case refused[] = {
      {S_IFREG | 0444, ::geteuid()}, {S_IFREG | 04755, ::geteuid()}, {S_IFREG | 02755, ::geteuid()},
      {S_IFLNK | 0777, ::geteuid()}, {S_IFIFO | 0644, ::geteuid()},  {S_IFREG | 0644, ::geteuid() + 1},
  };
  for (const auto& c : refused) {
    s.st_mode = c.mode;
    s.st_uid = c.uid;
    EXPECT_FALSE(savable(s)) << std::oct << c.mode;
  }
}

TEST(ReadCodeText, LimitsAndGrowth) {
  testing::TempDir tmp;
  write_file(tmp.path() / "f", std::string(300000, 'x'));
  int fd = ::open((tmp.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  auto big = read_code_text(fd, 300000, 1000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data.size(), kTextHead);
  EXPECT_FALSE(big->all);
  ::lseek(fd, 0, SEEK_SET);
  auto grew = read_code_text(fd, 10, 290000);  // inspected at 10 bytes, now 300000
  EXPECT_EQ(grew->data.size(), kTextHead);
  EXPECT_FALSE(grew->all);
  ::lseek(fd, 0, SEEK_SET);
  auto whole = read_code_text(fd, 300000, 300000);
  EXPECT_TRUE(whole->all);
  EXPECT_EQ(whole->data.size(), 300000u);
  ::close(fd);
}

TEST(Marks, FromGitIntoAListing) {
  review::testrepo::Repo repo;
  repo.write("sub/deep/a.txt", "a");
  repo.write("sub/b.txt", "b");
  repo.write("top.txt", "t");
  repo.write("gone.txt", "g");
  repo.commit();
  repo.write("sub/deep/a.txt", "changed");
  repo.write("sub/new.txt", "n");
  repo.write("clean/c.txt", "c");
  repo.git({"add", "clean/c.txt"});
  repo.git({"commit", "-q", "-m", "clean"});
  fs::remove(repo.dir / "gone.txt");
  auto f = Folder::open({}, repo.dir.string());
  ASSERT_TRUE(f);
  Marks m = code_changes(Context::background(), repo.review(), repo.dir.string(), "");
  EXPECT_TRUE(m.repo);
  EXPECT_EQ(m.words, (std::map<std::string, std::string>{
                         {"gone.txt", "deleted"}, {"sub/deep/a.txt", "modified"}, {"sub/new.txt", "added"}}));
  auto top = f->list("");
  ASSERT_TRUE(top);
  mark_changes(top->entries, m, top->real);
  for (const auto& e : top->entries) {
    EXPECT_EQ(e.changed, e.name == "sub") << e.name;
    EXPECT_EQ(e.status, "") << e.name;
  }
  auto sub = f->list("sub");
  ASSERT_TRUE(sub);
  mark_changes(sub->entries, m, sub->real);
  for (const auto& e : sub->entries) {
    EXPECT_EQ(e.changed, e.name == "deep") << e.name;
    EXPECT_EQ(e.status, e.name == "new.txt" ? "added" : "") << e.name;
  }

  testing::TempDir plain;
  EXPECT_FALSE(code_changes(Context::background(), repo.review(), plain.path().string(), "").repo);
}

TEST(Version, OfTheBytesAndNotPastTheLimit) {
  testing::TempDir tmp;
  write_file(tmp.path() / "a.txt", "hello");
  write_file(tmp.path() / "big.txt", std::string(kVersionMost + 1, 'x'));
  auto f = Folder::open({}, tmp.path().string());
  ASSERT_TRUE(f);
  auto v = f->version("a.txt");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(v->info.st_size, 5);
  EXPECT_TRUE(f->version("big.txt").error().is(ErrTooLarge));
}

}  // namespace
}  // namespace tolvo::codefolder
