#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tolvo::json {
namespace {

using nlohmann::ordered_json;

TEST(Quote, EscapingStyles) {
  struct Case {
    std::string in, plain, html, report;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")",
       R"("line\u2028para\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")", R"("cut\ufffd\ufffd")", R"("cut\ufffd\ufffd")"},
      // A surrogate and an overlong form are not UTF-8.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"", R"("")", R"("")", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.plain) << c.in;
    EXPECT_EQ(quote(c.in, {Escape::Html}), c.html) << c.in;
    EXPECT_EQ(quote(c.in, kReportStyle), c.report) << c.in;
  }
}

TEST(Text, MapsSortRecordsKeepOrder) {
  nlohmann::json m{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"\xc3\xa9", 4}, {"a", nlohmann::json::array()}};
  EXPECT_EQ(text(m), R"({"Alpha":2,"a":[],"alpha":3,"zeta":1,"é":4})");
  ordered_json rec;
  rec["error"] = "x";
  rec["message"] = "<y>";
  rec["app"] = nullptr;
  rec["list"] = {1, true, "z"};
  EXPECT_EQ(text(rec), R"({"error":"x","message":"<y>","app":null,"list":[1,true,"z"]})");
  EXPECT_EQ(text(rec, kReportStyle), R"({"error":"x","message":"\u003cy\u003e","app":null,"list":[1,true,"z"]})");
  EXPECT_EQ(text(nlohmann::json::parse(R"({"b":[1,"<x>"],"a":null,"c":true})"), kReportStyle),
            R"({"a":null,"b":[1,"\u003cx\u003e"],"c":true})");
  // Keys are escaped like values.
  EXPECT_EQ(text(nlohmann::json{{"<k>", 1}}, {Escape::Html}), R"({"\u003ck\u003e":1})");
}

TEST(Text, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    nlohmann::json v;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-12, "-12"},
      {uint64_t(18446744073709551615ull), "18446744073709551615"},
      {INT64_MIN, "-9223372036854775808"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {100.0, "100"},
      {1234.0, "1234"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {inf, "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.v), c.want) << c.want;
}

TEST(Text, DepthLimit) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 5; ++i) deep = nlohmann::json::array({deep});
  std::string out;
  EXPECT_TRUE(append_value(out, deep, {}, 5));
  EXPECT_EQ(out, "[[[[[1]]]]]");
  out.clear();
  EXPECT_FALSE(append_value(out, deep, {}, 4));
  // Parsed, written and parsed again: the same value, whatever it holds.
  auto v = nlohmann::json::parse(R"({"b":[1,"<x>",2.5e-9,{"c":null}],"a":"\u2028","d":false})");
  EXPECT_EQ(nlohmann::json::parse(text(v, kReportStyle)), v);
}

}  // namespace
}  // namespace tolvo::json
