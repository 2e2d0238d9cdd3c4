#include "internal/acp/limit.hpp"

#include <gtest/gtest.h>

#include "internal/acp/rpc.hpp"
#include "lib/base/time.hpp"

namespace tolvo::acp {
namespace {

using namespace std::chrono;

Time at(const char* t) { return *timefmt::parse_rfc3339(t); }
const Time kNow = at("2025-03-04T10:00:00Z");

}  // namespace

void PrintTo(const Limit& l, std::ostream* os) { *os << nlohmann::json(l).dump(); }

namespace {

Error rpc(int64_t code, std::string message, nlohmann::json data = nullptr) {
  return RPCError{code, std::move(message), std::move(data)}.error();
}

TEST(Limit, FromError) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::optional<Limit> want;
  };
  const Case cases[] = {
      {"no error", std::nullopt, std::nullopt},
      {"closed connection, whatever it says", Error::wrap("acp: usage limit reached", ErrClosed), std::nullopt},
      {"an agent error naming a limit",
       Error::wrap("acp: prompt", rpc(-32603, "Rate limit reached. Try again in 2h 5m.")),
       Limit{"Rate limit reached. Try again in 2h 5m.", at("2025-03-04T12:05:00Z"), kNow, "error"}},
      {"the limit in the error's data", rpc(-32603, "Internal error", "You've hit your usage limit. Try again in 45 minutes"),
       Limit{"You've hit your usage limit. Try again in 45 minutes", at("2025-03-04T10:45:00Z"), kNow, "error"}},
      {"data that is not a string is not read", rpc(-32603, "Internal error", {{"m", "usage limit"}}), std::nullopt},
      {"code -32003 without a limit phrase", rpc(kCodeRateLimited, "Slow down\nplease"),
       Limit{"Slow down", std::nullopt, kNow, "error"}},
      {"code -32003 naming a reset", rpc(kCodeRateLimited, "Slow down, try again in 3h"),
       Limit{"Slow down, try again in 3h", at("2025-03-04T13:00:00Z"), kNow, "error"}},
      {"code -32003 with nothing to say", rpc(kCodeRateLimited, ""),
       Limit{"Usage limit reached", std::nullopt, kNow, "error"}},
      {"another agent error", rpc(-32603, "the model is overloaded"), std::nullopt},
      {"a plain failure naming a limit", Error("acp: RESOURCE_EXHAUSTED: quota"),
       Limit{"acp: RESOURCE_EXHAUSTED: quota", std::nullopt, kNow, "error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_from_error(c.err, kNow), c.want) << c.name;
}

TEST(Limit, FromMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Limit> want;
  };
  const std::string long_text = "Usage limit reached. " + std::string(290, 'x');
  const Case cases[] = {
      {"a short limit answer", "  I stopped.\n\nRate limit reached. Try again in 45 minutes\n",
       Limit{"Rate limit reached. Try again in 45 minutes", at("2025-03-04T10:45:00Z"), kNow, "message"}},
      {"three lines with blanks between", "a\n\n \nb\nusage limit reached",
       Limit{"usage limit reached", std::nullopt, kNow, "message"}},
      {"four lines that are not blank", "a\nb\nc\nusage limit reached", std::nullopt},
      {"more than 300 characters", long_text, std::nullopt},
      {"blank", " \n\t ", std::nullopt},
      {"no limit", "All tests pass.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_from_message(c.text, kNow), c.want) << c.name;
}

TEST(Limit, MessageLengthIsCountedInCharacters) {
  std::string text = "usage limit ";
  while (text.size() < 12 + 2 * 288) text += "é";  // 300 characters, 588 bytes
  auto got = limit_from_message(text, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, "message");
  EXPECT_FALSE(limit_from_message(text + "é", kNow));
}

TEST(Limit, OneLine) {
  const std::string two_fifty(250, 'a');
  EXPECT_EQ(one_line(two_fifty), std::string(199, 'a') + "…");
  EXPECT_EQ(one_line(std::string(200, 'b')), std::string(200, 'b'));
  EXPECT_EQ(one_line("\u00a0 first line \u3000\nsecond"), "first line");
  EXPECT_EQ(one_line(""), "");
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "ü";
  std::string want;
  for (int i = 0; i < 199; ++i) want += "ü";
  EXPECT_EQ(one_line(wide), want + "…");
}

TEST(Limit, Json) {
  Limit l{"Usage limit reached", std::nullopt, at("2025-03-04T10:00:00.5Z"), "error"};
  nlohmann::ordered_json j = l;
  EXPECT_EQ(j.dump(), R"({"text":"Usage limit reached","seen":"2025-03-04T10:00:00.5Z","source":"error"})");
  l.until = at("2025-03-04T15:00:00Z");
  j = l;
  EXPECT_EQ(j.dump(),
            R"({"text":"Usage limit reached","until":"2025-03-04T15:00:00Z","seen":"2025-03-04T10:00:00.5Z","source":"error"})");
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<Limit>(), l);
  // The unset time reads as Time{} and writes back as it was.
  const char* unset = R"({"text":"x","until":"0001-01-01T00:00:00Z","seen":"0001-01-01T00:00:00Z","source":"message"})";
  auto back = nlohmann::json::parse(unset).get<Limit>();
  EXPECT_EQ(back.until, Time{});
  EXPECT_EQ(back.seen, Time{});
  j = back;
  EXPECT_EQ(j.dump(), unset);
}

}  // namespace
}  // namespace tolvo::acp
