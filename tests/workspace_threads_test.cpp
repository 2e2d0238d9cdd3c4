// Turn snapshots and the review routes of direct threads on a running bridge: the fake agent
// stands on PATH as gemini and works in real git repositories, the live hub turns its working
// flag into turns, and a git in front of the real one holds each snapshot's last step while the
// test says so, to catch moves and shutdowns while snapshots run or wait; a folder outside git
// gets no turns.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/review/testrepo.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kOwner(64, 'a');

// The act lines of one phone's stream: the latest flags of each thread.
class Watch {
 public:
  explicit Watch(int port) : c_(port, kOwner, "/api/stream") {}
  bool open() { return c_.status() == 200; }
  // Reads what came; true once pred holds for the flags seen so far.
  bool until(const std::function<bool(const std::map<std::string, int>&)>& pred,
             std::chrono::milliseconds bound = 30s) {
    return wait_until([&] {
      read();
      return pred(flags_);
    }, bound, 20ms);
  }
  bool seen(const std::vector<std::string>& ids, int mask, bool on) {
    return until([&](const auto& f) {
      for (const auto& id : ids) {
        auto it = f.find(id);
        if (it == f.end() || ((it->second & mask) != 0) != on) return false;
      }
      return true;
    });
  }

 private:
  void read() {
    for (std::string line = c_.line(20ms); !line.empty(); line = c_.line(20ms)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      auto take = [&](const json& row) {
        if (row.is_object() && row.contains("flags")) flags_[row.value("id", "")] = row["flags"].get<int>();
      };
      if (j.value("t", "") == "snapshot") {
        for (const auto& row : j.value("sessions", json::array())) take(row);
      } else if (j.value("kind", "") == "session") {
        take(j["session"]);
      }
    }
  }
  StreamClient c_;
  std::map<std::string, int> flags_;
};

// A bridge whose direct threads are stopped threads of the data folder, each working in its
// own repository (and, when asked, more in plain folders after those), resumed before any phone
// watches so that the hub first sees them idle.
// Their turns last until the test writes the turn-end file; snapshots finish only while the
// hold file is absent.
struct World {
  TempDir data{"threads-review-data"};
  TempDir bin{"threads-review-bin"};
  TempDir tmp{"threads-review-tmp"};
  fs::path hold = bin.path() / "hold", log = bin.path() / "snaps.log", turn_end = bin.path() / "turn-end";
  std::vector<std::unique_ptr<review::testrepo::Repo>> repos;
  std::vector<std::unique_ptr<TempDir>> plains;
  std::vector<std::string> ids;
  std::unique_ptr<Bridge> b;

  explicit World(int threads, int plain = 0) {
    write_file(data.path() / "devices.json",
               json::array({{{"id", "own1"}, {"name", "Phone"}, {"role", "owner"},
                             {"keyHash", crypto::sha256_hex(kOwner)}, {"created", "2026-01-01T00:00:00Z"}}})
                   .dump());
    fs::create_symlink(tolvo::testing::fakeacp_binary(), bin.path() / "gemini");
    const fs::path git = review::testrepo::git_program();
    EXPECT_FALSE(git.empty()) << "no git on the search path";
    // A snapshot's last step (the only write-tree run on a private index) logs its start and
    // end, and waits while the hold file exists: a snapshot then keeps its place as long as
    // the test wants, after it has listed the folder.
    write_script(bin.path() / "git",
                 "case \" $* \" in *' write-tree '*) if [ -n \"$GIT_INDEX_FILE\" ]; then\n"
                 "  echo \"enter $$\" >> '" + log.string() + "'\n"
                 "  n=0; while [ -e '" + hold.string() + "' ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\n"
                 "  '" + git.string() + "' \"$@\"; rc=$?\n"
                 "  echo \"leave $$\" >> '" + log.string() + "'\n"
                 "  exit $rc\n"
                 "fi;; esac\n"
                 "exec '" + git.string() + "' \"$@\"\n");
    write_file(bin.path() / "scenario.json",
               json{{"methods", {{"session/prompt", {{"do", {{{"wait_file", turn_end.string()}}}}}}}}}.dump());
    for (int i = 0; i < threads; i++) {
      repos.push_back(std::make_unique<review::testrepo::Repo>());
      repos.back()->write("a.txt", "one\n");
      repos.back()->commit("base");
      ids.push_back(stopped(i, repos.back()->dir));
    }
    for (int i = 0; i < plain; i++) {
      plains.push_back(std::make_unique<TempDir>("threads-review-plain"));
      ids.push_back(stopped(threads + i, fs::canonical(plains.back()->path())));
    }
    auto r = Bridge::start({.env = {"PATH=" + bin.path().string() + ":" + tolvo::testing::search_path(),
                                    "FAKEACP_SCENARIO=" + (bin.path() / "scenario.json").string(),
                                    "GEMINI_API_KEY=g", "TMPDIR=" + tmp.path().string()},
                            .dir = data.path()});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return;
    b = std::move(*r);
    for (auto& id : ids) id = resume(id);
    for (const auto& id : ids) {
      EXPECT_TRUE(wait_until([&] { return row(id).value("status", "") == "idle"; }, 30s, 50ms)) << row(id);
    }
  }

  // Stopped thread i working in dir, as a restart finds it.
  std::string stopped(int i, const fs::path& dir) {
    std::string bare = std::string(31, '0') + std::to_string(i);
    fs::create_directories(data.path() / "acp");
    auto p = data.path() / "acp" / (bare + ".jsonl");
    std::ofstream out(p, std::ios::binary);
    out << json{{"op", "meta"}, {"meta", {{"agent", "gemini"}, {"cwd", dir.string()},
                                          {"started", "2026-01-01T00:00:00Z"}}}}.dump() << "\n"
        << json{{"op", "add"}, {"seq", 1},
                {"entry", {{"seq", 1}, {"role", "user"}, {"text", "work"}, {"at", "2026-01-01T00:00:01Z"}}}}.dump()
        << "\n";
    out.close();
    ::chmod(p.c_str(), 0600);
    return "acp-" + bare;
  }
  std::string resume(const std::string& id) {
    auto first = call("POST", "/api/sessions/" + id + "/resume", "{}");
    auto second = call("POST", "/api/sessions/" + id + "/resume",
                       json{{"confirmToken", first.second.value("confirmToken", "")}}.dump());
    EXPECT_EQ(second.first, 200) << second.second;
    return second.second.value("id", "");
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = b->call(method, path, body, bearer_headers(kOwner), 0, 30s);
    if (!r) return {0, json{{"call", r.error().message()}}};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  json row(const std::string& id) { return call("GET", "/api/sessions/" + id + "?live=1").second["session"]; }
  size_t turns(const std::string& id) { return call("GET", "/api/sessions/" + id + "/turns").second["turns"].size(); }
  void message(const std::string& id) {
    auto [st, body] = call("POST", "/api/sessions/" + id + "/message", R"({"text":"go on"})");
    EXPECT_EQ(st, 200) << body;
  }
  // Every thread starts a turn while snapshots are held; back once the hub has seen all of
  // them working and two snapshots have reached the hold.
  void all_working_held(Watch& watch) {
    ASSERT_TRUE(watch.open());
    ASSERT_TRUE(watch.seen(ids, 1, false));
    write_file(hold, "");
    for (const auto& id : ids) message(id);
    ASSERT_TRUE(watch.seen(ids, 1, true));
    ASSERT_TRUE(wait_until([&] { return snaps().first >= 2; }, 30s)) << b->out();
  }
  // The snapshot processes that reached write-tree and those that left it.
  std::pair<int, int> snaps() const {
    int enter = 0, leave = 0;
    for (const auto& line : str::split(read_file(log), '\n')) {
      enter += line.starts_with("enter ");
      leave += line.starts_with("leave ");
    }
    return {enter, leave};
  }
  // The most write-trees the log shows running at once.
  int most_at_once() const {
    int now = 0, most = 0;
    for (const auto& line : str::split(read_file(log), '\n')) {
      if (line.starts_with("enter ")) most = std::max(most, ++now);
      if (line.starts_with("leave ")) now--;
    }
    return most;
  }
};

// "status path" of each listed file, in order.
std::vector<std::string> listed(const json& body) {
  std::vector<std::string> out;
  for (const auto& f : body.value("files", json::array())) {
    out.push_back(f.value("status", "") + " " + f.value("path", ""));
  }
  return out;
}

// A turn that ends while its start snapshot still runs gets one more snapshot, of its end:
// the turn shows what the agent wrote. Then the review routes on that direct thread.
TEST(DirectThreadReview, ATurnEndingDuringItsStartSnapshot) {
  World w(1);
  ASSERT_TRUE(w.b);
  auto& repo = *w.repos[0];
  const std::string id = w.ids[0];
  // A branch of its own over main, which a bare origin knows as its default.
  TempDir origin{"threads-review-origin"};
  repo.git({"init", "-q", "--bare", origin.path().string()});
  repo.git({"remote", "add", "origin", origin.path().string()});
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"remote", "set-head", "origin", "main"});
  repo.git({"checkout", "-q", "-b", "feat"});
  repo.write("a.txt", "two\n");
  repo.commit("feat");

  Watch watch(w.b->port());
  ASSERT_TRUE(watch.open());
  ASSERT_TRUE(watch.seen({id}, 1, false));
  write_file(w.hold, "");
  w.message(id);
  ASSERT_TRUE(wait_until([&] { return w.snaps().first >= 1; }, 30s)) << w.b->out();
  ASSERT_TRUE(watch.seen({id}, 1, true));
  // The start snapshot has listed the folder and waits; the agent writes, and its turn ends.
  repo.write("turn.txt", "written in the turn\n");
  write_file(w.turn_end, "");
  ASSERT_TRUE(watch.seen({id}, 1, false)) << w.row(id);
  EXPECT_EQ(w.snaps(), std::make_pair(1, 0));
  fs::remove(w.hold);
  ASSERT_TRUE(wait_until([&] { return w.turns(id) == 1; }, 30s)) << w.b->out();
  EXPECT_EQ(w.snaps(), std::make_pair(2, 2));

  const std::string at = "/api/sessions/" + id + "/";
  auto [tst, turns] = w.call("GET", at + "turns");
  ASSERT_EQ(tst, 200);
  ASSERT_EQ(turns["turns"].size(), 1u) << turns;
  EXPECT_EQ(turns["turns"][0]["n"], 1);
  struct Case {
    std::string scope;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"turn", {"A turn.txt"}},
      {"turn:1", {"A turn.txt"}},
      {"", {"M a.txt", "A turn.txt"}},
      {"uncommitted", {"A turn.txt"}},
      {"branch", {"M a.txt"}},
  };
  for (const auto& c : cases) {
    auto [st, body] = w.call("GET", at + "changes?scope=" + c.scope);
    ASSERT_EQ(st, 200) << c.scope << body;
    EXPECT_EQ(listed(body), c.files) << c.scope << body;
  }
  EXPECT_EQ(w.call("GET", at + "changes?scope=turn:2").second["error"], "no_scope");
  auto [fst, file] = w.call("GET", at + "changes/file?scope=turn&path=turn.txt");
  ASSERT_EQ(fst, 200) << file;
  EXPECT_NE(file["diff"].get<std::string>().find("+written in the turn"), std::string::npos) << file;
  EXPECT_EQ(w.call("GET", at + "changes/file?scope=turn&path=a.txt").second["error"], "not_found");

  // Viewed until the agent writes the file again.
  auto blob_of = [&](const std::string& path) {
    const json all = w.call("GET", at + "changes").second;
    for (const auto& f : all["files"]) {
      if (f["path"] == path) return f;
    }
    return json();
  };
  auto [vst, v] = w.call("POST", at + "viewed",
                         json{{"path", "turn.txt"}, {"blob", blob_of("turn.txt")["blob"]}, {"on", true}}.dump());
  ASSERT_EQ(vst, 200) << v;
  EXPECT_EQ(blob_of("turn.txt")["viewed"], true);
  EXPECT_EQ(blob_of("a.txt")["viewed"], false);
  repo.write("turn.txt", "written again\n");
  EXPECT_EQ(blob_of("turn.txt")["viewed"], false);

  // A direct thread's record names no branch, so there is no pull request to merge.
  auto [mst, merge] = w.call("POST", at + "merge", R"({"method":"squash"})");
  EXPECT_EQ(mst, 409) << merge;
  EXPECT_EQ(merge["error"], "no_branch");
  // The repository's own index and HEAD are untouched, and no private index is left.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? turn.txt\n");
  for (const auto& e : fs::directory_iterator(w.tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tolvo-review-index-")) << e.path();
  }
}

// Five threads end their turns together: two snapshots run at once and three wait, and every
// turn is recorded once the holds lift.
TEST(DirectThreadReview, FiveTurnsEndingTogetherTwoSnapshotsAtOnce) {
  World w(5);
  ASSERT_TRUE(w.b);
  Watch watch(w.b->port());
  ASSERT_NO_FATAL_FAILURE(w.all_working_held(watch));
  for (int i = 0; i < 5; i++) w.repos[i]->write("t" + std::to_string(i) + ".txt", "turn\n");
  write_file(w.turn_end, "");
  ASSERT_TRUE(watch.seen(w.ids, 1, false));
  EXPECT_EQ(w.snaps(), std::make_pair(2, 0));
  for (const auto& id : w.ids) EXPECT_EQ(w.turns(id), 0u) << id;

  fs::remove(w.hold);
  for (const auto& id : w.ids) {
    EXPECT_TRUE(wait_until([&] { return w.turns(id) == 1; }, 60s)) << id << "\n" << w.b->out();
  }
  // A start and an end each, never more than two at once.
  EXPECT_EQ(w.snaps(), std::make_pair(10, 10));
  EXPECT_LE(w.most_at_once(), 2);
}

// The bridge shutting down while snapshots wait for a place: it ends promptly, the waiting
// ones never run, the running ones' git is ended, and the store records no turn.
TEST(DirectThreadReview, ShutdownWhileSnapshotsWait) {
  World w(5);
  ASSERT_TRUE(w.b);
  Watch watch(w.b->port());
  ASSERT_NO_FATAL_FAILURE(w.all_working_held(watch));
  std::vector<int> held;
  for (const auto& line : str::split(read_file(w.log), '\n')) {
    if (line.starts_with("enter ")) held.push_back(std::stoi(line.substr(6)));
  }

  w.b->signal(SIGTERM);
  ASSERT_TRUE(w.b->wait_exit(30s)) << "the bridge still runs:\n" << w.b->out();
  for (int pid : held) EXPECT_TRUE(wait_until([&] { return !tolvo::testing::process_alive(pid); }, 10s)) << pid;
  EXPECT_EQ(w.snaps(), std::make_pair(2, 0));
  auto stored = json::parse(read_file(w.data.path() / "review.json"), nullptr, false);
  // No file at all: never written.
  const json sessions = stored.is_object() ? stored.value("sessions", json::object()) : json::object();
  for (const auto& [sid, rec] : sessions.items()) {
    EXPECT_TRUE(rec.value("turns", json::array()).empty()) << sid << ": " << rec;
  }
  for (const auto& e : fs::directory_iterator(w.tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tolvo-review-index-")) << e.path();
  }
}

// A thread whose folder is no repository gets no turns, though it works like the other, and
// its review answers that git is not there.
TEST(DirectThreadReview, AFolderOutsideGitGetsNoTurns) {
  World w(1, 1);
  ASSERT_TRUE(w.b);
  Watch watch(w.b->port());
  ASSERT_TRUE(watch.open());
  ASSERT_TRUE(watch.seen(w.ids, 1, false));
  for (const auto& id : w.ids) w.message(id);
  ASSERT_TRUE(watch.seen(w.ids, 1, true));
  write_file(w.turn_end, "");
  ASSERT_TRUE(watch.seen(w.ids, 1, false));
  ASSERT_TRUE(wait_until([&] { return w.turns(w.ids[0]) == 1; }, 30s)) << w.b->out();
  EXPECT_EQ(w.turns(w.ids[1]), 0u);
  auto [st, body] = w.call("GET", "/api/sessions/" + w.ids[1] + "/changes?scope=turn");
  EXPECT_EQ(st, 200) << body;
  EXPECT_EQ(body["vcs"]["reason"], "not_git") << body;
  EXPECT_EQ(body["files"], json::array());
}

}  // namespace
}  // namespace tolvo::test
