#include "internal/codefolder/codefolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/errno.hpp"
#include "lib/testing/testing.hpp"
#include "platform/rooted/rooted.hpp"

namespace tolvo::codefolder {
namespace {

namespace fs = std::filesystem;
using ::tolvo::testing::read_file;
using ::tolvo::testing::TempDir;
using ::tolvo::testing::write_file;

// A home with a project inside, a secret outside the project, and traps in the project.
struct Tree {
  TempDir tmp{"codefolder"};
  fs::path home = tmp.path() / "home", proj = home / "proj", outside = tmp.path() / "outside.txt";
  folders::Places places;
  Tree() {
    write_file(outside, "OUTSIDE");
    write_file(proj / "src/main.c", "int main;");
    write_file(proj / "inside.txt", "INSIDE");
    write_file(proj / ".env", "KEY=1");
    write_file(home / ".ssh/id", "SSH");
    write_file(home / ".aws/config", "AWS");
    write_file(proj / "b", "b");
    write_file(proj / "A", "A");
    write_file(proj / "a", "a");
    fs::create_directories(proj / "z");
    fs::create_symlink("inside.txt", proj / "good-link");
    fs::create_symlink(outside, proj / "out-abs");
    fs::create_symlink("../../outside.txt", proj / "out-rel");
    fs::create_symlink("missing", proj / "broken");
    fs::create_symlink(".", proj / "self");
    fs::create_symlink("../.ssh/id", proj / "to-ssh");
    fs::create_symlink(".env", proj / "notes.txt");
    fs::create_symlink("../.aws", proj / "aws");
    fs::create_symlink("loop2", proj / "loop1");
    fs::create_symlink("loop1", proj / "loop2");
    ::mkfifo((proj / "pipe").c_str(), 0600);
    places.home = fs::canonical(home).string();
  }
  Folder open(const fs::path& dir) {
    auto f = Folder::open(places, dir.string());
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return std::move(*f);
  }
};

int errno_of(const Error& e) {
  const auto* n = e.detail<Errno>();
  return n ? n->code : 0;
}

TEST(Rooted, KernelAndWalkAgree) {
  Tree t;
  int dir = ::open(t.proj.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* rel;
    int flags;
    int err;  // 0: opens
  };
  const Case cases[] = {
      {"inside.txt", O_RDONLY, 0},       {"good-link", O_RDONLY, 0},    {"self/inside.txt", O_RDONLY, 0},
      {"src/../inside.txt", O_RDONLY, 0}, {"", O_RDONLY | O_DIRECTORY, 0}, {"z/..", O_RDONLY | O_DIRECTORY, 0},
      {"../home", O_RDONLY, EXDEV},      {"out-abs", O_RDONLY, EXDEV},  {"out-rel", O_RDONLY, EXDEV},
      {"to-ssh", O_RDONLY, EXDEV},       {"broken", O_RDONLY, ENOENT},  {"loop1", O_RDONLY, ELOOP},
      {"good-link", O_RDONLY | O_NOFOLLOW, ELOOP}, {"/etc/passwd", O_RDONLY, EXDEV},
      {"inside.txt/x", O_RDONLY, ENOTDIR},
  };
  for (const auto& c : cases) {
    for (bool walk : {false, true}) {
      int fd = walk ? platform::rooted::open_beneath_walk(dir, c.rel, c.flags)
                    : platform::rooted::open_beneath(dir, c.rel, c.flags);
      if (c.err == 0) {
        EXPECT_GE(fd, 0) << c.rel << (walk ? " walk" : " kernel") << " " << -fd;
      } else {
        EXPECT_EQ(fd, -c.err) << c.rel << (walk ? " walk" : " kernel");
      }
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(dir);
}

TEST(CodePath, WhatAPhoneMayName) {
  struct Case {
    std::string p;
    bool dir, ok;
  };
  const Case cases[] = {
      {"", true, true},           {"", false, false},         {"src/main.c", false, true},
      {"/etc/passwd", false, false}, {"-x", false, false},     {"./a", false, false},
      {"a/", false, false},       {"a//b", false, false},     {"a/../b", false, false},
      {"a\\b", false, false},     {".git/config", false, false}, {"src/.Git/HEAD", false, false},
      {std::string(4097, 'a'), false, false}, {".ssh", true, false}, {"notes/id_rsa", false, false},
      {"keys/server.pem", false, false}, {"src", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(code_path(c.p, c.dir), c.ok) << c.p << " dir=" << c.dir;
}

TEST(Folder, ListingLeavesOutTrapsAndSorts) {
  Tree t;
  Folder f = t.open(t.proj);
  ASSERT_TRUE(f.list(""));
  auto l = f.list("");  // a second listing of the same open folder starts over
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"src", "z", ".env", "A", "a", "b", "good-link", "inside.txt", "notes.txt"}));
  for (const auto& e : l->entries) {
    if (e.name == "good-link") {
      EXPECT_EQ(to_json(e).dump().find(R"("link":true,"size":6)") != std::string::npos, true) << to_json(e).dump();
    }
    if (e.name == "notes.txt") {
      EXPECT_TRUE(e.guarded);
    }
    if (e.name == "src") {
      EXPECT_FALSE(e.size);
    }
  }
}

TEST(Folder, OpeningTraps) {
  Tree t;
  Folder f = t.open(t.proj);
  auto ok = f.open_file("good-link");
  ASSERT_TRUE(ok);
  char buf[16] = {};
  EXPECT_EQ(::read(ok->file.fd(), buf, sizeof buf), 6);
  for (const char* trap : {"out-abs", "out-rel", "to-ssh", "broken", "loop1", "pipe", "self"}) {
    auto r = f.open_file(trap);
    EXPECT_FALSE(r) << trap;
  }
  write_file(t.proj / "key.pem", "PEM");
  fs::create_symlink("key.pem", t.proj / "harmless");
  EXPECT_TRUE(f.open_file("harmless").error().is(ErrHidden));
  EXPECT_EQ(errno_of(f.open_file("pipe").error()), ENOENT);
  EXPECT_TRUE(f.open_file("src").error().is(ErrNotFile));
  EXPECT_TRUE(f.open_dir("inside.txt").error().is(ErrNotDir));
  EXPECT_TRUE(f.open_dir("aws").error().is(ErrHidden) || !f.open_dir("aws"));
  EXPECT_TRUE(f.guarded_at("notes.txt"));
  EXPECT_FALSE(f.guarded_at("inside.txt"));
}

TEST(Folder, HomeHidesTheAgentsFolders) {
  Tree t;
  for (auto d : {".claude/x", ".codex/x", ".moxel/x", ".config/gh/x", ".config/gcloud/x", "Library/Keychains/x"}) {
    write_file(t.home / d, "x");
    write_file(t.proj / d, "x");
  }
  Folder home = t.open(t.home);
  Folder proj = t.open(t.proj);
  for (auto d : {".claude", ".codex", ".moxel", ".config/gh", ".config/gcloud", "Library/Keychains"}) {
    EXPECT_TRUE(home.hidden(d, true)) << d;
    EXPECT_TRUE(home.hidden(std::string(d) + "/x", false)) << d;
    // In a project only the general rules hide them.
    std::string x = std::string(d) + "/x";
    EXPECT_EQ(proj.hidden(x, false), folders::git_internal(x) || folders::hidden_path(x)) << d;
  }
}

TEST(Folder, ASwappedLinkNeverYieldsOutsideBytes) {
  Tree t;
  Folder f = t.open(t.proj);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  fs::path link = t.proj / "swap", tmp = t.proj / "swap.new";
  fs::create_symlink("inside.txt", link);
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(tmp, ec);
      fs::create_symlink(i % 2 ? t.outside : fs::path("inside.txt"), tmp, ec);
      fs::rename(tmp, link, ec);
      ++swaps;
    }
  });
  // Under load the swapper may start late: read until it has swapped a good many times.
  int inside = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (i < 3000 || swaps < 500) && std::chrono::steady_clock::now() < until; ++i) {
    auto r = f.open_file("swap");
    if (!r) continue;
    char buf[16] = {};
    ssize_t n = ::read(r->file.fd(), buf, sizeof buf);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "INSIDE");
    ++inside;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
  EXPECT_GE(swaps, 500);
}

TEST(Folder, SaveKeepsModeAndRefusesChangedFiles) {
  Tree t;
  write_file(t.proj / "run.sh", "old", fs::perms(0755));
  ::chmod((t.proj / "suid").c_str(), 0);
  write_file(t.proj / "suid", "s");
  ::chmod((t.proj / "suid").c_str(), 04755);
  Folder f = t.open(t.proj);
  mode_t old = ::umask(077);
  auto save = [&](const char* rel, std::string_view data) {
    auto o = f.open_file(rel);
    EXPECT_TRUE(o);
    return f.replace(rel, o->info, data);
  };
  EXPECT_TRUE(save("run.sh", "new"));
  EXPECT_TRUE(save("suid", "t"));
  EXPECT_TRUE(save("src/main.c", "int main() {}"));
  ::umask(old);
  struct stat s {};
  ::stat((t.proj / "run.sh").c_str(), &s);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(t.proj / "run.sh"), "new");
  ::stat((t.proj / "suid").c_str(), &s);
  EXPECT_EQ(s.st_mode & 07777, 0755u);  // the set-user-id bit is not carried over
  EXPECT_EQ(read_file(t.proj / "src/main.c"), "int main() {}");

  // Changed on the Mac after it was read: refused, nothing left behind.
  auto o = f.open_file("inside.txt");
  ASSERT_TRUE(o);
  write_file(t.proj / "inside.txt", "CHANGED BY HAND");
  auto st = f.replace("inside.txt", o->info, "mine");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrChanged));
  EXPECT_EQ(read_file(t.proj / "inside.txt"), "CHANGED BY HAND");
  for (const auto& e : fs::directory_iterator(t.proj)) EXPECT_FALSE(save_temporary(e.path().filename().string()));

  // A folder reached through a link into a hidden place.
  write_file(t.proj / "plain", "p");
  auto p = f.open_file("plain");
  EXPECT_FALSE(f.replace("aws/config", p->info, "x"));
  EXPECT_EQ(read_file(t.home / ".aws/config"), "AWS");
}

TEST(Folder, AnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  Tree t;
  write_file(t.proj / "theirs", "theirs");
  ASSERT_EQ(::chown((t.proj / "theirs").c_str(), 65534, 65534), 0);
  ::chmod((t.proj / "theirs").c_str(), 0640);
  Folder f = t.open(t.proj);
  auto o = f.open_file("theirs");
  ASSERT_TRUE(o);
  ASSERT_TRUE(f.replace("theirs", o->info, "ours"));
  struct stat s {};
  ::stat((t.proj / "theirs").c_str(), &s);
  // A new file of the bridge's user with the old rights.
  EXPECT_EQ(s.st_uid, ::geteuid());
  EXPECT_EQ(s.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace tolvo::codefolder
