#include "internal/fdpath/fdpath.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using tolvo::testing::TempDir;

namespace {
// The temporary folder itself may lie behind a link; compare with its real place.
std::string real(const fs::path& p) { return fs::canonical(p).string(); }
}  // namespace

TEST(FdPath, OpenDirRefusesWhatIsNoFolder) {
  TempDir d;
  tolvo::testing::write_file(d.path() / "file", "x");
  ASSERT_EQ(::mkfifo((d.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    int err;
    std::string text;
  } cases[] = {
      {"file", ENOTDIR, "not a directory"},
      // Would wait for a writer if the open were not refused first.
      {"pipe", ENOTDIR, "not a directory"},
      {"missing", ENOENT, "no such file or directory"},
      {std::string("sub\0x", 5), EINVAL, "invalid argument"},
  };
  for (auto& c : cases) {
    std::string p = (d.path() / c.name).string();
    auto f = fdpath::open_dir(p);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), "open " + p + ": " + c.text);
    auto* pe = f.error().detail<fdpath::PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->op, "open");
    EXPECT_EQ(pe->path, p);
    EXPECT_EQ(pe->err, c.err) << c.name;
  }
}

TEST(FdPath, PathFollowsTheFolderThroughLinksAndMoves) {
  TempDir d;
  fs::create_directory(d.path() / "real");
  fs::create_directory_symlink(d.path() / "real", d.path() / "link");
  auto f = fdpath::open_dir((d.path() / "link").string());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->name(), (d.path() / "link").string());
  int flags = ::fcntl(f->fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_EQ(fdpath::path(*f), real(d.path() / "real"));

  fs::rename(d.path() / "real", d.path() / "moved");
  EXPECT_EQ(fdpath::path(*f), real(d.path() / "moved"));

  // A folder removed while open has no place any more.
  fs::remove(d.path() / "link");
  fs::remove(d.path() / "moved");
  EXPECT_EQ(fdpath::path(*f), std::nullopt);
}

TEST(FdPath, PathOfNoPlaceIsAbsent) {
  TempDir d;
  auto f = fdpath::open_dir(d.path().string());
  ASSERT_TRUE(f);
  int fd = f->fd();
  f->close();
  EXPECT_EQ(fdpath::path(fd), std::nullopt);
  EXPECT_EQ(fdpath::path(*f), std::nullopt);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(fdpath::path(p[0]), std::nullopt);
  ::close(p[0]);
  ::close(p[1]);
}
