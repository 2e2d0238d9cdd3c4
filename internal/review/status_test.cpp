#include <gtest/gtest.h>

#include "internal/review/review.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::review {
namespace {

namespace fs = std::filesystem;
using testrepo::Repo;
using namespace std::string_literals;

std::string tree_of(const Repo& r, const std::string& rev) {
  return std::string(str::trim(r.git({"rev-parse", rev + "^{tree}"})));
}

TEST(Parse, RawNumstatStatus) {
  std::string raw = ":100644 100644 aaa bbb M\0a\0:100644 100644 ccc ddd R086\0old\0new\0"
                    ":100644 000000 eee 0000000000000000000000000000000000000000 D\0gone\0junk\0:100644 100644 f g C"s;
  EXPECT_EQ(parse_raw(raw), (std::vector<File>{{.path = "a", .status = "M", .blob = "bbb"},
                                                {.path = "new", .from = "old", .status = "R", .blob = "ddd"},
                                                {.path = "gone", .status = "D"}}));

  auto counts = parse_numstat("1\t2\ta\0-\t-\tbin\0" "3\t4\t\0old\0new\0" "bad\0"s);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts["a"].adds, 1);
  EXPECT_EQ(counts["a"].dels, 2);
  EXPECT_TRUE(counts["bin"].binary);
  EXPECT_EQ(counts["bin"].adds, 0);
  EXPECT_EQ(counts["new"].adds, 3);

  // In sub/: what lies outside goes, a rename from outside keeps no old path, and the last,
  // cut-short entry is dropped.
  std::string st = "M  top\0R  sub/new\0old\0?? sub/u\0RM sub/b\0sub/a\0?? sub/\0 M sub/par"s;
  EXPECT_EQ(parse_status(st, "sub/"), (std::vector<Change>{{.path = "new", .code = "R "},
                                                            {.path = "u", .code = "??"},
                                                            {.path = "b", .from = "a", .code = "RM"}}));
}

// The scopes over the repositories they meet: none committed yet, a local branch without a
// remote, a clone whose remote names its default branch.
TEST(Scopes, Table) {
  Context ctx = Context::background();
  Repo empty;
  empty.write("a", "a\n");

  Repo local;
  local.write("a", "a\n");
  local.commit();
  local.git({"checkout", "-q", "-b", "feat"});
  local.write("b", "b\n");
  local.commit();
  local.write("c", "uncommitted\n");

  Repo cloned;
  fs::path origin = cloned.base() / "origin.git";
  cloned.write("a", "a\n");
  cloned.commit();
  cloned.git({"init", "-q", "--bare", "-b", "main", origin.string()});
  cloned.git({"remote", "add", "origin", origin.string()});
  cloned.git({"push", "-q", "origin", "main"});
  cloned.git({"remote", "set-head", "origin", "main"});
  cloned.git({"fetch", "-q", "origin"});
  cloned.git({"checkout", "-q", "-b", "feat"});
  cloned.write("b", "b\n");
  cloned.commit();
  cloned.git({"branch", "-q", "-f", "main", "HEAD"});  // a local main moved on; the remote's counts first
  cloned.write("c", "uncommitted\n");

  EXPECT_EQ(local.review().default_base(ctx, local.dir.string()),
            (std::vector<std::string>{"origin/main", "main", "origin/master", "master"}));
  EXPECT_EQ(cloned.review().default_base(ctx, cloned.dir.string()),
            (std::vector<std::string>{"origin/main", "origin/main", "main", "origin/master", "master"}));

  struct Case {
    const Repo* repo;
    std::string scope;
    std::string a;  // "", a revision whose tree it is, or "error"
    std::string b;  // a revision, or "snap"
  };
  const Case cases[] = {
      {&empty, "changes", "", "snap"},
      {&empty, "uncommitted", "", "snap"},
      {&empty, "branch", "error", ""},
      {&local, "", "main", "snap"},
      {&local, "branch", "main", "HEAD"},
      {&local, "uncommitted", "HEAD", "snap"},
      {&cloned, "changes", "origin/main", "snap"},
      {&cloned, "branch", "origin/main", "HEAD"},
      {&cloned, "turns", "error", ""},
      {&cloned, "turn", "error", ""},
  };
  for (const auto& c : cases) {
    const Repo& r = *c.repo;
    Git g = r.review();
    auto store = Store::open(r.base() / "data");
    std::string dir = r.dir.string();
    auto got = store->range(ctx, g, "t", dir, c.scope, g.default_base(ctx, dir));
    std::string what = r.dir.string() + " " + c.scope;
    if (c.a == "error") {
      ASSERT_FALSE(got) << what;
      EXPECT_TRUE(got.error().is(ErrScope)) << what;
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().message();
    EXPECT_EQ(got->first, c.a.empty() ? "" : tree_of(r, c.a)) << what;
    EXPECT_EQ(got->second, c.b == "snap" ? *g.snapshot(ctx, dir) : tree_of(r, c.b)) << what;
  }

  Git g = local.review();
  std::string dir = local.dir.string();
  EXPECT_EQ(*g.merge_base(ctx, dir, {"", "nope", "--all", "main"}), tree_of(local, "main"));
  EXPECT_TRUE(g.merge_base(ctx, dir, {"nope"}).error().is(ErrScope));
  EXPECT_EQ(g.head_tree(ctx, empty.dir.string()), "");
}

// What two trees differ in: a rename asked by either name, a binary file, a deletion, and a
// thousand files more; paths go to git literally.
TEST(Files, KindsOfChange) {
  Repo r;
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  r.write("old.txt", lines);
  r.write("bin.dat", "\x01\x02\0\x03"s);
  r.write("del.txt", "gone\n");
  r.write("a *.txt", "star\n");
  r.write("ab.txt", "ab\n");
  r.commit();
  r.git({"mv", "old.txt", "new.txt"});
  r.write("new.txt", lines + "one more\n");
  r.write("bin.dat", "\x01\x02\0\x04\x05"s);
  fs::remove(r.dir / "del.txt");
  r.write("a *.txt", "star changed\n");
  r.write("ab.txt", "ab changed\n");
  for (int i = 0; i < 1001; ++i) r.write("many/f" + std::to_string(i), "x\n");

  Git g = r.review();
  Context ctx = Context::background();
  std::string dir = r.dir.string();
  std::string a = g.head_tree(ctx, dir);
  std::string b = *g.snapshot(ctx, dir);
  auto files = g.files(ctx, dir, a, b);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 1001u + 5u);
  std::map<std::string, File> by;
  for (const auto& f : *files) by[f.path] = f;
  EXPECT_EQ(by["new.txt"].status, "R");
  EXPECT_EQ(by["new.txt"].from, "old.txt");
  EXPECT_EQ(by["new.txt"].adds, 1);
  EXPECT_TRUE(by["bin.dat"].binary);
  EXPECT_EQ(by["bin.dat"].adds + by["bin.dat"].dels, 0);
  EXPECT_EQ(by["del.txt"].status, "D");
  EXPECT_EQ(by["del.txt"].blob, "");
  EXPECT_EQ(json::text(json_of(by["new.txt"])),
            R"({"path":"new.txt","from":"old.txt","status":"R","adds":1,"dels":0,"blob":")" + by["new.txt"].blob + "\"}");
  EXPECT_NE(json::text(json_of(by["bin.dat"])).find(R"("dels":0,"binary":true,"blob")"), std::string::npos);
  EXPECT_EQ(by["many/f7"].status, "A");
  EXPECT_EQ(by["many/f7"].blob.size(), 40u);

  // By its new name alone the rename is half of it; with both names it is one rename.
  auto half = g.diff(ctx, dir, a, b, "old.txt");
  ASSERT_TRUE(half);
  EXPECT_NE(half->find("deleted file mode"), std::string::npos) << *half;
  auto whole = g.diff(ctx, dir, a, b, "new.txt", "old.txt");
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find("rename from old.txt"), std::string::npos) << *whole;
  EXPECT_NE(whole->find("+one more"), std::string::npos) << *whole;
  EXPECT_EQ(whole->find("deleted file mode"), std::string::npos) << *whole;

  auto star = g.diff(ctx, dir, a, b, "a *.txt");
  ASSERT_TRUE(star);
  EXPECT_NE(star->find("+star changed"), std::string::npos);
  EXPECT_EQ(star->find("ab changed"), std::string::npos) << *star;
  for (std::string bad : {"", "a/../b", "..", "-p", "/etc/passwd"}) {
    auto refused = g.diff(ctx, dir, a, b, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is(ErrScope)) << bad;
  }
  EXPECT_TRUE(g.diff(ctx, dir, a, b, "new.txt", "-x").error().is(ErrScope));
}

TEST(Status, FolderListsAndCuts) {
  Repo r;
  r.write("top.txt", "t\n");
  r.write("sub/a.txt", "a\n");
  r.write(".gitignore", "*.log\n");
  r.commit();
  r.git({"mv", "top.txt", "sub/moved.txt"});
  r.write("sub/a.txt", "changed\n");
  r.write("sub/skip.log", "ignored\n");
  for (int i = 0; i < 1001; ++i) r.write("sub/many/f" + std::to_string(1000 + i), "x\n");

  Git g = r.review();
  Context ctx = Context::background();
  std::string sub = (r.dir / "sub").string();
  auto all = g.status_in(ctx, sub, "", 1 << 20);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_FALSE(all->cut);
  ASSERT_EQ(all->items.size(), 1003u);
  auto has = [&](const Change& c) { return std::find(all->items.begin(), all->items.end(), c) != all->items.end(); };
  EXPECT_TRUE(has({.path = "moved.txt", .code = "A "}));  // its old half lies outside the folder
  EXPECT_TRUE(has({.path = "a.txt", .code = " M"}));
  EXPECT_TRUE(has({.path = "many/f1000", .code = "??"}));

  auto one = g.status_in(ctx, sub, "a.txt", 1 << 20);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->items, (std::vector<Change>{{.path = "a.txt", .code = " M"}}));

  // git writes each untracked entry from the top, "?? sub/many/fNNNN" and a NUL: 18 bytes. The
  // cap falls inside the eleventh.
  auto cut = g.status_in(ctx, sub, "many", 18 * 10 + 5);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->items.size(), 10u);

  auto listed = g.list_files(ctx, sub, 1 << 20);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->items.size(), 1003u);  // a.txt, the staged moved.txt and the new files; not the log
  EXPECT_EQ(std::count(listed->items.begin(), listed->items.end(), "skip.log"), 0);

  Repo none(false);
  EXPECT_TRUE(g.status_in(ctx, none.dir.string(), "", 100).error().is(ErrNoRepo));
  EXPECT_TRUE(g.list_files(ctx, none.dir.string(), 100).error().is(ErrNoRepo));
  EXPECT_EQ(g.status_short(ctx, none.dir.string()), (std::pair<std::string, bool>{"", false}));
  Repo clean;
  clean.write("a", "a\n");
  clean.commit();
  EXPECT_EQ(clean.review().status_short(ctx, clean.dir.string()), (std::pair<std::string, bool>{"", true}));
  EXPECT_NE(g.status_short(ctx, sub).first.find("moved.txt"), std::string::npos);
  EXPECT_EQ(*g.root(ctx, sub), r.dir.string());
}

}  // namespace
}  // namespace tolvo::review
