#include <gtest/gtest.h>

#include "internal/moxel/internal.hpp"

namespace tolvo::moxel {
namespace {

// Rows from a pattern: 'u' a user row, 't' a tool row; ids are "r<seq>".
Session rows(std::string_view pattern, size_t text_bytes = 4) {
  Session s{.generation = "v3:gen"};
  for (char c : pattern) {
    auto seq = static_cast<int64_t>(s.rows.size());
    s.rows.push_back(Message{.id = "r" + std::to_string(seq), .seq = seq, .role = c == 't' ? "assistant" : "user",
                             .type = c == 't' ? "tool" : "message", .text = std::string(text_bytes, 'x')});
  }
  return s;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

int64_t first_seq(const Transcript& t) { return t.messages.empty() ? -1 : t.messages.front().seq; }

TEST(Window, Tails) {
  struct Case {
    std::string name;
    Session s;
    int64_t turns;
    size_t want_rows;
    bool more;
  } cases[] = {
      {"empty", rows(""), 0, 0, false},
      {"default 60 turns", rows(repeat("u", 1000)), 0, 60, true},
      {"200 turns", rows(repeat("u", 1000)), 200, 200, true},
      {"500 acts as 200", rows(repeat("u", 1000)), 500, 200, true},
      {"tools travel with turns", rows(repeat("u" + std::string(50, 't'), 3)), 3, 153, false},
      {"tools after the first counted row", rows("ttu" + repeat("ut", 59) + "t"), 0, 120, true},
      {"600 rows at most", rows("u" + std::string(699, 't')), 0, 600, true},
  };
  for (const auto& c : cases) {
    auto t = c.s.window(Window{.turns = c.turns});
    EXPECT_EQ(t.messages.size(), c.want_rows) << c.name;
    EXPECT_EQ(t.more, c.more) << c.name;
    EXPECT_EQ(t.total, static_cast<int64_t>(c.s.rows.size())) << c.name;
    EXPECT_EQ(t.generation, "v3:gen") << c.name;
    if (!t.messages.empty()) {
      EXPECT_EQ(t.messages.back().seq, t.total - 1) << c.name;
    }
  }
}

TEST(Window, ByteBudget) {
  // Rows of about 100 KiB: the budget of 384 KiB holds the newest three.
  auto s = rows("uuuuu", 100000);
  auto t = s.window(Window{});
  EXPECT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(first_seq(t), 2);
  EXPECT_TRUE(t.more);
  size_t sum = 0;
  for (const auto& m : t.messages) sum += row_size(m);
  EXPECT_LE(sum, 393216u);

  // The newest row alone over the budget is sent alone.
  auto huge = rows("uu", 500000);
  auto h = huge.window(Window{});
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(first_seq(h), 1);

  // Row sizes count <, > and & as the answer's six-byte escapes.
  Message m{.seq = 3, .text = "<&>"};
  EXPECT_EQ(row_size(m), to_json(m).dump().size() + 15 + 1);
}

TEST(Window, PagesBack) {
  auto s = rows(repeat("u", 100));
  struct Case {
    int64_t before;
    int64_t first;
    size_t count;
    bool more;
  } cases[] = {{0, -1, 0, false}, {-5, -1, 0, false}, {50, 0, 50, false}, {70, 10, 60, true}, {1000, 40, 60, true}};
  for (const auto& c : cases) {
    auto t = s.window(Window{.before = c.before, .from = 3, .from_id = "r3"});  // before wins over from
    EXPECT_EQ(first_seq(t), c.first) << c.before;
    EXPECT_EQ(t.messages.size(), c.count) << c.before;
    EXPECT_EQ(t.more, c.more) << c.before;
    EXPECT_TRUE(t.generation.empty()) << c.before;
    EXPECT_EQ(t.total, 100);
  }
}

TEST(Window, Follows) {
  auto s = rows(repeat("u", 100));
  struct Case {
    std::string name;
    Window w;
    int64_t first;
    bool reset;
  } cases[] = {
      {"from the row it names", {.from = 90, .from_id = "r90"}, 90, false},
      {"stale position, id found elsewhere", {.from = 10, .from_id = "r95"}, 95, false},
      {"position out of range", {.from = 500, .from_id = "r97"}, 97, false},
      {"newest row", {.from = 99, .from_id = "r99"}, 99, false},
      {"unknown id", {.from = 5, .from_id = "gone"}, 40, true},
      {"empty id", {.from = 5}, 40, true},
  };
  for (const auto& c : cases) {
    auto t = s.window(c.w);
    EXPECT_EQ(first_seq(t), c.first) << c.name;
    EXPECT_EQ(t.reset, c.reset) << c.name;
    EXPECT_EQ(t.messages.back().seq, 99) << c.name;
    EXPECT_TRUE(t.more) << c.name;
    EXPECT_EQ(t.generation, "v3:gen") << c.name;
  }
  EXPECT_FALSE(s.window(Window{.from = 0, .from_id = "r0"}).more);

  auto many = rows(repeat("u", 5002), 1);
  auto far = many.window(Window{.from = 1, .from_id = "r1"});  // 5,001 rows to send
  EXPECT_TRUE(far.reset);
  EXPECT_EQ(far.messages.size(), 60u);
  EXPECT_FALSE(many.window(Window{.from = 2, .from_id = "r2"}).reset);

  auto heavy = rows("uuuuu", 100000);
  auto over = heavy.window(Window{.from = 0, .from_id = "r0"});
  EXPECT_TRUE(over.reset);
  EXPECT_EQ(first_seq(over), 2);
  auto single = rows("uu", 500000);
  auto alone = single.window(Window{.from = 1, .from_id = "r1"});
  EXPECT_TRUE(alone.reset);
  ASSERT_EQ(alone.messages.size(), 1u);
}

TEST(Window, Json) {
  Transcript empty;
  EXPECT_EQ(to_json(empty).dump(), R"({"total":0})");
  Transcript t{.messages = {Message{.id = "a", .seq = 0, .role = "user", .type = "tool", .text = "x", .at = "ts",
                                    .tool = "Bash", .failed = true, .origin = "injected"},
                            Message{.seq = 1}},
               .unavailable = "PARSE_FAILED", .generation = "g", .unchanged = true, .total = 2, .more = true,
               .reset = true, .model = "m", .context_used = 5, .context_window = 9};
  EXPECT_EQ(to_json(t).dump(),
            R"({"messages":[{"id":"a","seq":0,"role":"user","type":"tool","text":"x","ts":"ts","tool":"Bash",)"
            R"("failed":true,"origin":"injected"},{"seq":1}],"unavailable":"PARSE_FAILED","generation":"g",)"
            R"("unchanged":true,"total":2,"more":true,"reset":true,"model":"m","contextUsed":5,"contextWindow":9})");
}

}  // namespace
}  // namespace tolvo::moxel
