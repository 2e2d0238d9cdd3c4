// The workspace group's own rules: texts and paths for phones, the diff cap and scopes, the
// snapshot book's collapsing and places, and the merged-branch watch over real git and a
// stand-in gh. The routes themselves run on a real bridge in tests/workspace_test.cpp.
#include "internal/httpapi/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/inbox/inbox.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(WorkspaceTexts, PathsForPhones) {
  struct Case {
    std::string raw, worktree, phone, base;
    std::optional<std::string> diffable;
  };
  const std::vector<Case> cases = {
      {"/w/docs/notes.txt", "/w", "docs/notes.txt", "notes.txt", "docs/notes.txt"},
      {"/etc/hosts", "/w", "hosts", "hosts", std::nullopt},
      {"a/../../etc/passwd", "", "passwd", "passwd", std::nullopt},
      {"./src//main.c", "/w/", "src/main.c", "main.c", "src/main.c"},
      {"C:\\repo\\x.txt", "", "x.txt", "x.txt", std::nullopt},
      {"/w", "/w", "", "w", std::nullopt},
      {"  ", "", "", "  ", std::nullopt},  // only the display forms trim
      {"dir/", "", "dir", "dir", "dir"},
      {std::string(181, 'a'), "", std::string(180, 'a'), std::string(180, 'a'), std::nullopt},
      {std::string(180, 'a'), "", std::string(180, 'a'), std::string(180, 'a'), std::string(180, 'a')},
      {std::string("a\0b", 3), "", std::string("a\0b", 3), std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(phone_path(c.raw, c.worktree), c.phone);
    EXPECT_EQ(path_base(c.raw), c.base);
    EXPECT_EQ(diffable_path(c.raw, c.worktree), c.diffable);
  }
  EXPECT_EQ(path_base("/"), "");
  EXPECT_EQ(path_base(".."), "");
  EXPECT_EQ(git_error_text({{"message", ""}, {"error", "fatal: not a git repository: /Users/me/x"}}),
            "fatal: not a git repository: [path]");
  EXPECT_EQ(git_error_text({{"code", 5}}), "Git is unavailable for this session.");
}

TEST(WorkspaceTexts, DiffCapAndScopes) {
  const std::string line = std::string(9, 'x') + "\n";
  struct Cap {
    std::string text;
    size_t limit;
    std::string want;
    bool cut;
  };
  const std::vector<Cap> caps = {
      {line + line, 20, line + line, false},
      {line + line + "y", 20, line + line, true},
      {"\n" + std::string(30, 'z'), 20, "\n" + std::string(19, 'z'), true},
      {std::string(30, 'z'), 20, std::string(20, 'z'), true},
      // a character split by the cut is dropped
      {std::string(19, 'z') + "\xc3\xa9" + "z", 20, std::string(19, 'z'), true},
  };
  for (const auto& c : caps) EXPECT_EQ(cap_diff(c.text, c.limit), std::make_pair(c.want, c.cut)) << c.text;

  for (const char* ok : {"changes", "uncommitted", "branch", "turn", "turn:1", "turn:1000"}) EXPECT_EQ(review_scope(ok), ok);
  EXPECT_EQ(review_scope("  "), "changes");
  EXPECT_EQ(review_scope(" turn "), "turn");
  for (const char* bad : {"turn:0", "turn:1001", "turn:01", "turn:+3", "turn: 3", "Turn", "turn:", "all"}) {
    EXPECT_FALSE(review_scope(bad)) << bad;
  }
}

// Snapshots the test holds inside their run until it lets them go.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;  // "id kind", in the order they began
  int running = 0, most = 0;
  bool hold = true;

  SnapBook::Snap snap() {
    return [this](const std::string& id, const std::string& kind) {
      std::unique_lock l(mu);
      ran.push_back(id + " " + kind);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      running--;
    };
  }
  bool began(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return ran.size() >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(SnapBook, MovesDuringASnapshotCollapse) {
  struct Case {
    std::vector<std::string> moves;  // after the first "start", while it runs
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"end"}, {"t start", "t end"}},
      {{"end", "start"}, {"t start", "t end"}},
      {{"start"}, {"t start", "t start"}},
      {{"start", "end", "start", "end"}, {"t start", "t end"}},
      {{}, {"t start"}},
  };
  for (const auto& c : cases) {
    Held h;
    {
      SnapBook book(Context::background(), h.snap());
      book.move("t", "start");
      ASSERT_TRUE(h.began(1));
      for (const auto& m : c.moves) book.move("t", m);
      h.release();
      ASSERT_TRUE(tolvo::testing::wait_until([&] { return book.busy() == 0; }, 5s));
    }
    EXPECT_EQ(h.ran, c.want);
  }
}

TEST(SnapBook, TwoAtOnceAndWaitersEndWithTheBase) {
  Held h;
  {
    SnapBook book(Context::background(), h.snap());
    for (int i = 0; i < 5; i++) book.move("t" + std::to_string(i), "end");
    ASSERT_TRUE(h.began(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.ran.size(), 2u);
    h.release();
    ASSERT_TRUE(tolvo::testing::wait_until([&] { return book.busy() == 0; }, 5s));
  }
  EXPECT_EQ(h.ran.size(), 5u);
  EXPECT_EQ(h.most, 2);

  // Shutting down while three wait for a place: they end without running.
  Held stuck;
  auto base = Context::background().child();
  {
    SnapBook book(base, stuck.snap());
    for (int i = 0; i < 5; i++) book.move("t" + std::to_string(i), "end");
    ASSERT_TRUE(stuck.began(2));
    base.cancel();
    ASSERT_TRUE(tolvo::testing::wait_until([&] { return book.busy() == 2; }, 5s));
    stuck.release();
  }
  EXPECT_EQ(stuck.ran.size(), 2u);
}

// The daemon as the watch sees it: each session's record by its id.
class Records : public daemon::Caller {
 public:
  std::map<std::string, json> sessions;
  Result<json> call(const Context&, const json& req, const daemon::Opt&) override {
    auto it = sessions.find(req.value("sessionId", ""));
    return json{{"type", "session:get"}, {"session", it == sessions.end() ? json(nullptr) : it->second}};
  }
  daemon::Snapshot snapshot() override { return {}; }
};

// The watch over real git and a gh that reads its pull request from a file and counts its calls.
struct Watch {
  review::testrepo::Repo repo;
  tolvo::testing::FakePrograms bin;
  tolvo::testing::TempDir data{"workspace-watch"};
  std::shared_ptr<Records> daemon = std::make_shared<Records>();
  std::shared_ptr<inbox::Store> inbox = inbox::Store::open(data.path().string(), *log::default_logger());
  std::mutex mu;
  std::vector<std::string> restamps;
  std::unique_ptr<Workspace> ws;

  Watch() {
    repo.commit();
    bin.add("gh", "echo x >> '" + (data.path() / "calls").string() + "'\n"
                  "if [ -f '" + (data.path() / "signed-out").string() + "' ]; then echo 'run gh auth login' >&2; exit 1; fi\n"
                  "cat '" + (data.path() / "pr.json").string() + "'\n");
    pr("MERGED");
    auto sessions = std::make_shared<Sessions>(Sessions::Deps{.daemon = daemon});
    ws = std::make_unique<Workspace>(Workspace::Deps{
        .sessions = sessions,
        .git = review::Git(proc::merge_env(repo.env(), {"PATH=" + bin.path()})),
        .inbox = inbox,
        .restamp = [this](const std::string& id) {
          std::lock_guard l(mu);
          restamps.push_back(id);
        },
    });
  }
  std::vector<std::string> restamped() {
    std::lock_guard l(mu);
    return restamps;
  }
  void pr(const std::string& state) {
    tolvo::testing::write_file(data.path() / "pr.json", json{{"number", 7}, {"state", state}, {"title", "T"}}.dump());
  }
  int gh_calls() {
    auto text = tolvo::testing::read_file(data.path() / "calls");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  json row(const std::string& id, json flags, json extra = json::object()) {
    daemon->sessions[id] = {{"id", id}, {"worktreePath", repo.dir.string()}, {"branch", "feat"}};
    json r = {{"id", id}, {"flags", flags}, {"branch", "feat"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

TEST(MergedWatch, SettlesDoneThreadsOnceEveryTenMinutes) {
  Watch w;
  auto t0 = std::chrono::system_clock::now();
  std::vector<json> rows = {w.row("sess-done1", 8), w.row("sess-work1", 1), w.row("sess-pin01", 9, {{"pinned", true}}),
                            w.row("sess-setl1", 8, {{"settled", true}}), w.row("sess-nobr1", 8, {{"branch", ""}}),
                            w.row("sess-done2", 8.0)};
  w.ws->check_merged(rows, t0);
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return w.restamped().size() == 2; }, 10s));
  EXPECT_EQ(w.restamped(), (std::vector<std::string>{"sess-done1", "sess-done2"}));
  EXPECT_EQ(w.gh_calls(), 2);
  EXPECT_EQ(w.inbox->get("sess-done1").settled_by, "auto");

  // Within ten minutes nothing is asked; after them the settled threads stay settled.
  w.ws->check_merged(rows, t0 + 9min);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.gh_calls(), 2);
  w.ws->check_merged(rows, t0 + 10min);
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return w.gh_calls() == 4; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.restamped().size(), 2u);

  // Signed out, the sweep stops at its first candidate; an open pull request settles nothing.
  Watch out;
  tolvo::testing::write_file(out.data.path() / "signed-out", "");
  out.ws->check_merged({out.row("sess-done1", 8), out.row("sess-done2", 8)}, t0);
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return out.gh_calls() == 1; }, 10s));
  Watch open;
  open.pr("OPEN");
  open.ws->check_merged({open.row("sess-done1", 8)}, t0);
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return open.gh_calls() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(open.restamped().empty());
  EXPECT_FALSE(open.inbox->get("sess-done1").settled);
}

}  // namespace
}  // namespace tolvo::httpapi
