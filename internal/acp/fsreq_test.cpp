#include "internal/acp/fsreq.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/acp/rpc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr const char* kRead = "fs/read_text_file";
constexpr const char* kWrite = "fs/write_text_file";
constexpr const char* kOutside = "path is outside the session folder: ";
constexpr const char* kSecret = "SECRET";

// What came back, as one comparable value: the code (0 for a result) and the message or the
// read content.
struct Answer {
  int64_t code = 0;
  std::string text;
};

Answer answer_of(const Result<json>& r) {
  if (r) return {0, r->contains("content") ? (*r)["content"].get<std::string>() : r->dump()};
  const RPCError* e = r.error().detail<RPCError>();
  if (e == nullptr) return {-1, "no RPCError: " + r.error().message()};
  EXPECT_EQ(e->message, r.error().message());
  EXPECT_TRUE(e->data.is_null());
  return {e->code, e->message};
}

// With prefix, want.text need only start the answer's text.
void expect_answer(const char* name, const Answer& got, const Answer& want, bool prefix) {
  EXPECT_EQ(got.code, want.code) << name << ": " << got.text;
  if (prefix) {
    EXPECT_TRUE(got.text.starts_with(want.text)) << name << ": " << got.text;
  } else {
    EXPECT_EQ(got.text, want.text) << name;
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every name below dir, for checking that nothing appeared or was left behind.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A thread folder reached through a link (cwd) and by its real path (root), with a folder
// beside it whose secret must never come back.
class FsReq : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    base_ = fs::canonical(tmp_.path()).string();
    root_ = base_ + "/root";
    out_ = base_ + "/outside";
    alias_ = base_ + "/alias";
    write_file(root_ + "/a.txt", "one\ntwo\nthree\n");
    write_file(root_ + "/crlf.txt", "a\r\nb\r\n");
    write_file(root_ + "/sub/b.txt", "inner");
    write_file(root_ + "/notes.txt", "private", fs::perms(0600));
    write_file(root_ + "/hard1", "shared");
    fs::create_hard_link(root_ + "/hard1", root_ + "/hard2");
    write_file(out_ + "/secret.txt", kSecret);
    fs::create_directory_symlink(root_, alias_);
    fs::create_symlink("a.txt", root_ + "/in_link");
    fs::create_symlink("../outside/secret.txt", root_ + "/out_link");
    fs::create_directory_symlink("../outside", root_ + "/out_dir");
    fs::create_symlink("nowhere.txt", root_ + "/dangling");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    outside_before_ = names_below(out_);
    folder_ = {alias_, root_};
  }
  void TearDown() override {
    ::umask(old_umask_);
    EXPECT_EQ(names_below(out_), outside_before_) << "something was written outside";
    EXPECT_EQ(read_file(out_ + "/secret.txt"), kSecret);
  }

  Answer ask(const char* method, const json& params) { return answer_of(answer_fs(folder_, method, params)); }

  testing::TempDir tmp_{"tolvo-fsreq"};
  mode_t old_umask_ = 0;
  std::string base_, root_, out_, alias_;
  FsFolder folder_;
  std::vector<std::string> outside_before_;
};

TEST_F(FsReq, Reads) {
  const std::string R = root_, A = alias_;
  struct Case {
    const char* name;
    json params;
    Answer want;
    bool prefix = false;
  };
  const std::string whole = "one\ntwo\nthree\n";
  const Case cases[] = {
      {"whole file", {{"path", R + "/a.txt"}}, {0, whole}},
      {"line 0", {{"path", R + "/a.txt"}, {"line", 0}}, {0, whole}},
      {"line 1", {{"path", R + "/a.txt"}, {"line", 1}}, {0, whole}},
      {"null line and limit", {{"path", R + "/a.txt"}, {"line", nullptr}, {"limit", nullptr}}, {0, whole}},
      {"line 2 limit 1", {{"path", R + "/a.txt"}, {"line", 2}, {"limit", 1}}, {0, "two"}},
      {"line 2 to the end", {{"path", R + "/a.txt"}, {"line", 2}}, {0, "two\nthree"}},
      {"line past the end", {{"path", R + "/a.txt"}, {"line", 4}}, {0, ""}},
      {"negative limit", {{"path", R + "/a.txt"}, {"line", 2}, {"limit", -3}}, {0, "two\nthree"}},
      {"huge limit", {{"path", R + "/a.txt"}, {"line", 2}, {"limit", INT64_MAX}}, {0, "two\nthree"}},
      {"limit from line 1", {{"path", R + "/a.txt"}, {"limit", 2}}, {0, "one\ntwo"}},
      {"CR stays", {{"path", R + "/crlf.txt"}, {"limit", 1}}, {0, "a\r"}},
      {"other keys ignored", {{"path", R + "/a.txt"}, {"sessionId", "s1"}}, {0, whole}},
      {"through the folder's link", {{"path", A + "/a.txt"}}, {0, whole}},
      {"link inside", {{"path", R + "/in_link"}}, {0, whole}},
      {"hard link", {{"path", R + "/hard2"}}, {0, "shared"}},
      {".. that comes back", {{"path", R + "/sub/../a.txt"}}, {0, whole}},
      {"relative", {{"path", "a.txt"}}, {kCodeInvalidParams, "path must be absolute: a.txt"}},
      {"empty path", {{"path", ""}}, {kCodeInvalidParams, "path must be absolute: "}},
      {"no path", json::object(), {kCodeInvalidParams, "path must be absolute: "}},
      {".. out", {{"path", R + "/../outside/secret.txt"}}, {kCodeInvalidParams, kOutside + R + "/../outside/secret.txt"}},
      {"other letter case", {{"path", base_ + "/ROOT/a.txt"}}, {kCodeInvalidParams, kOutside + base_ + "/ROOT/a.txt"}},
      {"link out", {{"path", R + "/./out_link"}}, {kCodeInvalidParams, kOutside + R + "/./out_link"}},
      {"folder link out", {{"path", R + "/out_dir/secret.txt"}}, {kCodeInvalidParams, kOutside + R + "/out_dir/secret.txt"}},
      {"the folder", {{"path", R}}, {kCodeInvalidParams, "not a file: " + R}},
      {"a subfolder", {{"path", A + "/sub/"}}, {kCodeInvalidParams, "not a file: " + A + "/sub/"}},
      {"named pipe", {{"path", R + "/fifo"}}, {kCodeInvalidParams, "not a file: " + R + "/fifo"}},
      {"missing", {{"path", R + "/missing.txt"}}, {kCodeResourceNotFound, "file not found: " + R + "/missing.txt"}},
      {"missing folder", {{"path", R + "/no/such.txt"}}, {kCodeResourceNotFound, "file not found: " + R + "/no/such.txt"}},
      {"dangling link", {{"path", R + "/dangling"}}, {kCodeResourceNotFound, "file not found: " + R + "/dangling"}},
      {"file as folder", {{"path", R + "/a.txt/x"}}, {kCodeInternal, "resolve " + R + "/a.txt/x: "}, true},
      {"NUL in the name", {{"path", R + std::string("/a.txt\0x", 8)}}, {kCodeInternal, "resolve "}, true},
      {"path not text", {{"path", 5}}, {kCodeInvalidParams, "bad fs/read_text_file params: "}, true},
      {"fraction", {{"path", R + "/a.txt"}, {"line", 1.5}}, {kCodeInvalidParams, "bad fs/read_text_file params: "}, true},
      {"number as text", {{"path", R + "/a.txt"}, {"limit", "2"}}, {kCodeInvalidParams, "bad fs/read_text_file params: "}, true},
      {"too big", {{"path", R + "/a.txt"}, {"line", uint64_t(1) << 63}}, {kCodeInvalidParams, "bad fs/read_text_file params: "}, true},
      {"not an object", json::array({R + "/a.txt"}), {kCodeInvalidParams, "bad fs/read_text_file params: "}, true},
  };
  for (const auto& c : cases) {
    expect_answer(c.name, ask(kRead, c.params), c.want, c.prefix);
  }
}

TEST_F(FsReq, ReadsUpToTheSizeLimit) {
  for (auto [name, size] : {std::pair{"exact", kMaxReadFile}, std::pair{"over", kMaxReadFile + 1}}) {
    std::string p = root_ + "/" + name;
    write_file(p, "");
    fs::resize_file(p, size);
    Answer got = ask(kRead, {{"path", p}});
    if (size == kMaxReadFile) {
      EXPECT_EQ(got.code, 0) << got.text.substr(0, 100);
      EXPECT_EQ(got.text.size(), kMaxReadFile);
    } else {
      EXPECT_EQ(got.code, kCodeInvalidParams);
      EXPECT_EQ(got.text, "file too large: " + p);
    }
  }
}

TEST_F(FsReq, Writes) {
  const std::string R = root_, A = alias_;
  struct stat st {};
  ASSERT_EQ(::stat((R + "/hard1").c_str(), &st), 0);
  const ino_t hard_inode = st.st_ino;
  struct Case {
    const char* name;
    json params;
    Answer want;
    std::string file = {};  // when set, holds content afterwards
    std::string content = {};
    bool prefix = false;
  };
  const Case cases[] = {
      {"new file", {{"path", R + "/new.txt"}, {"content", "hi"}}, {0, "{}"}, R + "/new.txt", "hi"},
      {"missing folders", {{"path", R + "/deep/er/new.txt"}, {"content", "d"}}, {0, "{}"}, R + "/deep/er/new.txt", "d"},
      {"through the folder's link", {{"path", A + "/via.txt"}, {"content", "v"}}, {0, "{}"}, R + "/via.txt", "v"},
      {"over a 0600 file", {{"path", R + "/notes.txt"}, {"content", "new"}}, {0, "{}"}, R + "/notes.txt", "new"},
      {"no content empties", {{"path", R + "/crlf.txt"}}, {0, "{}"}, R + "/crlf.txt", ""},
      {"null content empties", {{"path", R + "/sub/b.txt"}, {"content", nullptr}}, {0, "{}"}, R + "/sub/b.txt", ""},
      {"link inside", {{"path", R + "/in_link"}, {"content", "linked"}}, {0, "{}"}, R + "/a.txt", "linked"},
      {"hard link", {{"path", R + "/hard1"}, {"content", "both"}}, {0, "{}"}, R + "/hard2", "both"},
      {"link out", {{"path", R + "/out_link"}, {"content", "x"}}, {kCodeInvalidParams, kOutside + R + "/out_link"}},
      {"link out, cleaned", {{"path", R + "/sub/../out_link"}, {"content", "x"}}, {kCodeInvalidParams, kOutside + R + "/out_link"}},
      {"folder link out", {{"path", R + "/out_dir/n/new.txt"}, {"content", "x"}},
       {kCodeInvalidParams, kOutside + R + "/out_dir/n/new.txt"}},
      {".. out", {{"path", R + "/../outside/x"}}, {kCodeInvalidParams, kOutside + R + "/../outside/x"}},
      {"relative", {{"path", "x.txt"}}, {kCodeInvalidParams, "path must be absolute: x.txt"}},
      {"dangling link", {{"path", R + "/dangling"}, {"content", "x"}}, {kCodeInternal, "resolve " + R + "/dangling: "}, {}, {}, true},
      {"the folder", {{"path", R + "/"}}, {kCodeInvalidParams, "not a file: " + R + "/"}},
      {"named pipe", {{"path", R + "/fifo"}}, {kCodeInvalidParams, "not a file: " + R + "/fifo"}},
      {"file as folder", {{"path", R + "/notes.txt/sub/x"}}, {kCodeInternal, "open " + R + "/notes.txt: "}, {}, {}, true},
      {"content not text", {{"path", R + "/new.txt"}, {"content", 3}},
       {kCodeInvalidParams, "bad fs/write_text_file params: "}, {}, {}, true},
  };
  for (const auto& c : cases) {
    expect_answer(c.name, ask(kWrite, c.params), c.want, c.prefix);
    if (!c.file.empty()) {
      EXPECT_EQ(read_file(c.file), c.content) << c.name;
    }
  }
  EXPECT_EQ(mode_of(R + "/new.txt"), 0644u);
  EXPECT_EQ(mode_of(R + "/deep"), 0755u);
  EXPECT_EQ(mode_of(R + "/deep/er"), 0755u);
  EXPECT_EQ(mode_of(R + "/notes.txt"), 0600u);
  EXPECT_TRUE(fs::is_symlink(R + "/in_link"));
  EXPECT_EQ(read_file(R + "/hard1"), "both");
  ASSERT_EQ(::stat((R + "/hard1").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, hard_inode) << "a file with other links is written in place";
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_FALSE(fs::exists(R + "/notes.txt/sub"));
  for (const auto& n : names_below(R)) EXPECT_EQ(n.find(".tolvo-"), std::string::npos) << n;
}

// A write that fails part way (here: past the largest file size allowed) leaves the old file
// whole and no temporary beside it.
TEST_F(FsReq, FailedWriteKeepsTheOldFile) {
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Answer replaced = ask(kWrite, {{"path", root_ + "/notes.txt"}, {"content", "far too long"}});
  Answer created = ask(kWrite, {{"path", root_ + "/fresh.txt"}, {"content", "far too long"}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(replaced.code, kCodeInternal) << replaced.text;
  EXPECT_EQ(created.code, kCodeInternal) << created.text;
  EXPECT_EQ(read_file(root_ + "/notes.txt"), "private");
  EXPECT_EQ(mode_of(root_ + "/notes.txt"), 0600u);
  EXPECT_FALSE(fs::exists(root_ + "/fresh.txt"));
  for (const auto& n : names_below(root_)) EXPECT_EQ(n.find(".tolvo-"), std::string::npos) << n;
}

// The new content of a private file is never open to others, not even while it is written:
// the file it is written to is watched from the moment it appears.
TEST_F(FsReq, APrivateFileStaysPrivateWhileWritten) {
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, root_.c_str(), IN_CREATE), 0);
  std::vector<mode_t> seen;
  std::jthread watcher([&](std::stop_token stop) {
    alignas(inotify_event) char buf[4096];
    while (!stop.stop_requested()) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        struct stat st {};
        if (e->len > 0 && ::fstatat(AT_FDCWD, (root_ + "/" + e->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          seen.push_back(st.st_mode & 0777);
        }
        off += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  });
  const std::string big(8 << 20, 'p');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(kWrite, {{"path", root_ + "/notes.txt"}, {"content", big}}).code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last events read
  watcher.request_stop();
  watcher.join();
  ::close(in);
  for (mode_t m : seen) EXPECT_EQ(m & 077, 0u) << std::oct << m;
  EXPECT_EQ(mode_of(root_ + "/notes.txt"), 0600u);
  EXPECT_EQ(read_file(root_ + "/notes.txt"), big);
}

// A thread restored from its log has no resolved folder: what exists is out of reach, while a
// missing file still reads as missing.
TEST_F(FsReq, EmptyRootReachesNothing) {
  folder_ = {root_, ""};
  EXPECT_EQ(ask(kRead, {{"path", root_ + "/a.txt"}}).text, kOutside + root_ + "/a.txt");
  EXPECT_EQ(ask(kRead, {{"path", root_ + "/gone.txt"}}).code, kCodeResourceNotFound);
  EXPECT_EQ(ask(kWrite, {{"path", root_ + "/w.txt"}, {"content", "x"}}).text, kOutside + root_ + "/w.txt");
  EXPECT_FALSE(fs::exists(root_ + "/w.txt"));
  EXPECT_EQ(ask("fs/delete", {{"path", root_ + "/a.txt"}}).text, "Method not found: fs/delete");
  EXPECT_EQ(ask("fs/delete", json::object()).code, kCodeMethodNotFound);
}

// A helper thread keeps exchanging a real folder (and a real file) with links that lead out of
// the folder while requests run: between resolving a path and opening it, any step may turn
// into a link. No answer may carry outside bytes and no write may land outside.
TEST_F(FsReq, LinksFlippedDuringRequests) {
  write_file(root_ + "/flip/inner/f.txt", "inside");
  write_file(root_ + "/f.txt", "inside");
  write_file(out_ + "/inner/f.txt", kSecret);
  write_file(out_ + "/f.txt", kSecret);
  fs::create_directory_symlink(out_, root_ + "/flop");
  fs::create_symlink(out_ + "/f.txt", root_ + "/g.txt");
  outside_before_ = names_below(out_);

  // Stopped by its own destructor too, when a failed assertion leaves the test early.
  std::jthread flipper([&](std::stop_token stop) {
    const std::string a = root_ + "/flip", b = root_ + "/flop", f = root_ + "/f.txt", g = root_ + "/g.txt";
    while (!stop.stop_requested()) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, g.c_str(), RENAME_EXCHANGE);
    }
  });
  int read_ok = 0;
  for (int i = 0; i < 1000; ++i) {
    for (const char* p : {"/flip/inner/f.txt", "/f.txt"}) {
      Answer got = ask(kRead, {{"path", root_ + p}});
      ASSERT_EQ(got.text.find(kSecret), std::string::npos) << p;
      if (got.code == 0) ++read_ok;
    }
    for (const char* p : {"/flip/inner/w.txt", "/flip/inner/new/w.txt", "/f.txt"}) {
      Answer got = ask(kWrite, {{"path", root_ + p}, {"content", "inside"}});
      ASSERT_EQ(got.text.find(kSecret), std::string::npos) << p;
    }
  }
  flipper.request_stop();
  flipper.join();
  EXPECT_GT(read_ok, 0);
  EXPECT_EQ(read_file(out_ + "/inner/f.txt"), kSecret);
  EXPECT_EQ(read_file(out_ + "/f.txt"), kSecret);
}

}  // namespace
}  // namespace tolvo::acp
