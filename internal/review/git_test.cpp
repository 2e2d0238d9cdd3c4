#include <gtest/gtest.h>

#include <thread>

#include "internal/review/review.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::review {
namespace {

namespace fs = std::filesystem;
using testrepo::Repo;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Everything a folder can make git run (the hostile fixture): the review commands run none
// of it and change neither index nor HEAD; plain git afterwards runs every one, so the fixture
// is real.
TEST(Hardening, NothingTheFolderConfiguresRuns) {
  Repo r;
  testrepo::Hostile h(r);
  Context ctx = Context::background();
  Git g = r.review();
  auto store = Store::open(r.base() / "data");
  auto snap = g.snapshot(ctx, r.dir.string());
  ASSERT_TRUE(snap) << snap.error().message();
  auto unseeded = g.snapshot_unseeded(ctx, r.dir.string());
  ASSERT_TRUE(unseeded) << unseeded.error().message();
  EXPECT_EQ(*snap, *unseeded);
  std::string base = g.head_tree(ctx, r.dir.string());
  auto files = g.files(ctx, r.dir.string(), base, *snap);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 4u);  // a.txt, b.dat, new.txt, .gitattributes
  auto diff = g.diff(ctx, r.dir.string(), base, *snap, "a.txt");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;
  auto status = g.status_in(ctx, r.dir.string(), "", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->items.size(), 4u);  // the dirty submodule is not looked into
  EXPECT_TRUE(g.status_short(ctx, r.dir.string()).second);
  EXPECT_TRUE(g.list_files(ctx, r.dir.string(), 1 << 20));
  EXPECT_TRUE(g.changes_range(ctx, r.dir.string(), g.default_base(ctx, r.dir.string())));
  EXPECT_TRUE(store->range(ctx, g, "t", r.dir.string(), "uncommitted", {}));
  EXPECT_TRUE(g.root(ctx, r.dir.string()));

  EXPECT_EQ(h.marks(), std::vector<std::string>{});
  EXPECT_EQ(testing::read_file(r.dir / ".git/index"), h.index);
  EXPECT_EQ(r.git({"rev-parse", "HEAD"}), h.head);
  EXPECT_EQ(entries(r.temp()), std::vector<std::string>{});

  // Plain git runs them all.
  std::ignore = r.try_git({"status"});
  std::ignore = r.try_git({"diff"});
  std::ignore = r.try_git({"diff", "--no-ext-diff"});
  std::ignore = r.try_git({"commit", "-qam", "x"});
  EXPECT_EQ(h.marks(), testrepo::Hostile::all_marks());
}

TEST(Runner, EnvironmentLastWins) {
  Repo r;
  auto base = r.env();
  base.insert(base.end(), {"LC_ALL=de_DE.UTF-8", "GIT_TERMINAL_PROMPT=1", "GIT_OPTIONAL_LOCKS=1"});
  Git g(base);
  // A shell alias shows the environment git gives its children.
  auto out = g.run(Context::background(), r.dir.string(), {"-c", "alias.e=!env", "e"}, {"GIT_OPTIONAL_LOCKS=2"});
  ASSERT_TRUE(out) << out.error().message();
  for (const char* want : {"\nLC_ALL=C\n", "\nGIT_TERMINAL_PROMPT=0\n", "\nGIT_CONFIG_NOSYSTEM=1\n",
                           "\nGIT_OPTIONAL_LOCKS=2\n"})
    EXPECT_NE(("\n" + *out).find(want), std::string::npos) << want;
}

// The bridge's environment may name another repository, index or configuration: git still
// works on the folder's own repository, and outside any repository finds none.
TEST(Runner, OnlyTheFoldersRepository) {
  Repo here, other, none(false);
  here.write("here.txt", "1\n");
  here.commit();
  here.write("here.txt", "2\n");
  other.write("other.txt", "1\n");
  other.commit();
  other.write("other.txt", "2\n");
  const std::string git_dir = (other.dir / ".git").string();
  auto env = here.env();
  env.insert(env.end(), {"GIT_DIR=" + git_dir, "GIT_WORK_TREE=" + other.dir.string(), "GIT_INDEX_FILE=" + git_dir + "/index",
                         "GIT_OBJECT_DIRECTORY=" + git_dir + "/objects", "GIT_CEILING_DIRECTORIES=/",
                         "GIT_CONFIG_PARAMETERS='status.relativePaths'='false'", "GIT_CONFIG_GLOBAL=" + git_dir + "/config"});
  Git g(env);
  Context ctx = Context::background();
  auto root = g.root(ctx, here.dir.string());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, here.dir.string());
  auto status = g.status_in(ctx, here.dir.string(), "", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->items, (std::vector<Change>{{.path = "here.txt", .from = "", .code = " M"}}));
  // The snapshot's own private index still reaches git.
  auto snap = g.snapshot(ctx, here.dir.string());
  ASSERT_TRUE(snap) << snap.error().message();
  auto files = g.files(ctx, here.dir.string(), g.head_tree(ctx, here.dir.string()), *snap);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "here.txt");
  EXPECT_FALSE(g.root(ctx, none.dir.string()));
  EXPECT_FALSE(g.status_in(ctx, none.dir.string(), "", 1 << 20));
  EXPECT_EQ(other.git({"status", "--porcelain"}), " M other.txt\n");
}

TEST(Runner, FailureTexts) {
  Repo r(false);
  Context ctx = Context::background();
  auto out = r.review().run(ctx, r.dir.string(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("git rev-parse: exit status 128: fatal: not a git repository"))
      << out.error().message();

  auto env = r.env();
  env.push_back("PATH=" + (r.base() / "nothing").string());
  auto missing = Git(env).run(ctx, r.dir.string(), {"status"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("git status: ")) << missing.error().message();
  EXPECT_TRUE(str::lower(missing.error().message()).ends_with("no such file or directory: ")) << missing.error().message();
}

TEST(Runner, TimeLimitEndsGitAndWhatItStarted) {
  Repo r;
  Git g = r.review();
  g.timeout = std::chrono::milliseconds(300);
  const fs::path pidfile = r.base() / "pid";
  auto start = std::chrono::steady_clock::now();
  auto out = g.run(Context::background(), r.dir.string(),
                   {"-c", "alias.s=!echo $$ > '" + pidfile.string() + "'; exec sleep 30", "s"});
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::slack(std::chrono::seconds(5)));
  int pid = std::stoi(testing::read_file(pidfile));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); }, std::chrono::seconds(5)));
}

// The cap: exactly the limit is whole; one byte more is cut, and git, its pipe closed, is
// reaped without a failure.
TEST(Runner, CappedOutput) {
  Repo r;
  constexpr size_t kCut = 524288;
  std::string big(kCut, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  r.write("big", big);
  r.commit();
  Git g = r.review();
  Context ctx = Context::background();
  const std::vector<std::string> cat = {"cat-file", "blob", "HEAD:big"};
  auto whole = g.run_capped(ctx, r.dir.string(), kCut, cat);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->second);
  EXPECT_EQ(whole->first, big);
  auto cut = g.run_capped(ctx, r.dir.string(), kCut - 1, cat);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->second);
  EXPECT_EQ(cut->first, big.substr(0, kCut - 1));
  auto tiny = g.run_capped(ctx, r.dir.string(), 10, cat);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->first, big.substr(0, 10));
}

TEST(Runner, FilterNamesAndCommandWord) {
  std::string raw = std::string("filter.lfs.clean\ngit-lfs clean") + '\0' + "filter.lfs.smudge\nx" + '\0' +
                    "filter.a.b.clean\ny" + '\0' + "filter.x\nz" + '\0' + "filter..clean\n" + '\0' +
                    "core.editor\nvi" + '\0';
  EXPECT_EQ(filter_names(raw), (std::vector<std::string>{"lfs", "a.b", "x", ".clean"}));
  EXPECT_EQ(command_word({"-C", "/d", "-c", "a=b", "", "read-tree", "HEAD"}), "read-tree");
  EXPECT_EQ(command_word({"-C", "/d", "-c"}), "");
}

// Snapshots: the whole work tree from any subfolder, the same tree seeded from the index or
// not, every kind of change, and no trace left behind.
TEST(Snapshot, SeededAndUnseededAgree) {
  Repo r;
  for (int i = 0; i < 30; ++i) r.write("d/f" + std::to_string(i), std::to_string(i) + "\n");
  r.write(".gitignore", "*.log\n");
  r.commit();
  r.write("d/f1", "changed\n");
  r.write("d/f2", "3\n");  // same size
  fs::remove(r.dir / "d/f3");
  r.write("d/f4", "staged\n");
  r.git({"add", "d/f4"});
  r.write("d/f4", "staged then changed\n");
  r.write("new/u.txt", "u\n");
  r.write("x.log", "ignored\n");
  fs::remove(r.dir / "d/f5");
  r.write("d/f5/inside", "a file became a folder\n");
  r.write("nested/n", "n\n");
  r.git({"init", "-q"}, r.dir / "nested");
  r.git({"add", "n"}, r.dir / "nested");
  r.git({"commit", "-qm", "n"}, r.dir / "nested");
  const std::string index = testing::read_file(r.dir / ".git/index");

  Git g = r.review();
  Context ctx = Context::background();
  auto seeded = g.snapshot(ctx, (r.dir / "d").string());
  auto plain = g.snapshot_unseeded(ctx, r.dir.string());
  ASSERT_TRUE(seeded) << seeded.error().message();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*seeded, *plain);
  auto again = g.snapshot(ctx, r.dir.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seeded);
  EXPECT_EQ(testing::read_file(r.dir / ".git/index"), index);
  EXPECT_EQ(entries(r.temp()), std::vector<std::string>{});

  // What staging everything and writing the tree gives.
  r.git({"add", "-A"});
  EXPECT_EQ(*seeded, std::string(str::trim(r.git({"write-tree"}))));
}

// Snapshots side by side on one repository, as turn snapshots and requests run: each has its
// own index, and all agree.
TEST(Snapshot, SideBySide) {
  Repo r;
  for (int i = 0; i < 200; ++i) r.write("f" + std::to_string(i), std::to_string(i) + "\n");
  r.commit();
  for (int i = 0; i < 200; i += 10) r.write("f" + std::to_string(i), "changed\n");
  r.write("new", "n\n");
  Git g = r.review();
  std::vector<std::string> trees(4);
  std::vector<std::thread> threads;
  for (auto& t : trees)
    threads.emplace_back([&] { t = g.snapshot(Context::background(), r.dir.string()).value_or("failed"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trees, std::vector<std::string>(4, *g.snapshot_unseeded(Context::background(), r.dir.string())));
  EXPECT_EQ(entries(r.temp()), std::vector<std::string>{});
}

TEST(Snapshot, NoCommitsAndNoRepository) {
  Repo r;
  r.write("a", "a\n");
  Git g = r.review();
  Context ctx = Context::background();
  auto snap = g.snapshot(ctx, r.dir.string());
  ASSERT_TRUE(snap) << snap.error().message();
  auto files = g.files(ctx, r.dir.string(), "", *snap);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "a");
  EXPECT_EQ((*files)[0].status, "A");
  EXPECT_EQ((*files)[0].adds, 1);

  Repo none(false);
  auto fails = none.review().snapshot(ctx, none.dir.string());
  EXPECT_FALSE(fails);
  EXPECT_EQ(entries(none.temp()), std::vector<std::string>{});

  // Out of time at any step: the private folder goes all the same.
  Git hurried = r.review();
  hurried.timeout = std::chrono::milliseconds(1);
  EXPECT_FALSE(hurried.snapshot(ctx, r.dir.string()));
  EXPECT_EQ(entries(r.temp()), std::vector<std::string>{});

  // No temporary folder to write in: a failure before git runs.
  auto env = r.env();
  env.push_back("TMPDIR=" + (r.base() / "missing").string());
  auto no_tmp = Git(env).snapshot(ctx, r.dir.string());
  ASSERT_FALSE(no_tmp);
  EXPECT_TRUE(no_tmp.error().message().starts_with("review: snapshot: ")) << no_tmp.error().message();
}

}  // namespace
}  // namespace tolvo::review
