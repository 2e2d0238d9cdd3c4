#include "internal/confdir/confdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;

namespace {

using tolvo::testing::read_file;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

mode_t mode_of(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Clean, Lexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"a//b/../c/", "a/c"}, {"/../a", "/a"}, {"../../a/..", "../.."},
      {"./a/./b", "a/b"}, {"/", "/"},          {"a/..", "."},   {"/a/b/c/../../d", "/a/d"},
  };
  for (auto& c : cases) EXPECT_EQ(confdir::clean(c.in), c.want) << c.in;
}

TEST(Rel, InsideOutsideAndMixed) {
  EXPECT_EQ(*confdir::rel("/h/tolvo", "/h/tolvo"), ".");
  EXPECT_EQ(*confdir::rel("/h/tolvo", "/h/tolvo/x/y"), "x/y");
  EXPECT_EQ(*confdir::rel("/h/tolvo", "/h/other"), "../other");
  EXPECT_EQ(*confdir::rel("/h/tolvo", "/h"), "..");
  EXPECT_FALSE(confdir::rel("/h/tolvo", "rel/x").has_value());
}

TEST(Getenv, OlderNames) {
  ScopedEnv env;
  env.set("TOLVO_ADDR", "");
  env.set("PELK_MOBILE_ADDR", ":9000");
  EXPECT_EQ(confdir::getenv("TOLVO_ADDR"), ":9000");
  env.set("TOLVO_ADDR", ":7000");
  EXPECT_EQ(confdir::getenv("TOLVO_ADDR"), ":7000");
  env.set("PELK_SCREEN_HELPER", "/x/helper");
  env.unset("TOLVO_SCREEN_HELPER");
  EXPECT_EQ(confdir::getenv("TOLVO_SCREEN_HELPER"), "/x/helper");
  // Names outside the table have no older name.
  env.unset("TOLVO_DEBUG");
  env.set("PELK_MOBILE_DEBUG", "1");
  EXPECT_EQ(confdir::getenv("TOLVO_DEBUG"), "");
  EXPECT_EQ(confdir::getenv("TOLVO_NOT_A_SETTING_AT_ALL"), "");
}

TEST(Dir, Resolution) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("TOLVO_DIR", "");
  env.set("PELK_MOBILE_DIR", "/srv//old/");
  EXPECT_EQ(*confdir::dir(), "/srv/old");
  env.set("TOLVO_DIR", "a//b/../c/");
  EXPECT_EQ(*confdir::dir(), "a/c");
  env.unset("TOLVO_DIR");
  env.unset("PELK_MOBILE_DIR");
  EXPECT_EQ(*confdir::dir(), "/home/u/.config/tolvo");
  EXPECT_EQ(*confdir::legacy_default(), "/home/u/.config/pelk-mobile");
  EXPECT_TRUE(confdir::is_default("/home/u/.config/tolvo/"));
  EXPECT_FALSE(confdir::is_default(""));
  EXPECT_FALSE(confdir::is_default("/home/u/.config/tolvo/x"));

  env.set("HOME", "");
  EXPECT_FALSE(confdir::dir().has_value());
  EXPECT_FALSE(confdir::default_dir().has_value());
  EXPECT_FALSE(confdir::legacy_move().has_value());
  EXPECT_FALSE(confdir::is_default("/home/u/.config/tolvo"));
}

TEST(Mark, CleanedPathAndLegacyCounterpart) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  std::string m = confdir::mark("/home/u/.config/tolvo");
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(m.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(confdir::mark("/home/u/.config/tolvo/"), m);
  EXPECT_EQ(confdir::mark(""), confdir::mark("."));

  auto def = confdir::marks("/home/u/.config/tolvo");
  ASSERT_EQ(def.size(), 2u);
  EXPECT_EQ(def[0], m);
  EXPECT_EQ(def[1], confdir::mark("/home/u/.config/pelk-mobile"));

  auto inside = confdir::marks("/home/u/.config/tolvo/sub/x");
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[1], confdir::mark("/home/u/.config/pelk-mobile/sub/x"));

  EXPECT_EQ(confdir::marks("/srv/else").size(), 1u);
  EXPECT_EQ(confdir::marks("relative/dir").size(), 1u);
  EXPECT_EQ(confdir::marks("/home/u/.config/tolvo-x").size(), 1u);
}

class MoveTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string from() const { return tmp.path() / "old/pelk-mobile"; }
  std::string to() const { return tmp.path() / "new/tolvo"; }
};

TEST_F(MoveTest, NothingToMove) {
  auto out = confdir::Move{from(), to()}.run();
  EXPECT_FALSE(out.moved);
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(fs::exists(to()));
  EXPECT_FALSE((confdir::Move{"", to()}.run().moved));
  EXPECT_FALSE((confdir::Move{from(), from() + "/"}.run().moved));
}

TEST_F(MoveTest, BothThere) {
  fs::create_directories(from());
  fs::create_directories(to());
  auto out = confdir::Move{from(), to()}.run();
  EXPECT_FALSE(out.moved);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->is(confdir::ErrBothThere));
  EXPECT_TRUE(fs::is_directory(from()));
  EXPECT_FALSE(fs::is_symlink(from()));
}

TEST_F(MoveTest, MovesLinksAndRewrites) {
  const std::string f = from(), t = to();
  write_file(f + "/threads.json", "{\"log\":\"" + f + "/acp/1.jsonl\",\"dir\":\"" + f + "\",\"twin\":\"" + f + "-x\"}",
             fs::perms(0640));
  write_file(f + "/acp/1.jsonl", "{\"cwd\":\"" + f + "/work\"}\n", fs::perms(0600));
  write_file(f + "/acp/meta.json", "\"" + f + "\"", fs::perms(0600));
  write_file(f + "/acp/deep/x.json", "\"" + f + "\"", fs::perms(0600));
  write_file(f + "/other/y.json", "\"" + f + "\"", fs::perms(0600));
  write_file(f + "/notes.txt", "\"" + f + "\"", fs::perms(0600));
  write_file(tmp.path() / "elsewhere.json", "\"" + f + "\"", fs::perms(0600));
  fs::create_directory_symlink(tmp.path(), f + "/linked.json");
  // A link to a file that holds the old path, and a folder with a matching name.
  fs::create_symlink(tmp.path() / "elsewhere.json", f + "/alias.json");
  fs::create_directories(f + "/folder.json");

  auto out = confdir::Move{f, t}.run();
  EXPECT_TRUE(out.moved);
  EXPECT_FALSE(out.err) << out.err->message();
  ASSERT_TRUE(fs::is_symlink(f));
  EXPECT_EQ(fs::read_symlink(f).string(), t);

  EXPECT_EQ(read_file(t + "/threads.json"),
            "{\"log\":\"" + t + "/acp/1.jsonl\",\"dir\":\"" + t + "\",\"twin\":\"" + f + "-x\"}");
  EXPECT_EQ(mode_of(t + "/threads.json"), 0640u);
  EXPECT_EQ(read_file(t + "/acp/1.jsonl"), "{\"cwd\":\"" + t + "/work\"}\n");
  EXPECT_EQ(read_file(t + "/acp/meta.json"), "\"" + t + "\"");
  // Outside the three patterns nothing changes.
  EXPECT_EQ(read_file(t + "/acp/deep/x.json"), "\"" + f + "\"");
  EXPECT_EQ(read_file(t + "/other/y.json"), "\"" + f + "\"");
  EXPECT_EQ(read_file(t + "/notes.txt"), "\"" + f + "\"");
  EXPECT_EQ(read_file(tmp.path() / "elsewhere.json"), "\"" + f + "\"");
  EXPECT_TRUE(fs::is_symlink(t + "/linked.json"));
  EXPECT_TRUE(fs::is_symlink(t + "/alias.json"));
  EXPECT_TRUE(fs::is_directory(t + "/folder.json"));

  EXPECT_EQ(read_file(t + "/.moved-from"), f + "\n");
  EXPECT_EQ(mode_of(t + "/.moved-from"), 0600u);
  for (auto& e : fs::directory_iterator(t))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // A second run finds the link and the marker: nothing to do.
  write_file(t + "/late.json", "\"" + f + "\"", fs::perms(0600));
  auto again = confdir::Move{f, t}.run();
  EXPECT_FALSE(again.moved);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(read_file(t + "/late.json"), "\"" + f + "\"");
}

TEST_F(MoveTest, RepeatsRewriteUntilMarked) {
  const std::string f = from(), t = to();
  write_file(t + "/a.json", "\"" + f + "/x\"", fs::perms(0600));
  fs::create_directories(fs::path(f).parent_path());
  fs::create_directory_symlink(t, f);

  // A file whose temporary name would be too long cannot be rewritten (even by root):
  // the others are, no marker is left, and the next run tries again.
  const std::string longname = t + "/" + std::string(240, 'b') + ".json";
  write_file(longname, "\"" + f + "\"", fs::perms(0600));
  auto first = confdir::Move{f, t}.run();
  EXPECT_FALSE(first.moved);
  ASSERT_TRUE(first.err);
  EXPECT_NE(first.err->message().find("bbbb.json"), std::string::npos) << first.err->message();
  EXPECT_FALSE(fs::exists(t + "/.moved-from"));
  EXPECT_EQ(read_file(t + "/a.json"), "\"" + t + "/x\"");
  EXPECT_EQ(read_file(longname), "\"" + f + "\"");
  fs::remove(longname);

  auto out = confdir::Move{f, t}.run();
  EXPECT_FALSE(out.moved);
  EXPECT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(read_file(t + "/a.json"), "\"" + t + "/x\"");
  EXPECT_EQ(read_file(t + "/.moved-from"), f + "\n");
}

TEST(LocalKey, MadeKeptAndReplaced) {
  TempDir tmp;
  const std::string dir = tmp.path() / "missing/data";
  auto none = confdir::read_local_key(dir);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(files::ErrNotExist));
  EXPECT_FALSE(fs::exists(dir));

  auto k = confdir::local_key(dir);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(dir), 0700u);
  const std::string file = dir + "/local.key";
  EXPECT_EQ(read_file(file), *k + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  // A valid stored key is used as it is: the file is not written again.
  struct stat before{}, after{};
  ::stat(file.c_str(), &before);
  EXPECT_EQ(*confdir::local_key(dir), *k);
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*confdir::read_local_key(dir), *k);

  // Blanks around a valid key are dropped; upper case is kept; a wide mode is narrowed.
  std::string upper(64, 'A');
  write_file(file, "  " + upper + "\r\n", fs::perms(0644));
  EXPECT_EQ(*confdir::read_local_key(dir), upper);
  EXPECT_EQ(*confdir::local_key(dir), upper);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(LocalKey, InvalidIsRefusedThenReplaced) {
  TempDir tmp;
  const std::string file = tmp.path() / "local.key";
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    write_file(file, bad + "\n", fs::perms(0600));
    auto r = confdir::read_local_key(tmp.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "confdir: the local key is not one");
    EXPECT_EQ(read_file(file), bad + "\n");
    auto k = confdir::local_key(tmp.path());
    ASSERT_TRUE(k);
    EXPECT_NE(*k, bad);
    EXPECT_EQ(read_file(file), *k + "\n");
  }
}
