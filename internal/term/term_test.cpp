#include "internal/term/term.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "internal/pane/tmux.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::term {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ThreadNames, Rule) {
  EXPECT_EQ(thread_name("0123456789abcdef"), "tolvo-acp-0123456789ab");
  EXPECT_EQ(thread_name("0123456789Abcdef"), "");
  EXPECT_EQ(thread_name("0123456789a"), "");
  EXPECT_TRUE(is_thread_name("tolvo-acp-0123456789ab"));
  EXPECT_FALSE(is_thread_name("tolvo-acp-0123456789a"));
  EXPECT_FALSE(is_thread_name("tolvo-acp-0123456789abc"));
  EXPECT_FALSE(is_thread_name("tolvo-acp-0123456789AB"));
}

TEST(ThreadEnv, FileText) {
  std::string text = thread_env_text({"A=1", "1B=2", "C-D=3", "PWD=/x", "NOEQUALS", "E=it's"}, "/w", "head", "/bin/sh");
  EXPECT_EQ(text, "export A='1'\nexport E='it'\\''s'\nset -- '/w' 'head' '/bin/sh'\n");
}

TEST(ThreadEnv, StaleFilesSwept) {
  testing::TempDir tmp("term-env");
  const fs::path mine = tmp.path() / ("tolvo-env-" + std::to_string(::geteuid()));
  fs::create_directory(mine);
  fs::permissions(mine, fs::perms::owner_all);
  // Both the private folder and, for files an earlier version left there, the shared one.
  for (const fs::path& dir : {tmp.path(), mine}) {
    const fs::path old = dir / "tolvo-acp-env-1", young = dir / "tolvo-acp-env-2";
    testing::write_file(old, "x");
    testing::write_file(young, "x");
    fs::create_symlink(old, dir / "tolvo-acp-env-3");
    fs::last_write_time(old, fs::file_time_type::clock::now() - 61s);
    fs::last_write_time(young, fs::file_time_type::clock::now() - 59s);
  }
  auto path = write_thread_env(tmp.path().string(), {"A=1"}, "/", "h", "/bin/sh");
  ASSERT_TRUE(path) << path.error().message();
  for (const fs::path& dir : {tmp.path(), mine}) {
    EXPECT_FALSE(fs::exists(dir / "tolvo-acp-env-1")) << dir;
    EXPECT_TRUE(fs::exists(dir / "tolvo-acp-env-2")) << dir;
    EXPECT_TRUE(fs::is_symlink(dir / "tolvo-acp-env-3")) << dir;
  }
}

// The file holds an account's keys: it is made in a folder of this user's alone, never in the
// shared temporary folder, and a folder of that name that others could read is refused.
TEST(ThreadEnv, MadeInAPrivateFolder) {
  testing::TempDir tmp("term-env");
  const fs::path mine = tmp.path() / ("tolvo-env-" + std::to_string(::geteuid()));
  auto path = write_thread_env(tmp.path().string(), {"KEY=secret"}, "/", "h", "/bin/sh");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), mine);
  EXPECT_EQ(fs::symlink_status(mine).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(testing::read_file(*path).find("export KEY='secret'"), std::string::npos);
  fs::remove(*path);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case refused[] = {
      {"open to others", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
       }},
      {"a link to a private folder", [&](const fs::path& p) {
         fs::create_directory(tmp.path() / "elsewhere");
         fs::permissions(tmp.path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(tmp.path() / "elsewhere", p);
       }},
      {"a file", [](const fs::path& p) { testing::write_file(p, "x"); }},
      {"another user's", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : refused) {
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root can hand one over
    testing::TempDir other("term-env");
    const fs::path there = other.path() / ("tolvo-env-" + std::to_string(::geteuid()));
    c.make(there);
    auto bad = write_thread_env(other.path().string(), {"KEY=secret"}, "/", "h", "/bin/sh");
    ASSERT_FALSE(bad) << c.name << ": " << *bad;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(other.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, std::string_view(c.name) == "a file" ? 1u : 0u) << c.name;
  }
}

// A real tmux server in a private socket folder.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
    m_.tmp_dir = tmp_.path().string();
    m_.shell = "/bin/sh";
    env_ = proc::current_env();
    env_.push_back("TMUX_TMPDIR=" + sockets_.path().string());
    env_.push_back("SECRET_OF_BRIDGE=1");
    m_.client_env = env_;
  }
  void TearDown() override { std::ignore = m_.run(Context::background(), {"kill-server"}); }  // may be gone
  // No environment file left anywhere under the temporary folder.
  bool no_env_file() const {
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      if (!e.is_directory()) return false;
    }
    return true;
  }

  testing::TempDir tmp_{"term-tmp"}, sockets_{"term-sock"}, work_{"term-work"};
  std::vector<std::string> env_;
  Manager m_;
};

TEST_F(Live, StartListCaptureEnd) {
  auto ctx = Context::background();
  const std::string name = "tolvo-acp-0123456789ab";
  Thread t{name, work_.path().string() + "/./", "Header line", {"THREAD_ONLY=yes"}, "abcdef012345"};
  ASSERT_TRUE(m_.start_thread(ctx, t));
  ASSERT_TRUE(m_.start_thread(ctx, t));  // exists: nothing more
  EXPECT_TRUE(m_.has_thread(ctx, name));
  EXPECT_EQ(m_.threads(ctx, "abcdef012345"), std::vector<std::string>{name});
  EXPECT_TRUE(m_.threads(ctx, "ffffffffffff").empty());
  ASSERT_TRUE(m_.send_key(ctx, name, "enter"));
  std::string screen;
  ASSERT_TRUE(testing::wait_until([&] {
    auto c = m_.capture(ctx, name);
    screen = c ? *c : "";
    return screen.find("Header line") != std::string::npos;
  }, 5s)) << screen;
  // The environment file is gone once the shell read it.
  EXPECT_TRUE(testing::wait_until([&] { return no_env_file(); }, 5s));
  // The server's own environment holds nothing of the thread.
  auto global = m_.run(ctx, {"show-environment", "-g"});
  ASSERT_TRUE(global);
  EXPECT_EQ(global->find("THREAD_ONLY"), std::string::npos);
  EXPECT_TRUE(m_.send_key(ctx, name, "ctrl-z").error().is(ErrTarget));
  ASSERT_TRUE(m_.end_thread(ctx, name));
  EXPECT_FALSE(m_.has_thread(ctx, name));
  EXPECT_TRUE(m_.end_thread(ctx, name).error().is(ErrTarget));
}

TEST_F(Live, FailedStartLeavesNoFile) {
  Manager broken = m_;
  broken.socket = std::string(200, 's');  // too long for a socket path: tmux cannot start
  Thread t{"tolvo-acp-0123456789ab", work_.path().string(), "h", {}, "abcdef012345"};
  EXPECT_FALSE(broken.start_thread(Context::background(), t));
  EXPECT_TRUE(no_env_file());
}

TEST_F(Live, LegacySessionsAdopted) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "pm-acp-00000000000a", "sleep 30"}));
  ASSERT_TRUE(m_.run(ctx, {"set-option", "-t", "=pm-acp-00000000000a:", "@pm_bridge", "old000000000"}));
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "pm-acp-00000000000b", "sleep 30"}));
  ASSERT_TRUE(m_.run(ctx, {"set-option", "-t", "=pm-acp-00000000000b:", "@pm_bridge", "other0000000"}));
  EXPECT_EQ(m_.adopt_legacy_threads(ctx, {"old000000000"}, "abcdef012345"), 1);
  EXPECT_EQ(m_.threads(ctx, "abcdef012345"), std::vector<std::string>{"tolvo-acp-00000000000a"});
  EXPECT_EQ(m_.adopt_legacy_threads(ctx, {"old000000000"}, "bad mark"), 0);
}

// Reads a subscription on a thread of its own, keeping every byte.
class Reader {
 public:
  explicit Reader(Term::Subscription sub) : sub_(std::move(sub)), th_([this] { run(); }) {}
  ~Reader() {
    sub_.queue().wake();
    stop_ = true;
    sub_.queue().wake();
    th_.join();
  }
  std::string bytes() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::string first() {
    std::lock_guard lk(mu_);
    return first_;
  }
  size_t size() { return bytes().size(); }
  // Waits until no byte has come for a while.
  void settle() {
    size_t was = SIZE_MAX;
    while (size() != was) {
      was = size();
      std::this_thread::sleep_for(400ms);
    }
  }

 private:
  void run() {
    Chunk c;
    while (!stop_) {
      if (sub_.queue().next(c) == Queue::Got::Closed) return;
      if (!c) continue;
      std::lock_guard lk(mu_);
      if (got_.empty()) first_ = *c;
      got_ += *c;
      c.reset();
    }
  }
  Term::Subscription sub_;
  std::mutex mu_;
  std::string got_, first_;
  std::atomic<bool> stop_ = false;
  std::thread th_;
};

TEST_F(Live, TailThenLiveOutput) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "out", "-x", "100", "-y", "30", "/bin/sh"}));
  auto t = m_.open(ctx, "out");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->cols(), 100);
  EXPECT_EQ((*t)->rows(), 30);
  auto sub = (*t)->subscribe();
  ASSERT_TRUE(sub);
  Reader all(std::move(*sub));
  (*t)->claim(true);
  ASSERT_TRUE((*t)->write("for i in 1 2 3 4; do seq 1 60000; done\r"));
  ASSERT_TRUE(testing::wait_until([&] { return all.size() > 100 * 1024; }, 20s)) << all.size();
  all.settle();
  const std::string seen = all.bytes();  // the late viewer's redraw reaches this one too
  // A late viewer gets exactly the last 64 KiB first, then the redraw.
  auto late = (*t)->subscribe();
  ASSERT_TRUE(late);
  Reader second(std::move(*late));
  ASSERT_TRUE(testing::wait_until([&] { return !second.first().empty(); }, 5s));
  EXPECT_TRUE(second.first() == seen.substr(seen.size() - kRing)) << second.first().size();
  EXPECT_TRUE(testing::wait_until([&] { return second.size() > kRing; }, 5s));  // the redraw
  (*t)->close();
  (*t)->close();
  EXPECT_TRUE((*t)->done().done());
  EXPECT_FALSE(m_.get((*t)->id()));
  EXPECT_TRUE((*t)->subscribe().error().is(ErrClosed));
  EXPECT_TRUE(m_.run(ctx, {"has-session", "-t", "=out"}));  // only private shells end with their term
}

TEST_F(Live, SlowViewerDroppedOthersGoOn) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "flood", "-x", "80", "-y", "24",
                           "while :; do seq 1 200; sleep 0.01; done"}));
  auto t = m_.open(ctx, "flood");
  ASSERT_TRUE(t) << t.error().message();
  auto idle = (*t)->subscribe();
  ASSERT_TRUE(idle);
  auto sub = (*t)->subscribe();
  ASSERT_TRUE(sub);
  Reader live(std::move(*sub));
  ASSERT_TRUE(testing::wait_until([&] { return idle->queue().closed(); }, 60s));
  size_t at = live.size();
  EXPECT_TRUE(testing::wait_until([&] { return live.size() > at + 1000; }, 10s));
  // The dropped queue still gives what it held, then ends.
  Chunk c;
  size_t held = 0;
  while (idle->queue().next(c) == Queue::Got::Chunk) ++held;
  EXPECT_EQ(held, kQueue);
}

// Two phones typing at once, each on its own request thread: every write arrives whole,
// and each phone's writes in the order it made them.
TEST_F(Live, WritesFromTwoThreadsStayWholeAndInOrder) {
  auto ctx = Context::background();
  const std::string out = (work_.path() / "typed").string();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "two", "-x", "80", "-y", "24",
                           "stty raw -echo; exec cat > '" + out + "'"}));
  auto t = m_.open(ctx, "two");
  ASSERT_TRUE(t) << t.error().message();
  (*t)->claim(true);
  std::this_thread::sleep_for(300ms);  // the pane's stty before the first key
  constexpr int kEach = 40;
  constexpr size_t kBlock = 3000;
  auto block = [&](char who, int i) {
    std::string b = "<" + std::string(1, who) + std::to_string(1000 + i) + ":";
    b.resize(kBlock - 1, who);
    return b + ">";
  };
  std::vector<std::thread> phones;
  for (char who : {'a', 'b'}) {
    phones.emplace_back([&, who] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((*t)->write(block(who, i)));
    });
  }
  for (auto& p : phones) p.join();
  auto size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(out, ec);
    return ec ? 0 : n;
  };
  ASSERT_TRUE(testing::wait_until([&] { return size() >= 2 * kEach * kBlock; }, 30s)) << size();
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  std::map<char, int> next;
  for (size_t at = 0; at < got.size(); at += kBlock) {
    char who = got[at + 1];
    ASSERT_TRUE(who == 'a' || who == 'b') << at;
    ASSERT_EQ(got.substr(at, kBlock), block(who, next[who])) << at;
    ++next[who];
  }
  EXPECT_EQ(next['a'], kEach);
  EXPECT_EQ(next['b'], kEach);
  (*t)->close();
}

// A viewer that takes what waits in one go gets the same bytes, in the same order, as one
// that takes chunk by chunk.
TEST_F(Live, ABatchingViewerSeesTheSameBytes) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "batch", "-x", "80", "-y", "24", "/bin/sh"}));
  auto t = m_.open(ctx, "batch");
  ASSERT_TRUE(t) << t.error().message();
  auto one = (*t)->subscribe();
  auto all = (*t)->subscribe();
  ASSERT_TRUE(one && all);
  Reader chunks(std::move(*one));
  std::string batched;
  size_t batches = 0, most = 0;
  std::atomic<bool> go = false;
  // Takes nothing until the whole output waits in its queue, so that it takes it in batches
  // whatever the machine's load; the output stays well under the queue's 256 chunks, past
  // which a viewer that stopped reading is ended.
  std::thread slow([&, q = &all->queue()] {
    while (!go) std::this_thread::sleep_for(1ms);
    std::vector<Chunk> got;
    for (;;) {
      auto r = q->next_all(got);
      if (r == Queue::Got::Closed) return;
      most = std::max(most, got.size());
      ++batches;
      for (const auto& c : got) batched += *c;
      got.clear();
    }
  });
  (*t)->claim(true);
  ASSERT_TRUE((*t)->write("seq 1 3000\r"));
  chunks.settle();
  go = true;
  std::this_thread::sleep_for(200ms);
  (*t)->close();
  slow.join();
  EXPECT_EQ(batched, chunks.bytes());
  EXPECT_GT(most, 1u) << batches;
}

// A viewer whose chunks the pump writes itself gets the same bytes, in order, as one that
// takes chunk by chunk, whether a direct write takes all of its chunk, part of it (the rest
// left to the viewer's thread), none for now or none for good; and the pump never writes
// while that thread does.
TEST_F(Live, DirectWritesKeepTheBytesInOrder) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "direct", "-x", "80", "-y", "24", "/bin/sh"}));
  auto t = m_.open(ctx, "direct");
  ASSERT_TRUE(t) << t.error().message();
  auto one = (*t)->subscribe();
  auto fed = (*t)->subscribe();
  ASSERT_TRUE(one && fed);
  Reader chunks(std::move(*one));
  // The viewer's connection: what went out, and what a direct write left for its thread.
  std::string wire, rest;
  size_t calls = 0, held = 0, overlaps = 0;
  std::atomic<bool> writing = false;
  Queue& q = fed->queue();
  q.direct([&](std::string_view b) {
    if (writing) ++overlaps;
    ++calls;
    // Refusing once, late on, ends direct writes: the rest comes through the queue.
    if (calls == 40) return Queue::Direct::Refused;
    if (calls % 4 == 2) {
      wire += b.substr(0, b.size() / 2);
      rest = b.substr(b.size() / 2);
      ++held;
      return Queue::Direct::Held;
    }
    if (calls % 4 == 3) return Queue::Direct::Busy;  // the viewer's thread writes this one
    wire += b;
    return Queue::Direct::All;
  });
  std::thread viewer([&] {
    std::vector<Chunk> got;
    while (q.next_all(got) != Queue::Got::Closed) {
      writing = true;
      // After a held rest it keeps its writer a while, so that chunks queue behind the rest.
      const bool slow = !rest.empty();
      wire += rest;
      rest.clear();
      for (const auto& c : got) wire += *c;
      got.clear();
      if (slow) std::this_thread::sleep_for(2ms);
      writing = false;
    }
  });
  (*t)->claim(true);
  ASSERT_TRUE((*t)->write("seq 1 30000\r"));
  chunks.settle();
  (*t)->close();
  viewer.join();
  EXPECT_EQ(wire, chunks.bytes());
  EXPECT_GE(held, 2u) << calls;
  EXPECT_EQ(overlaps, 0u);
}

TEST_F(Live, KeysSizesAndLimit) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "k", "-x", "90", "-y", "20", "/bin/sh"}));
  auto t = m_.open(ctx, "k");
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->write("x").error().is(ErrNotClaimed));
  (*t)->claim(true);
  (*t)->claim(false);
  EXPECT_TRUE((*t)->write("x").error().is(ErrNotClaimed));
  struct Size {
    int cols, rows;
    bool ok;
  };
  for (auto [c, r, ok] : {Size{9, 24, false}, Size{80, 2, false}, Size{501, 24, false}, Size{80, 301, false},
                          Size{10, 3, true}, Size{500, 300, true}}) {
    EXPECT_EQ(bool((*t)->resize(c, r)), ok) << c << "x" << r;
  }
  EXPECT_TRUE(m_.open(ctx, "nope").error().is(ErrTarget));
  EXPECT_TRUE(m_.open(ctx, "-x").error().is(ErrTarget));
  std::vector<TermPtr> more;
  for (int i = 0; i < 3; ++i) more.push_back(*m_.open(ctx, "k"));
  EXPECT_TRUE(m_.open(ctx, "k").error().is(ErrTooMany));
  Manager other = m_;  // the limit is the manager's own
  auto elsewhere = other.open(ctx, "k");
  EXPECT_TRUE(elsewhere) << elsewhere.error().message();
  // The screen: the pane's text.
  ASSERT_TRUE(m_.run(ctx, {"send-keys", "-t", "=k:", "echo hello-there", "Enter"}));
  EXPECT_TRUE(testing::wait_until([&] {
    auto s = (*t)->screen(ctx);
    return s && s->find("hello-there") != std::string::npos;
  }, 5s));
  (*t)->claim(true);
  (*t)->close();
  EXPECT_TRUE((*t)->write("x").error().is(ErrClosed));
  EXPECT_TRUE((*t)->resize(80, 24).error().is(ErrClosed));
}

TEST_F(Live, Reap) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "r", "/bin/sh"}));
  auto watched = m_.open(ctx, "r");
  auto alone = m_.open(ctx, "r");
  ASSERT_TRUE(watched && alone);
  auto sub = (*watched)->subscribe();
  ASSERT_TRUE(sub);
  m_.reap(std::chrono::steady_clock::now() + 29s);
  EXPECT_FALSE((*alone)->done().done());
  m_.reap(std::chrono::steady_clock::now() + kIdleClose);
  EXPECT_TRUE((*alone)->done().done());
  EXPECT_FALSE((*watched)->done().done());
  m_.reap(std::chrono::steady_clock::now() + 24h);
  EXPECT_FALSE((*watched)->done().done());
}

TEST_F(Live, PrivateShellsEndWithTheirTerm) {
  auto ctx = Context::background();
  EXPECT_TRUE(m_.open_shell(ctx, "docs/a").error().is(ErrTarget));
  EXPECT_TRUE(m_.open_shell(ctx, "").error().is(ErrTarget));
  auto t = m_.open_shell(ctx, work_.path().string());
  ASSERT_TRUE(t) << t.error().message();
  const std::string name = (*t)->target();
  EXPECT_TRUE(RE2::FullMatch(name, "tolvo-[0-9a-f]{6}")) << name;
  EXPECT_TRUE(m_.run(ctx, {"has-session", "-t", "=" + name}));
  (*t)->close();
  EXPECT_FALSE(m_.run(ctx, {"has-session", "-t", "=" + name}));
  // A full manager: the new session is killed again.
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "full", "/bin/sh"}));
  std::vector<TermPtr> four;
  for (int i = 0; i < 4; ++i) four.push_back(*m_.open(ctx, "full"));
  EXPECT_TRUE(m_.open_shell(ctx, work_.path().string()).error().is(ErrTooMany));
  auto names = m_.run(ctx, {"list-sessions", "-F", "#{session_name}"});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, "full");
}

TEST(Shells, ParseTable) {
  struct Case {
    std::string out, prefix;
    std::vector<std::string> ids, names;
  };
  const Case cases[] = {
      {"x-1\t20\t1\t0\tWork\tOld\nx-2\t10\t0\t1\t\tOld", "x-", {"x-2", "x-1"}, {"Old", "Work"}},
      {"x-1\t5\t0\t0", "x-", {"x-1"}, {"Shell"}},             // both labels trimmed away
      {"x-1\t5\t0\t0\tA", "x-", {"x-1"}, {"A"}},             // five fields
      {"x-1\t5\t0\t0\tA\tB\tC", "x-", {"x-1"}, {"A"}},     // the sixth keeps its tabs
      {"x-1\t5\t0", "x-", {}, {}},                            // too few
      {"x-1\t2\t0\t0\t\t\nx-10\t1\t0\t0\t\t\ny-1\t0\t0\t0\t\t", "x-", {"x-10", "x-1"}, {"Shell", "Shell"}},
  };
  for (const auto& c : cases) {
    auto rows = parse_shells(c.out, c.prefix);
    std::vector<std::string> ids, names;
    for (const auto& r : rows) {
      ids.push_back(r.id);
      names.push_back(r.name);
    }
    EXPECT_EQ(ids, c.ids) << c.out;
    EXPECT_EQ(names, c.names) << c.out;
  }
  auto row = parse_shells("x-1\tlate\t2\t1\tA\t", "x-");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].created, 0);
  EXPECT_EQ(row[0].attached, 2);
  EXPECT_TRUE(row[0].ended);
}

TEST(Shells, OneLineLabels) {
  EXPECT_EQ(one_line("  a\tb\nc\x7f  ", 60), "abc");
  EXPECT_EQ(one_line(std::string(70, 'x'), 60), std::string(60, 'x'));
  EXPECT_EQ(one_line("ééé", 2), "éé");
}

TEST_F(Live, LabelledShells) {
  auto ctx = Context::background();
  EXPECT_TRUE(m_.shells(ctx, "x-").empty());  // no server yet
  EXPECT_FALSE(m_.has_shell(ctx, "x-1"));
  EXPECT_TRUE(m_.restart_shell(ctx, "x-1").error().is(ErrNoShell));
  EXPECT_TRUE(m_.end_shell(ctx, "x-1").error().is(ErrNoShell));
  EXPECT_TRUE(m_.attach_shell(ctx, "x-1").error().is(ErrNoShell));
  EXPECT_TRUE(m_.start_shell(ctx, "x-1", "n", {"-x"}).error().is(ErrTarget));
  EXPECT_TRUE(m_.start_shell(ctx, "x-1", "n", {}).error().is(ErrTarget));
  ASSERT_TRUE(m_.start_shell(ctx, "x-1", "  " + std::string(70, 'L') + "\t", {"/bin/sh", "-c", "exit 3"}));
  std::vector<Shell> rows;
  ASSERT_TRUE(testing::wait_until([&] {
    rows = m_.shells(ctx, "x-");
    return rows.size() == 1 && rows[0].ended;
  }, 5s));
  EXPECT_EQ(rows[0].name, std::string(60, 'L'));
  // tmux draws the closing note once it has the exit status. tmux 3.3 now and then misses a
  // pane process's exit signal under load until its next SIGCHLD, so the server is nudged the
  // way any other child's exit would.
  std::string seen;
  EXPECT_TRUE(testing::wait_until([&] {
    auto c = m_.capture(ctx, "x-1");
    seen = c ? *c : "";
    if (seen.find("The connection closed (code 3)") != std::string::npos) return true;
    if (auto pid = m_.run(ctx, {"display-message", "-p", "#{pid}"})) ::kill(std::atoi(pid->c_str()), SIGCHLD);
    return false;
  }, 10s)) << seen;
  ASSERT_TRUE(m_.restart_shell(ctx, "x-1"));
  ASSERT_TRUE(m_.end_shell(ctx, "x-1"));
  EXPECT_FALSE(m_.has_shell(ctx, "x-1"));
  EXPECT_FALSE(server_up(ctx, "-x"));
  EXPECT_FALSE(server_up(ctx, "a\nb"));
}

}  // namespace
}  // namespace tolvo::term
