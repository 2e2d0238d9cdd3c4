#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <chrono>
#include <thread>
#include <tuple>

#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::files {
namespace {

using namespace std::chrono_literals;

class Files : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  tolvo::testing::TempDir tmp_{"files_test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Files, WriteAtomicModesAndFolders) {
  mode_t old = umask(022);
  fs::path p = dir_ / "a" / "b" / "store.json";
  ASSERT_TRUE(write_atomic(p, "one"));
  EXPECT_EQ(*read(p), "one");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  // Replacing keeps no temporary behind and applies the asked mode despite the umask.
  umask(077);
  ASSERT_TRUE(write_atomic(p, "two", fs::perms(0644)));
  EXPECT_EQ(*read(p), "two");
  EXPECT_EQ(mode_of(p), 0644u);
  ASSERT_TRUE(write_atomic_fixed_tmp(p, "three"));
  EXPECT_EQ(*read(p), "three");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(names(dir_ / "a" / "b"), std::vector<std::string>{"store.json"});
  umask(old);
}

TEST_F(Files, WriteNewNeverReplacesAndSetAsideKeepsTheOld) {
  fs::path p = dir_ / "d" / "account.json";
  ASSERT_TRUE(write_new(p, "first"));
  EXPECT_EQ(mode_of(p), 0600u);
  auto second = write_new(p, "second");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrExist));
  EXPECT_EQ(*read(p), "first");
  EXPECT_EQ(names(dir_ / "d"), std::vector<std::string>{"account.json"});

  tolvo::testing::LogFile log;
  auto aside = set_aside_damaged(p, *log.logger(), "relay");
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->filename().string().starts_with("account.json.damaged-")) << *aside;
  EXPECT_EQ(*read(*aside), "first");
  EXPECT_EQ(mode_of(*aside), 0600u);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_NE(log.text().find("msg=relay result=\"damaged file set aside\" file=" + p.string() + " kept=" + aside->string()),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(set_aside_damaged(p, *log.logger(), "relay").error().is(ErrNotExist));
}

// Copies made within one tick of the clock, or in the compact stamp, never replace each other.
TEST_F(Files, SetAsideNeverReplacesAnEarlierCopy) {
  tolvo::testing::LogFile log;
  fs::path p = dir_ / "e2e.json";
  std::set<fs::path> copies;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(write_atomic(p, std::to_string(i)));
    auto aside = set_aside_damaged(p, *log.logger(), "e2e", Stamp::Compact);
    ASSERT_TRUE(aside) << aside.error().message();
    EXPECT_TRUE(std::regex_match(aside->filename().string(),
                                 std::regex(R"(e2e\.json\.damaged-[0-9]{8}T[0-9]{6}\.[0-9]{6}Z(-[0-9]+)?)")))
        << *aside;
    copies.insert(*aside);
  }
  ASSERT_EQ(copies.size(), 5u);
  std::set<std::string> kept;
  for (const auto& c : copies) kept.insert(*read(c));
  EXPECT_EQ(kept, (std::set<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(Files, ReadStoredRefusesWhatIsPastItsBound) {
  fs::path p = dir_ / "owners.json";
  EXPECT_FALSE(read_stored(p).value().has_value());
  ASSERT_TRUE(write_atomic(p, std::string(100, 'x')));
  EXPECT_EQ(read_stored(p, 100).value(), std::string(100, 'x'));
  EXPECT_TRUE(read_stored(p, 99).error().is(ErrTooLarge));
  EXPECT_EQ(read(p).value().size(), 100u);  // the plain reader has no bound
}

TEST_F(Files, PathsWithNulAreRefused) {
  // "a\0.json" would reach the system as "a": another file than the one named.
  ASSERT_TRUE(write_atomic(dir_ / "a", "secret"));
  fs::path cut = dir_ / std::string("a\0.json", 7);
  EXPECT_FALSE(read(cut));
  EXPECT_FALSE(read_if_exists(cut));
  EXPECT_FALSE(write_atomic(cut, "x"));
  EXPECT_FALSE(write_atomic_fixed_tmp(cut, "x"));
  EXPECT_FALSE(make_dirs(cut));
  EXPECT_FALSE(Lock::acquire(cut));
  EXPECT_FALSE(Lock::try_acquire(cut));
  EXPECT_EQ(*read(dir_ / "a"), "secret");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"a"});
}

TEST_F(Files, LeftoverTemporariesNeverReplaceTheTarget) {
  fs::path p = dir_ / "queue.json";
  ASSERT_TRUE(write_atomic(p, "good"));
  // What a crash between write and rename leaves behind.
  ASSERT_TRUE(write_atomic(dir_ / "junk", "x"));
  fs::rename(dir_ / "junk", dir_ / "queue.json.tmp");
  ASSERT_TRUE(write_atomic(dir_ / "junk", "y"));
  fs::rename(dir_ / "junk", dir_ / "queue.json.tmp-0123456789abcdef");
  EXPECT_EQ(*read(p), "good");
  ASSERT_TRUE(write_atomic(p, "next"));
  EXPECT_EQ(*read(p), "next");
  // The fixed name is reused even though a stale one is there.
  ASSERT_TRUE(write_atomic_fixed_tmp(p, "fixed"));
  EXPECT_EQ(*read(p), "fixed");
  EXPECT_FALSE(fs::exists(dir_ / "queue.json.tmp"));
}

TEST_F(Files, WritersSharingTheFixedTemporaryNeverMixTheirFiles) {
  // Each writer used to remove the shared ".tmp" and make its own, so one writer could rename
  // another's half-written file over the target, or fail to find its own.
  fs::path p = dir_ / "key";
  const std::string a(256 << 10, 'a'), b(256 << 10, 'b');
  ASSERT_TRUE(write_atomic_fixed_tmp(p, a));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, torn{0};
  auto writer = [&](const std::string& body) {
    for (int i = 0; i < 150; ++i)
      if (!write_atomic_fixed_tmp(p, body)) ++failures;
  };
  std::thread reader([&] {
    while (!stop) {
      auto got = read(p);
      if (!got || (*got != a && *got != b)) ++torn;
    }
  });
  std::thread wa(writer, a), wb(writer, b);
  wa.join();
  wb.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  // A symlink or a pipe left at the temporary name is replaced, never written through.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "key.tmp");
  EXPECT_TRUE(write_atomic_fixed_tmp(p, "one"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  ASSERT_EQ(mkfifo((dir_ / "key.tmp").c_str(), 0600), 0);
  EXPECT_TRUE(write_atomic_fixed_tmp(p, "two"));
  EXPECT_EQ(*read(p), "two");
  if (geteuid() != 0) {
    tolvo::testing::write_file(dir_ / "key.tmp", "half", fs::perms(0400));
    EXPECT_TRUE(write_atomic_fixed_tmp(p, "three", fs::perms(0400)));
    EXPECT_EQ(*read(p), "three");
  }
  EXPECT_EQ(names(dir_), std::vector<std::string>{"key"});
}

TEST_F(Files, KilledWriterLeavesOldContent) {
  fs::path p = dir_ / "big.json";
  ASSERT_TRUE(write_atomic(p, "old"));
  const size_t size = 128u << 20;
  bool caught_mid_write = false;
  for (int attempt = 0; attempt < 5 && !caught_mid_write; ++attempt) {
    std::string payload(size, 'n');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = write_atomic(p, payload);
      _exit(r ? 0 : 1);
    }
    // Kill it while its temporary is partly written.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !caught_mid_write) {
      for (auto& e : fs::directory_iterator(dir_)) {
        auto n = e.path().filename().string();
        std::error_code ec;
        auto sz = fs::file_size(e.path(), ec);
        if (n.starts_with("big.json.tmp-") && !ec && sz > 0 && sz < size) {
          kill(pid, SIGKILL);
          caught_mid_write = true;
          break;
        }
      }
      int st;
      if (!caught_mid_write && waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        break;
      }
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    auto got = read(p);
    ASSERT_TRUE(got);
    if (caught_mid_write) {
      EXPECT_EQ(*got, "old");
    } else {
      EXPECT_TRUE(*got == "old" || *got == payload);  // it finished before we looked
      ASSERT_TRUE(write_atomic(p, "old"));
    }
  }
  EXPECT_TRUE(caught_mid_write);
}

TEST_F(Files, ReadMissingAndFailures) {
  auto r = read(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotExist));
  EXPECT_NE(r.error().message().find("nope"), std::string::npos);
  auto o = read_if_exists(dir_ / "nope");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
  ASSERT_TRUE(write_atomic(dir_ / "f", "x"));
  EXPECT_EQ(**read_if_exists(dir_ / "f"), "x");
  // A folder read as a file is an error but not "missing".
  auto d = read_if_exists(dir_);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().is(ErrNotExist));
  // Writing under a file fails with the path in the text.
  auto w = write_atomic(dir_ / "f" / "child", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("files: ", 0), 0u) << w.error().message();
}

TEST_F(Files, WriteFailureRemovesTemporary) {
  // The rename fails: a non-empty folder stands at the target's name.
  fs::path target = dir_ / "x";
  ASSERT_TRUE(write_atomic(target / "inner", "keep"));
  auto w = write_atomic(target, "new");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("files: write " + target.string() + ": ", 0), 0u) << w.error().message();
  auto f = write_atomic_fixed_tmp(target, "new");
  ASSERT_FALSE(f);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"x"});
  EXPECT_EQ(*read(target / "inner"), "keep");
}

TEST_F(Files, LockIsExclusiveAcrossProcesses) {
  fs::path target = dir_ / "sub" / "devices.json";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = Lock::acquire(target);
    char c = l ? 'y' : 'n';
    if (write(from_child[1], &c, 1) != 1) _exit(2);
    if (::read(to_child[0], &c, 1) != 1) _exit(3);  // hold until told
    _exit(0);                                      // exit releases with the fd
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(mode_of(fs::path(target) += ".lock"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "sub"), 0700u);

  auto t = Lock::try_acquire(target);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto l = Lock::acquire(target);
    EXPECT_TRUE(l);
    got = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  waiter.join();
  EXPECT_TRUE(got);
  int st;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);

  // Released (the waiter's lock went with its scope): taken again, and a second try fails while held.
  auto a = Lock::try_acquire(target);
  ASSERT_TRUE(a && a->has_value());
  auto b = Lock::try_acquire(target);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  (*a)->release();
  auto again = Lock::try_acquire(target);
  ASSERT_TRUE(again && again->has_value());
}

TEST_F(Files, LockWithinWaitsThenGivesUp) {
  const fs::path target = dir_ / "w.json";
  auto held = Lock::try_acquire(target);
  ASSERT_TRUE(held && held->has_value());
  auto start = std::chrono::steady_clock::now();
  auto busy = Lock::acquire_within(target, std::chrono::milliseconds(60), std::chrono::milliseconds(10));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  auto once = Lock::acquire_within(target, std::chrono::milliseconds(0), std::chrono::milliseconds(10));
  ASSERT_TRUE(once);
  EXPECT_FALSE(once->has_value());

  // Released while the other waits: the waiter gets it before its wait runs out.
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (*held)->release();
  });
  auto got = Lock::acquire_within(target, std::chrono::seconds(2), std::chrono::milliseconds(10));
  freer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
}

TEST_F(Files, LockRefusesSymlink) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / "x.json.lock");
  EXPECT_FALSE(Lock::acquire(dir_ / "x.json"));
  auto within = Lock::acquire_within(dir_ / "x.json", std::chrono::milliseconds(0), std::chrono::milliseconds(10));
  ASSERT_FALSE(within);
  ASSERT_NE(within.error().detail<SysError>(), nullptr);
  EXPECT_EQ(within.error().detail<SysError>()->code, ELOOP);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST(TemporaryName, OnlyTheNamesWriteAtomicMakes) {
  struct Case {
    std::string name;
    bool temporary;
  };
  const Case cases[] = {
      {"key.tmp-0123456789abcdef", true},
      {"a.b.tmp-ffffffffffffffff", true},
      {"x.tmp-1.tmp-0000000000000000", true},
      {"key", false},
      {"key.tmp", false},                       // the fixed name: reused by its next write
      {".tmp-0123456789abcdef", false},          // no file name before it
      {"key.tmp-0123456789abcde", false},        // 15 digits
      {"key.tmp-0123456789abcdef0", false},      // 17 digits
      {"key.tmp-0123456789ABCDEF", false},       // hex_encode writes lowercase
      {"key.tmp-0123456789abcdeg", false},
      {"key.tmp-0123456789abcdef.json", false},
      {"key.tmp_0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
}

TEST_F(Files, SweepRemovesOnlyLeftoverTemporaries) {
  const std::string hex = "0123456789abcdef";
  auto plant = [&](const fs::path& p, std::string_view text) {
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  };
  ASSERT_TRUE(write_atomic(dir_ / "key", "real key"));
  ASSERT_TRUE(write_atomic(dir_ / "devices.json", "[]"));
  plant(dir_ / ("key.tmp-" + hex), "half");
  plant(dir_ / ("devices.json.tmp-" + std::string(16, 'f')), "");
  plant(dir_ / "key.tmp", "fixed");
  plant(dir_ / ("key.tmp-" + hex.substr(1)), "short");
  plant(dir_ / ".tmp-0000000000000000", "nameless");
  // A link with a temporary's name stays, and so does what it points to.
  fs::create_symlink(dir_ / "key", dir_ / ("link.tmp-" + hex));
  fs::create_symlink(dir_ / "nowhere", dir_ / ("dangling.tmp-" + hex));
  fs::create_directory(dir_ / ("folder.tmp-" + hex));
  // Subfolders are their stores' own to sweep.
  fs::create_directory(dir_ / "sub");
  plant(dir_ / "sub" / ("inner.tmp-" + hex), "deeper");
  // Another user's file.
  const fs::path foreign = dir_ / ("foreign.tmp-" + hex);
  plant(foreign, "theirs");
  bool chowned = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
  if (!chowned) fs::remove(foreign);
  // One a live writer holds.
  const fs::path busy = dir_ / ("busy.tmp-" + hex);
  plant(busy, "being written");
  int held = ::open(busy.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto n = sweep_temporaries(dir_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  std::vector<std::string> want = {".tmp-0000000000000000", "busy.tmp-" + hex, "dangling.tmp-" + hex,
                                   "devices.json", "folder.tmp-" + hex, "key", "key.tmp",
                                   "key.tmp-" + hex.substr(1), "link.tmp-" + hex, "sub"};
  if (chowned) want.push_back("foreign.tmp-" + hex);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(dir_), want);
  EXPECT_EQ(*read(dir_ / "key"), "real key");
  EXPECT_TRUE(fs::exists(dir_ / "sub" / ("inner.tmp-" + hex)));
  if (!chowned) GTEST_LOG_(INFO) << "not root: the other user's file went unchecked";

  // Once its writer is gone, the held one goes too.
  ::close(held);
  EXPECT_EQ(*sweep_temporaries(dir_), 1u);
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_EQ(*sweep_temporaries(dir_ / "missing"), 0u);
  EXPECT_FALSE(sweep_temporaries(dir_ / "key"));  // not a folder
}

TEST_F(Files, SweepsNeverBreakAWriteInProgress) {
  // Sweeps run as fast as they can while writes go on: each write still lands whole.
  // A jthread: a failed ASSERT below returns early, and a joinable std::thread would abort.
  std::jthread sweeper([this](std::stop_token stop) {
    while (!stop.stop_requested()) std::ignore = sweep_temporaries(dir_);
  });
  const std::string big(256 * 1024, 'z');
  for (int i = 0; i < 200; ++i) {
    std::string data = std::to_string(i) + big;
    auto st = write_atomic(dir_ / "store.json", data);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(*read(dir_ / "store.json"), data);
  }
  sweeper.request_stop();
  sweeper.join();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"store.json"});
}

TEST(ChangeSum, NotesContent) {
  ChangeSum s;
  EXPECT_TRUE(s.changed(""));
  s.note("[]\n");
  EXPECT_FALSE(s.changed("[]\n"));
  EXPECT_TRUE(s.changed("[ ]\n"));
  s.clear();
  EXPECT_TRUE(s.changed("[]\n"));
}

}  // namespace
}  // namespace tolvo::files
