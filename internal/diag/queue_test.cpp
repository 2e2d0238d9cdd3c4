#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

using namespace tolvo;
using namespace tolvo::diag;

namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { q_ = Queue::open(dir_); }
  static std::string sig(int n, char fill = 'a') {
    std::string s = fmt::format("{:016x}", n);
    return s + std::string(48, fill);
  }
  static Report report(const std::string& signature, int64_t at, int64_t count = 1) {
    Report r;
    r.v = 1;
    r.source = "bridge";
    r.kind = "panic";
    r.signature = signature;
    r.version = "0.21.0";
    r.count = count;
    r.at = at;
    return r;
  }
  std::optional<Report> stored(const std::string& id) {
    auto body = files::read(dir_ / (id + ".json"));
    if (!body) return std::nullopt;
    auto r = parse_report(*body);
    return r ? std::optional<Report>(*r) : std::nullopt;
  }
  tolvo::testing::TempDir tmp_{"diag-queue"};
  fs::path root_ = tmp_.path(), dir_ = root_ / "diagnostics";
  std::shared_ptr<Queue> q_;
};

TEST_F(QueueTest, SignaturesAndCounts) {
  EXPECT_TRUE(q_->add(report(std::string(63, 'a'), 1)).error().is(ErrNoSignature));
  EXPECT_TRUE(q_->add(report(std::string(63, 'a') + "A", 1)).error().is(ErrNoSignature));
  EXPECT_FALSE(fs::exists(dir_));

  ASSERT_TRUE(q_->add(report(sig(1), 10, 0)));
  EXPECT_EQ(stored(sig(1).substr(0, 16))->count, 1);
  ASSERT_TRUE(q_->add(report(sig(2), 10, -5)));
  EXPECT_EQ(stored(sig(2).substr(0, 16))->count, 1);

  ASSERT_TRUE(q_->add(report(sig(3), 20, 3)));
  ASSERT_TRUE(q_->add(report(sig(3), 15, 4)));
  auto r = stored(sig(3).substr(0, 16));
  EXPECT_EQ(r->count, 7);
  EXPECT_EQ(r->at, 20);

  ASSERT_TRUE(q_->add(report(sig(4), 1, 999999)));
  ASSERT_TRUE(q_->add(report(sig(4), 1, 5)));
  EXPECT_EQ(stored(sig(4).substr(0, 16))->count, 1000000);
  // A count on disk near the largest integer does not wrap around when merged.
  ASSERT_TRUE(files::write_atomic(dir_ / (sig(6).substr(0, 16) + ".json"),
                                  to_json(report(sig(6), 1, INT64_MAX))));
  ASSERT_TRUE(q_->add(report(sig(6), 1, 2)));
  EXPECT_EQ(stored(sig(6).substr(0, 16))->count, 1000000);
  fs::remove(dir_ / (sig(6).substr(0, 16) + ".json"));

  // Same first 16 characters, other signature: the new report replaces the file.
  ASSERT_TRUE(q_->add(report(sig(5, 'a'), 1, 2)));
  ASSERT_TRUE(q_->add(report(sig(5, 'b'), 2, 3)));
  r = stored(sig(5).substr(0, 16));
  EXPECT_EQ(r->signature, sig(5, 'b'));
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(q_->len(), 5u);

  struct stat st{};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ / (sig(1).substr(0, 16) + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QueueTest, EvictionAtThirtyTwo) {
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(q_->add(report(sig(i), 100 + i)));
  // A tie on the oldest time: the smaller id goes.
  ASSERT_TRUE(q_->add(report(sig(40), 100)));
  EXPECT_EQ(q_->len(), 32u);
  ASSERT_TRUE(q_->add(report(sig(41), 500)));
  EXPECT_EQ(q_->len(), 32u);
  EXPECT_FALSE(stored(sig(0).substr(0, 16)));
  EXPECT_FALSE(stored(sig(40).substr(0, 16)));  // at 100, the oldest left after sig(0)
  EXPECT_TRUE(stored(sig(1).substr(0, 16)));
  // A merge with 32 present deletes nothing.
  ASSERT_TRUE(q_->add(report(sig(41), 600)));
  EXPECT_EQ(q_->len(), 32u);
  EXPECT_TRUE(stored(sig(1).substr(0, 16)));
  // An unreadable file is evicted first.
  {
    std::ofstream(dir_ / (sig(30).substr(0, 16) + ".json")) << "garbage";
  }
  ASSERT_TRUE(q_->add(report(sig(42), 700)));
  EXPECT_EQ(q_->len(), 32u);
  EXPECT_FALSE(fs::exists(dir_ / (sig(30).substr(0, 16) + ".json")));
  EXPECT_TRUE(stored(sig(1).substr(0, 16)));
}

TEST_F(QueueTest, ConsentGatesEverything) {
  int added = 0;
  q_->on_add([&] { ++added; });
  EXPECT_FALSE(q_->answered());
  EXPECT_FALSE(q_->allowed());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q_->add(report(sig(i), 60 - i)));
  EXPECT_EQ(added, 6);
  EXPECT_TRUE(q_->due(4).empty());  // unanswered: nothing leaves

  ASSERT_TRUE(q_->set_allowed(true));
  EXPECT_TRUE(q_->allowed());
  auto due = q_->due(4);
  ASSERT_EQ(due.size(), 4u);
  EXPECT_EQ(due[0].id, sig(5).substr(0, 16));  // oldest first
  EXPECT_EQ(due[3].id, sig(2).substr(0, 16));
  EXPECT_EQ(due[0].body, to_json(*stored(due[0].id)));
  EXPECT_EQ(q_->due(4)[0].id, due[0].id);  // handed out again until done
  // Due(0) hands out nothing but still drops an invalid file.
  { std::ofstream(dir_ / "00000000000000ee.json") << "{"; }
  EXPECT_TRUE(q_->due(0).empty());
  EXPECT_FALSE(fs::exists(dir_ / "00000000000000ee.json"));
  q_->done(due[0].id);
  EXPECT_EQ(q_->len(), 5u);
  for (const char* bad : {"../x", "ABCDEF0123456789", "0123456789abcde", "0000000000000001/"}) q_->done(bad);
  EXPECT_EQ(q_->len(), 5u);

  // A file whose report's signature does not begin with its name is deleted by the next due.
  auto wrong = report(sig(99), 1);
  ASSERT_TRUE(files::write_atomic(dir_ / "00000000000000ff.json", to_json(wrong)));
  EXPECT_EQ(q_->len(), 6u);
  EXPECT_EQ(q_->due(10).size(), 5u);
  EXPECT_FALSE(fs::exists(dir_ / "00000000000000ff.json"));

  // Refusing deletes every report and keeps the crash file and the answer.
  { std::ofstream(dir_ / "crash.out") << ""; }
  ASSERT_TRUE(q_->set_allowed(false));
  EXPECT_EQ(q_->len(), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "crash.out"));
  EXPECT_EQ(*files::read(dir_ / "consent.json"), R"({"allowed":false})");
  EXPECT_TRUE(q_->answered());
  EXPECT_FALSE(q_->allowed());
  ASSERT_TRUE(q_->add(report(sig(7), 1)));  // success, nothing stored, no callback
  EXPECT_EQ(q_->len(), 0u);
  EXPECT_EQ(added, 6);
  EXPECT_TRUE(q_->due(4).empty());
}

TEST_F(QueueTest, ConsentFileIsReadOnce) {
  ASSERT_TRUE(files::make_dirs(dir_));
  { std::ofstream(dir_ / "consent.json") << "{}"; }
  EXPECT_TRUE(q_->answered());
  EXPECT_FALSE(q_->allowed());
  ASSERT_TRUE(q_->add(report(sig(1), 1)));
  EXPECT_EQ(q_->len(), 0u);

  auto other = Queue::open(dir_);
  { std::ofstream(dir_ / "consent.json") << "not json"; }
  EXPECT_FALSE(other->answered());
  ASSERT_TRUE(other->add(report(sig(1), 1)));
  EXPECT_EQ(other->len(), 1u);

  auto yes = Queue::open(dir_);
  { std::ofstream(dir_ / "consent.json") << R"({"allowed":true,"other":1})"; }
  EXPECT_TRUE(yes->allowed());
  { std::ofstream(dir_ / "consent.json") << R"({"allowed":false})"; }
  EXPECT_TRUE(yes->allowed());  // a change by another process is not seen
}

TEST_F(QueueTest, TooLargeReport) {
  auto r = report(sig(1), 1);
  r.reason = std::string(kMaxReport, 'x');
  auto st = q_->add(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrTooLarge));
  EXPECT_EQ(q_->len(), 0u);
}

}  // namespace
