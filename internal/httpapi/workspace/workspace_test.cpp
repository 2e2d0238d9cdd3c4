// The workspace group's own rules: texts and paths for phones, the diff cap and scopes, the
// snapshot book's collapsing and places, and the merged-branch watch over real git and a
// stand-in gh. The routes themselves run on a real bridge in tests/workspace_test.cpp.
#include "internal/httpapi/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

TEST(DeskReplies, LinksAreShownOnlyWhenPublic) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"https://github.com/o/r/pull/1", "https://github.com/o/r/pull/1"},
      {" HTTPS://example.com/x ", "https://example.com/x"},
      {"http://192.168.1.20:8080/", "http://192.168.1.20:8080/"},
      {"http://localhost:3000/", ""},
      {"http://app.localhost/", ""},
      {"http://127.5.5.5/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"https://user:pw@example.com/", ""},
      {"ftp://example.com/", ""},
      {"https:///path", ""},
      {"not a link", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_public_url(c.raw), c.want) << c.raw;
  json urls = json::array({"https://a.example/", {{"url", "https://a.example/"}}, {{"url", ""}, {"href", "https://a.example/"}},
                           {{"href", "https://b.example/"}}, 7, "http://localhost/"});
  for (int i = 0; i < 30; i++) urls.push_back("https://c.example/" + std::to_string(i));
  auto got = phone_urls(urls);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], "https://a.example/");
  EXPECT_EQ(got[1], "https://b.example/");
  EXPECT_EQ(got[19], "https://c.example/17");
  EXPECT_TRUE(project_pr({{"url", "https://localhost/pr/1"}}).is_null());
  EXPECT_EQ(project_pr({{"url", "https://github.com/o/r/pull/2"}, {"number", 2.0}, {"isDraft", false}, {"state", 5}}),
            (json{{"url", "https://github.com/o/r/pull/2"}, {"number", 2}, {"isDraft", false}}));
}

TEST(DeskReplies, StatusRowsCountsAndSummary) {
  json files = json::array();
  for (int i = 0; i < 247; i++) files.push_back({{"path", "/w/f" + std::to_string(i)}, {"status", "M"}, {"staged", i % 2 == 0}});
  files.push_back({{"path", "/etc/hosts"}, {"status", "?"}, {"staged", false}});
  files.push_back({{"path", "a/../../x"}, {"status", "??"}, {"staged", false}});
  files.push_back({{"path", "new"}, {"status", "?"}, {"staged", true}});
  json git = project_git({{"branch", "main"}, {"ahead", 2.9}, {"behind", "1"}, {"files", files}}, "/w");
  EXPECT_EQ(git["files"].size(), 100u);
  EXPECT_EQ(git["staged"].get<int>() + git["modified"].get<int>() + git["untracked"].get<int>(), 250);
  EXPECT_EQ(git["untracked"], 1);
  EXPECT_EQ(git["ahead"], 2);
  EXPECT_EQ(git["behind"], 0);
  EXPECT_EQ(git["files"][0], (json{{"path", "f0"}, {"status", "M"}, {"staged", true}, {"diffable", true}}));
  json odd = project_git({{"files", {{{"path", "/etc/hosts"}, {"status", "MODIFIED!!"}}}}}, "/w");
  EXPECT_EQ(odd["files"][0], (json{{"path", "hosts"}, {"status", "MODIFIED"}, {"staged", false}}));
  EXPECT_TRUE(shown_diffable({{"files", files}}, "/w", "f99"));
  EXPECT_FALSE(shown_diffable({{"files", files}}, "/w", "f100"));
  EXPECT_FALSE(shown_diffable({{"files", {{{"path", "/etc/hosts"}}}}}, "/w", "hosts"));

  EXPECT_EQ(status_summary({{"branch", "main"}, {"clean", true}, {"ahead", 2}}), "main \u00b7 Clean \u00b7 2 ahead");
  EXPECT_EQ(status_summary(json::object()), "0 staged \u00b7 0 modified \u00b7 0 untracked");
  EXPECT_EQ(short_hash(" abcdef0123 "), "abcdef0");
  EXPECT_EQ(short_hash("ABCDEF0123"), "");
  EXPECT_EQ(short_hash("abc"), "");
  EXPECT_EQ(skill_ref("abc"), "ba7816bf8f01cfea");

  json commits = json::array({{{"message", "  first line \r\nmore"}, {"hash", std::string(40, 'e')}, {"author", std::string(90, 'x')}},
                              {{"date", "today"}}, 5});
  for (int i = 0; i < 12; i++) commits.push_back({{"shortHash", "c" + std::to_string(i)}});
  json rows = project_commits(commits);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (json{{"shortHash", "eeeeeee"}, {"subject", "first line"}, {"author", std::string(80, 'x')}}));
  EXPECT_EQ(rows[9]["shortHash"], "c8");
}

TEST(DeskReplies, DiffShapesAndTheLineDiff) {
  EXPECT_EQ(unified_lines({"x", ""}, {"y", ""}), "--- a\n+++ b\n-x\n+y\n \n");
  EXPECT_EQ(unified_lines({""}, {"abc"}), "--- a\n+++ b\n-\n+abc\n");
  EXPECT_EQ(unified_lines({"a", "b", "c"}, {"a", "c", "d"}), "--- a\n+++ b\n a\n-b\n c\n+d\n");
  struct Case {
    const char* name;
    json reply;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"patch first", {{"unifiedDiff", "P"}, {"original", "a"}, {"modified", "b"}}, "P"},
      {"empty patch, then patch", {{"unifiedDiff", ""}, {"patch", "Q"}}, "Q"},
      {"nested", {{"diff", {{"patch", "N"}}}}, "N"},
      {"two versions", {{"original", "x\n"}, {"modified", "y\n"}}, "--- a\n+++ b\n-x\n+y\n \n"},
      {"binary", {{"original", std::string("a\0b", 3)}, {"modified", "b"}}, std::nullopt},
      {"too long", {{"original", std::string(401, '\n')}, {"modified", "b"}}, std::nullopt},
      {"nothing", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = diff_text(c.reply);
    EXPECT_EQ(got ? std::optional<std::string>(got->first) : std::nullopt, c.want) << c.name;
  }
  auto big = diff_text({{"patch", std::string(25000, 'p')}});
  EXPECT_EQ(big->first.size(), 20000u);
  EXPECT_TRUE(big->second);
}

TEST(DeskReplies, ProjectLists) {
  json trees;
  trees["worktrees"] = json::array({{{"path", "/w/main"}, {"branch", "main"}, {"isMain", true}}, {{"name", ".."}},
                                    {{"path", ""}}, {{"name", "b"}, {"isMain", "true"}}});
  for (int i = 0; i < 60; i++) trees["worktrees"].push_back({{"name", "t" + std::to_string(i)}});
  json rows = project_worktrees(trees);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0], (json{{"name", "main"}, {"branch", "main"}, {"main", true}}));
  EXPECT_EQ(rows[1], (json{{"name", "b"}}));
  json skills = project_skills({{"skills", {{{"skillPath", "skills/a.md"}, {"description", "d"}}, {{"name", "none"}},
                                            {{"path", "/abs/s.md"}, {"name", "abs"}}}}});
  EXPECT_EQ(skills, (json{{{"name", "a.md"}, {"ref", skill_ref("skills/a.md")}, {"description", "d"}, {"path", "skills/a.md"}},
                          {{"name", "abs"}, {"ref", skill_ref("/abs/s.md")}}}));
  EXPECT_EQ(project_rules({{"rules", {{{"name", ".."}, {"path", "r.md"}}, {{"path", "/"}}, {{"path", "x/y.md"}, {"scope", "p"}}}}}),
            (json{{{"name", ".."}, {"path", "r.md"}}, {{"name", "y.md"}, {"path", "x/y.md"}, {"scope", "p"}}}));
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

// Calls for one place share a run and its marks for two seconds; one folder runs two at once
// at most; a run whose caller went away is not kept.
TEST(MarksBook, ABurstCostsOneRun) {
  std::atomic<int64_t> ahead_ms{0};
  const auto start = MarksBook::Clock::now();
  MarksBook book([&] { return start + std::chrono::milliseconds(ahead_ms.load()); });
  std::atomic<int> runs{0}, at_once{0}, most{0};
  auto run = [&](const Context&) {
    int n = ++at_once;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    ++runs;
    std::this_thread::sleep_for(100ms);
    --at_once;
    codefolder::Marks m;
    m.words["a.txt"] = "modified";
    return m;
  };
  auto burst = [&](int n, auto real_of) {
    std::vector<std::thread> ts;
    std::atomic<int> marked{0};
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        if (book.get(Context::background(), "/w", real_of(i), run).words.contains("a.txt")) ++marked;
      });
    }
    for (auto& t : ts) t.join();
    return marked.load();
  };
  EXPECT_EQ(burst(16, [](int) { return std::string(); }), 16);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(burst(4, [](int) { return std::string(); }), 4);
  EXPECT_EQ(runs.load(), 1);
  ahead_ms = 2000;
  EXPECT_EQ(burst(4, [](int) { return std::string(); }), 4);
  EXPECT_EQ(runs.load(), 2);

  most = 0;
  EXPECT_EQ(burst(6, [](int i) { return "d" + std::to_string(i); }), 6);
  EXPECT_EQ(runs.load(), 8);
  EXPECT_LE(most.load(), MarksBook::kRunsPerFolder);
  EXPECT_LE(book.size(), MarksBook::kKept);

  Context gone = Context::background().child();
  auto cut = [&](const Context& c) {
    gone.cancel();
    return run(c);
  };
  book.get(gone, "/w", "cut", cut);
  EXPECT_EQ(runs.load(), 9);
  EXPECT_FALSE(book.get(gone, "/w", "cut", run).words.contains("a.txt"));  // waiting is over for a gone caller
  book.get(Context::background(), "/w", "cut", run);
  EXPECT_EQ(runs.load(), 10);
}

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
