#include "internal/httpapi/direct_book.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;

const std::string kDevice(64, 'a');

// A book on a clock the test moves, and links that count their cancels.
struct Book {
  DirectBook book;
  DirectBook::Clock::time_point t = DirectBook::Clock::time_point{} + 1000h;
  std::vector<std::shared_ptr<std::atomic<int>>> cancels;

  Book() {
    book.clock = [this] { return t; };
  }
  std::shared_ptr<DirectSlot> open(const std::string& from) {
    auto c = std::make_shared<std::atomic<int>>(0);
    cancels.push_back(c);
    return book.take(kDevice, from, [c] { ++*c; });
  }
};

TEST(DirectBook, ProvedAndUnprovedLimits) {
  Book b;
  for (int i = 0; i < 8; ++i) {
    auto s = b.open("10.0.0." + std::to_string(i));
    ASSERT_TRUE(s);
    b.book.prove(kDevice, s);
  }
  EXPECT_FALSE(b.open("10.0.0.99")) << "a device at 8 proved links gets no ninth";
  for (auto& c : b.cancels) EXPECT_EQ(*c, 0) << "the refusal evicted nothing";

  Book u;
  ASSERT_TRUE(u.open("10.0.0.1"));
  ASSERT_TRUE(u.open("10.0.0.1"));
  EXPECT_FALSE(u.open("10.0.0.1")) << "a third unproved link from one source";
  EXPECT_TRUE(u.open("10.0.0.2"));
}

TEST(DirectBook, EvictionAtSixteenSlots) {
  Book b;
  std::vector<std::shared_ptr<DirectSlot>> slots;
  for (const char* from : {"A", "B", "A", "B"}) slots.push_back(b.open(from));
  for (int i = 0; i < 12; ++i) slots.push_back(b.open("solo" + std::to_string(i)));
  ASSERT_EQ(slots.size(), 16u);
  auto fresh = b.open("C");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*b.cancels[0], 1) << "the oldest slot of the most crowded sources goes";
  EXPECT_TRUE(b.book.closed_here(slots[0]));
  for (size_t i = 1; i < 16; ++i) EXPECT_FALSE(b.book.closed_here(slots[i])) << i;
  EXPECT_EQ(b.book.counting_size(), 1u) << "the newcomer's source is charged once";
  // An evicted slot's late reply and proof change nothing.
  b.book.prove(kDevice, slots[0]);
  b.book.give(kDevice, slots[0]);
}

TEST(DirectBook, EvictionSparesRepliedSlots) {
  for (bool own_source : {false, true}) {
    Book b;
    std::vector<std::shared_ptr<DirectSlot>> slots;
    for (int i = 0; i < 16; ++i) {
      slots.push_back(b.open(own_source && i == 3 ? std::string("N") : "s" + std::to_string(i)));
      b.book.reply(kDevice, slots.back());
    }
    auto fresh = b.open("N");
    if (!own_source) {
      EXPECT_FALSE(fresh) << "every unproved slot was replied and none is the newcomer's";
    } else {
      EXPECT_TRUE(fresh);
      EXPECT_TRUE(b.book.closed_here(slots[3])) << "the newcomer's own slot gives way";
    }
  }
}

TEST(DirectBook, ProveEvictsOnlyUnrepliedSlots) {
  for (bool replied : {false, true}) {
    Book b;
    std::vector<std::shared_ptr<DirectSlot>> slots;
    for (const char* from : {"A", "A", "B", "C", "D", "E", "F", "G", "H"}) {
      slots.push_back(b.open(from));
      if (replied) b.book.reply(kDevice, slots.back());
    }
    b.book.reply(kDevice, slots[8]);
    b.book.prove(kDevice, slots[8]);
    if (replied) {
      for (auto& c : b.cancels) EXPECT_EQ(*c, 0);
    } else {
      EXPECT_EQ(*b.cancels[0], 1) << "the most crowded source's oldest slot";
      EXPECT_EQ(b.book.counting_size(), 0u) << "a proof charges nobody";
    }
  }
}

TEST(DirectBook, ChurnQuietsASource) {
  Book b;
  for (int i = 0; i < 29; ++i) b.book.dropped("203.0.113.7");
  EXPECT_FALSE(b.book.churn_refuses("203.0.113.7"));
  b.book.dropped("203.0.113.7");
  EXPECT_TRUE(b.book.churn_refuses("203.0.113.7"));
  b.t += 299s;
  b.book.dropped("203.0.113.7");  // not counted while quiet
  EXPECT_TRUE(b.book.churn_refuses("203.0.113.7"));
  b.t += 1s;
  EXPECT_FALSE(b.book.churn_refuses("203.0.113.7"));
  b.book.dropped("203.0.113.7");
  EXPECT_EQ(b.book.quieted_size(), 0u);
  for (int i = 0; i < 28; ++i) b.book.dropped("203.0.113.7");
  EXPECT_FALSE(b.book.churn_refuses("203.0.113.7")) << "the count started afresh at 1";

  Book spaced;
  for (int i = 0; i < 40; ++i) {
    spaced.book.dropped("198.51.100.1");
    spaced.t += 601s;
  }
  EXPECT_FALSE(spaced.book.churn_refuses("198.51.100.1"));
}

TEST(DirectBook, CountingRoomDropsStaleThenOldest) {
  Book b;
  b.book.dropped("stale");
  b.t += 700s;
  for (size_t i = 0; i + 1 < DirectBook::kMaxChurnTracked; ++i) {
    b.book.dropped("s" + std::to_string(i));
    if (i == 0) b.t += 1s;
  }
  ASSERT_EQ(b.book.counting_size(), DirectBook::kMaxChurnTracked);
  b.book.dropped("new");
  EXPECT_EQ(b.book.counting_size(), DirectBook::kMaxChurnTracked) << "only the stale source went";
  b.book.dropped("newer");
  EXPECT_EQ(b.book.counting_size(), DirectBook::kMaxChurnTracked) << "then the one whose last event is oldest";
}

TEST(DirectBook, SourceKeys) {
  EXPECT_EQ(book_key("fe80::1%en0"), "fe80::%en0");
  EXPECT_EQ(book_key("fe80::2%en0"), "fe80::%en0");
  EXPECT_EQ(book_key("fe80::1%en1"), "fe80::%en1");
  EXPECT_EQ(book_key("192.168.1.7"), "192.168.1.7");
  EXPECT_EQ(book_key("::ffff:192.168.1.7"), "::ffff:192.168.1.7");
  EXPECT_EQ(book_key("cf:203.0.113.9|abc"), "cf:203.0.113.9|abc");
}

TEST(DirectBook, PauseAndWait) {
  DirectBook b;
  EXPECT_EQ(b.pause(), 400ms);
  b.wait = 1s;
  EXPECT_EQ(b.pause(), 1s);

  Context done = Context::background().child();
  done.cancel();
  auto start = std::chrono::steady_clock::now();
  unknown_wait(done, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  start = std::chrono::steady_clock::now();
  unknown_wait(Context::background(), 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace tolvo::httpapi
