// The files-access records and model: the stage of a stored identity, the rows, button and note,
// the companion's own folder reads, and asking against the stand-in bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Tolvo_Companion/core/desk/files.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using FilesAccess::Row;
using FilesAccess::Stage;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;
using namespace std::chrono_literals;

TEST(FilesAccess, StageOfTheStoredIdentity) {
  struct Case {
    std::optional<FilesAsked> stored;
    std::optional<std::string> team, bundle;
    Stage stage;
  } cases[] = {
      {FilesAsked{"T", "B"}, "T", "B", Stage::asked},
      {FilesAsked{"T", "B"}, "U", "B", Stage::ask_again},
      {FilesAsked{"T", "B"}, "T", "C", Stage::ask_again},
      {FilesAsked{"", "B"}, std::nullopt, "B", Stage::asked},  // unsigned copy, same bundle
      {FilesAsked{"T", ""}, "T", std::nullopt, Stage::asked},
      {FilesAsked{"T", "B"}, std::nullopt, "B", Stage::ask_again},
      {std::nullopt, "T", "B", Stage::not_asked},
  };
  for (const auto& c : cases) EXPECT_EQ(FilesAccess::stage(c.stored, c.team, c.bundle), c.stage);
  EXPECT_EQ(FilesAsked::decode(FilesAsked{"T", "B"}.encode()), (FilesAsked{"T", "B"}));
  for (const char* bad : {"", "{}", R"({"team":"T"})", R"({"team":1,"bundle":"B"})", "[]"})
    EXPECT_EQ(FilesAsked::decode(bad), std::nullopt) << bad;
}

TEST(FilesAccess, ListSkipsBadEntries) {
  auto got = FilesAccess::list(
      R"({"folders":[{"name":"Desktop","path":"/h/Desktop","state":"allowed"},{"name":"Documents","path":"/h/D"},)"
      R"({"name":"Downloads","path":7,"state":"allowed"},"x"],"other":1})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<FolderAccess>{{"Desktop", "/h/Desktop", "allowed"}}));
  for (const char* empty : {"{}", R"({"folders":null})"}) EXPECT_EQ(FilesAccess::list(empty), std::vector<FolderAccess>{});
  for (const char* bad : {"not json", "[]", R"({"folders":{}})", R"({"folders":"x"})"})
    EXPECT_EQ(FilesAccess::list(bad), std::nullopt) << bad;
}

TEST(FilesAccess, RowsButtonAndNote) {
  auto f = [](const char* name, const char* state) { return FolderAccess{name, std::string("/h/") + name, state}; };
  using Answer = std::optional<std::vector<FolderAccess>>;
  const std::vector<Row> not_asked = {{"Downloads", "Not asked yet", false},
                                      {"Desktop", "Not asked yet", false},
                                      {"Documents", "Not asked yet", false}};
  const std::vector<Row> not_known = {{"Downloads", "Not known", false},
                                      {"Desktop", "Not known", false},
                                      {"Documents", "Not known", false}};
  const Answer mixed = std::vector{f("Downloads", "allowed"), f("Desktop", "missing"), f("Documents", "refused")};
  struct Case {
    const char* what;
    Stage stage;
    Answer answer;
    std::vector<Row> rows;
    std::optional<std::string_view> button;
    std::string_view note;
  } cases[] = {
      {"never asked", Stage::not_asked, mixed, not_asked, "Allow\u2026", FilesAccess::why},
      {"signed differently", Stage::ask_again, mixed, not_asked, "Ask again", FilesAccess::ask_again_line},
      {"mixed",
       Stage::asked,
       mixed,
       {{"Downloads", "Allowed", true}, {"Desktop", "Not on this Mac", true}, {"Documents", "Not allowed", false}},
       "Open Settings",
       FilesAccess::refused_help},
      {"all allowed or missing",
       Stage::asked,
       std::vector{f("Documents", "allowed"), f("Desktop", "missing"), f("Downloads", "allowed"), f("Other", "refused")},
       {{"Downloads", "Allowed", true}, {"Desktop", "Not on this Mac", true}, {"Documents", "Allowed", true}},
       std::nullopt,
       FilesAccess::allowed_line},
      {"no answer yet", Stage::asked, std::nullopt, not_known, "Open Settings", FilesAccess::refused_help},
      {"empty answer", Stage::asked, std::vector<FolderAccess>{}, not_known, "Open Settings", FilesAccess::refused_help},
      {"first entry counts, unknown word",
       Stage::asked,
       std::vector{f("Downloads", "refused"), f("Downloads", "allowed"), f("Desktop", "sleepy"), f("Documents", "allowed")},
       {{"Downloads", "Not allowed", false}, {"Desktop", "Not known", false}, {"Documents", "Allowed", true}},
       "Open Settings",
       FilesAccess::refused_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = FilesAccess::rows(c.stage, c.answer);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(FilesAccess::button(c.stage, rows), c.button);
    EXPECT_EQ(FilesAccess::note(c.stage, rows), c.note);
  }
}

// The own reads as the bridge reads: a listed folder, a missing one, and one another user made
// unreadable. Root reads past file modes, so then the read runs as another user in a child.
TEST(FilesAccess, OwnReadsOfTheThreeFolders) {
  TempDir home{"files-home"};
  std::filesystem::create_directory(home.path() / "Downloads");
  std::filesystem::create_directory(home.path() / "Documents");
  ::chmod((home.path() / "Documents").c_str(), 0700);
  ::chmod(home.path().c_str(), 0755);
  std::vector<FolderAccess> got;
  if (::geteuid() != 0) {
    ::chmod((home.path() / "Documents").c_str(), 0);
    got = FilesAccess::touched(files::folder_state, home.path().string());
    ::chmod((home.path() / "Documents").c_str(), 0700);
  } else {
    // Downloads is the other user's to read; Documents stays root's alone.
    ASSERT_EQ(::chown((home.path() / "Downloads").c_str(), 65534, 65534), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      std::string states;
      for (const auto& f : FilesAccess::touched(files::folder_state, home.path().string())) states += f.state + "\n";
      (void)!::write(fds[1], states.data(), states.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> states;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      states.push_back(out.substr(at, nl - at));
    ASSERT_EQ(states.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
      got.push_back({std::string(FilesAccess::folders[i]), (home.path() / FilesAccess::folders[i]).string(), states[i]});
  }
  EXPECT_EQ(got, (std::vector<FolderAccess>{{"Downloads", (home.path() / "Downloads").string(), "allowed"},
                                            {"Desktop", (home.path() / "Desktop").string(), "missing"},
                                            {"Documents", (home.path() / "Documents").string(), "refused"}}));
  EXPECT_EQ(FilesAccess::rows(Stage::asked, got),
            (std::vector<Row>{{"Downloads", "Allowed", true}, {"Desktop", "Not on this Mac", true},
                              {"Documents", "Not allowed", false}}));
}

class FilesModel : public ::testing::Test {
 protected:
  FilesModel() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    write_file(dir_.path() / "data" / "local.key", "key-1\n");
  }
  std::unique_ptr<FilesAccessModel> model(FilesIdentity id = {std::nullopt, "com.example.companion"}) {
    auto m = std::make_unique<FilesAccessModel>(requests_, host_.defaults, "com.example.companion", id,
                                                (dir_.path() / "home").string());
    m->touch = [this](const std::string& p) {
      touched_.push_back(p);
      return std::string("allowed");
    };
    return m;
  }
  void run(Task<void> t) {
    scope_.spawn(std::move(t));
    ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  std::optional<FilesAsked> stored() {
    auto v = host_.defaults.get("com.example.companion", "files.asked");
    return v && v->is_string() ? FilesAsked::decode(v->get<std::string>()) : std::nullopt;
  }
  size_t reads() { return fake_.requests("GET /companion/folders").size(); }

  TempDir dir_;
  ScopedEnv env_;
  FakeBridge fake_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  testing::FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  std::vector<std::string> touched_;
  Scope scope_{ex_};
};

const char* kAnswer =
    R"({"folders":[{"name":"Downloads","path":"/h/Downloads","state":"allowed"},)"
    R"({"name":"Desktop","path":"/h/Desktop","state":"refused"},{"name":"Documents","path":"/h/Documents","state":"missing"}]})";

TEST_F(FilesModel, AskThroughTheBridgeThenLoad) {
  auto m = model();
  run(m->load());
  EXPECT_EQ(m->stage(), Stage::not_asked);
  EXPECT_EQ(reads(), 0u);  // nothing asked: nothing read

  fake_.answer("GET /companion/folders", Canned{.status = 200, .body = kAnswer, .delay = 200ms});
  scope_.spawn(m->ask());
  EXPECT_TRUE(m->busy());
  EXPECT_EQ(m->note(), FilesAccess::asking);
  scope_.spawn(m->ask());  // a second press does nothing
  scope_.spawn(m->load());  // nor does a load meanwhile fetch
  ASSERT_TRUE(ex_.run_until([&] { return !m->busy(); }));
  EXPECT_EQ(reads(), 1u);
  EXPECT_EQ(m->stage(), Stage::asked);
  EXPECT_EQ(m->note(), "");
  EXPECT_TRUE(touched_.empty());
  EXPECT_EQ(m->rows()[1], (Row{"Desktop", "Not allowed", false}));
  EXPECT_EQ(stored(), (FilesAsked{"", "com.example.companion"}));

  // A failed load keeps the last answer; a good one replaces it.
  fake_.answer("GET /companion/folders", Canned{.status = 500, .body = "{}"});
  run(m->load());
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(m->rows()[1].state, "Not allowed");
  fake_.answer("GET /companion/folders", Canned{.status = 200, .body = R"({"folders":null})"});
  run(m->load());
  EXPECT_EQ(m->rows()[1].state, "Not known");

  // Another copy reads the stored mark as someone else's.
  auto other = model({"ABCDE12345", "com.example.companion"});
  run(other->load());
  EXPECT_EQ(other->stage(), Stage::ask_again);
  EXPECT_EQ(reads(), 3u);
}

TEST_F(FilesModel, WithoutTheBridgeTheCompanionReadsItself) {
  for (Canned c : {Canned{.status = 404, .body = R"({"error":"not_found"})"}, Canned{.status = 200, .body = "not json"}}) {
    touched_.clear();
    host_.defaults.remove("com.example.companion", "files.asked");
    fake_.answer("GET /companion/folders", c);
    auto m = model({"ABCDE12345", std::nullopt});
    run(m->ask());
    ASSERT_TRUE(ex_.run_until([&] { return !m->busy(); }));
    std::string home = (dir_.path() / "home").string();
    EXPECT_EQ(touched_, (std::vector<std::string>{home + "/Downloads", home + "/Desktop", home + "/Documents"}));
    EXPECT_EQ(m->stage(), Stage::asked);
    ASSERT_TRUE(m->answer());
    EXPECT_EQ(m->answer()->at(2), (FolderAccess{"Documents", home + "/Documents", "allowed"}));
    EXPECT_EQ(stored(), (FilesAsked{"ABCDE12345", ""}));
  }
}

}  // namespace
}  // namespace tolvo::companion
