#include <gtest/gtest.h>

#include "internal/review/review.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::review {
namespace {

namespace fs = std::filesystem;

TEST(Fold, StatusThenConclusion) {
  struct Case {
    std::string status, conclusion, want;
  };
  const Case cases[] = {
      {"ERROR", "", "fail"},          {"failure", "", "fail"},        {"SUCCESS", "", "pass"},
      {"in_progress", "", "pending"}, {"QUEUED", "FAILURE", "pending"}, {"EXPECTED", "", "pending"},
      {"COMPLETED", "SUCCESS", "pass"}, {"COMPLETED", "neutral", "pass"}, {"COMPLETED", "SKIPPED", "skipped"},
      {"COMPLETED", "STALE", "pending"}, {"COMPLETED", "", "pending"},  {"COMPLETED", "CANCELLED", "fail"},
      {"", "TIMED_OUT", "fail"},      {"odd", "", "pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.status, c.conclusion), c.want) << c.status << " " << c.conclusion;
}

// A stand-in gh: records its words and folder, answers from files the test writes.
class FakeGH {
 public:
  FakeGH() {
    bin_.add("gh", "printf '%s\\n' \"$PWD\" \"$@\" > '" + (dir_.path() / "args").string() +
                       "'\n"
                       "if [ -f '" + (dir_.path() / "err").string() + "' ]; then cat '" +
                       (dir_.path() / "err").string() + "' >&2; exit 1; fi\n"
                       "cat '" + (dir_.path() / "out").string() + "'\n");
  }
  Runner runner() const {
    auto env = proc::merge_env(proc::current_env(), {"PATH=" + bin_.path()});
    return gh(env);
  }
  void answer(const std::string& out) const { testing::write_file(dir_.path() / "out", out); }
  void fail_with(const std::string& err) const { testing::write_file(dir_.path() / "err", err); }
  std::string args() const { return testing::read_file(dir_.path() / "args"); }

 private:
  testing::FakePrograms bin_;
  testing::TempDir dir_;
};

TEST(PullRequest, ReadAndMerge) {
  FakeGH fake;
  fake.answer(R"({"number":12,"url":"https://github.com/o/r/pull/12","title":"T","state":"OPEN",
    "mergeable":"MERGEABLE","isDraft":true,"extra":1,"statusCheckRollup":[
    {"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS","detailsUrl":"https://ci/1"},
    {"__typename":"StatusContext","context":"lint","state":"PENDING","targetUrl":"https://ci/2"},
    {"__typename":"CheckRun","name":"slow","status":"IN_PROGRESS","conclusion":""}]})");
  testing::TempDir work;
  std::string dir = fs::canonical(work.path()).string();
  Context ctx = Context::background();
  auto pr = read_pr(ctx, fake.runner(), dir, "feat");
  ASSERT_TRUE(pr) << pr.error().message();
  ASSERT_TRUE(pr->has_value());
  EXPECT_EQ(**pr, (PR{.number = 12,
                      .url = "https://github.com/o/r/pull/12",
                      .title = "T",
                      .state = "OPEN",
                      .mergeable = "MERGEABLE",
                      .draft = true,
                      .checks = {{"build", "pass", "https://ci/1"}, {"lint", "pending", "https://ci/2"},
                                 {"slow", "pending", ""}}}));
  EXPECT_EQ(json::text(json_of(**pr)),
            R"({"number":12,"url":"https://github.com/o/r/pull/12","title":"T","state":"OPEN","mergeable":"MERGEABLE",)"
            R"("draft":true,"checks":[{"name":"build","state":"pass","url":"https://ci/1"},)"
            R"({"name":"lint","state":"pending","url":"https://ci/2"},{"name":"slow","state":"pending"}]})");
  EXPECT_EQ(fake.args(),
            dir + "\npr\nview\nfeat\n--json\nnumber,url,title,state,mergeable,isDraft,statusCheckRollup\n");

  fake.answer(R"({"number":3})");
  EXPECT_EQ((*read_pr(ctx, fake.runner(), dir, "feat"))->checks, std::vector<Check>{});

  ASSERT_TRUE(merge(ctx, fake.runner(), dir, 12, "squash"));
  EXPECT_EQ(fake.args(), dir + "\npr\nmerge\n12\n--squash\n");
  EXPECT_EQ(merge(ctx, fake.runner(), dir, 12, "Squash").error().message(),
            "review: method must be squash, merge or rebase");
  EXPECT_TRUE(merge(ctx, fake.runner(), dir, 0, "merge").error().is(ErrNoPR));

  // A branch that would read as an option runs nothing.
  EXPECT_FALSE(read_pr(ctx, fake.runner(), dir, "-x")->has_value());
  EXPECT_FALSE(read_pr(ctx, fake.runner(), dir, "")->has_value());
  EXPECT_EQ(fake.args(), dir + "\npr\nmerge\n12\n--squash\n");

  fake.answer("not json");
  EXPECT_FALSE(read_pr(ctx, fake.runner(), dir, "feat"));
}

TEST(PullRequest, GHFailures) {
  testing::TempDir work;
  std::string dir = work.path().string();
  Context ctx = Context::background();
  struct Case {
    std::string err;
    std::optional<Error> want;  // none: read_pr gives no pull request
    std::string text;
  };
  const Case cases[] = {
      {"no pull requests found for branch \"feat\"", std::nullopt, ""},
      {"To get started with GitHub CLI, please run:  gh auth login", ErrNoGH, ""},
      {"You are not logged into any GitHub hosts.", ErrNoGH, ""},
      {"  GraphQL: Something broke  \n", Error("x"), "GraphQL: Something broke"},
  };
  for (const auto& c : cases) {
    FakeGH fake;
    fake.fail_with(c.err);
    auto pr = read_pr(ctx, fake.runner(), dir, "feat");
    if (!c.want) {
      ASSERT_TRUE(pr) << c.err;
      EXPECT_FALSE(pr->has_value());
      EXPECT_TRUE(merge(ctx, fake.runner(), dir, 1, "merge").error().is(ErrNoPR));
      continue;
    }
    ASSERT_FALSE(pr) << c.err;
    if (c.text.empty()) {
      EXPECT_TRUE(pr.error().is(*c.want)) << c.err;
    } else {
      EXPECT_EQ(pr.error().message(), c.text);
    }
  }
  auto none = gh(proc::merge_env(proc::current_env(), {"PATH=" + (work.path() / "nothing").string()}));
  EXPECT_TRUE(read_pr(ctx, none, dir, "feat").error().is(ErrNoGH));
}

}  // namespace
}  // namespace tolvo::review
