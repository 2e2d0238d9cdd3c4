#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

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

// What each getter makes of a missing, null, odd-typed and good member: call sites choose their
// getter by exactly these differences.
TEST(Getters, MissingNullOtherTypeAndText) {
  const auto obj = nlohmann::json::parse(R"({"s":"hi","e":"","null":null,"n":7,"b":true,"o":{}})");
  struct Case {
    const char* key;
    std::optional<std::string> loose;  // nothing unless a string
    bool strict_ok;                    // strict_key: absent and null pass, another type fails
    std::optional<std::string> strict;
    bool required_ok;  // required_key: also fails on absent and null
    std::string or_empty;
    bool member_ok;  // text_member: leaves "keep" on absent and null
    std::string member;
    bool text_ok;  // strict_text: "" on absent and null, fails on another type
  };
  const Case cases[] = {
      {"s", "hi", true, "hi", true, "hi", true, "hi", true},
      {"e", "", true, "", true, "", true, "", true},
      {"absent", std::nullopt, true, std::nullopt, false, "", true, "keep", true},
      {"null", std::nullopt, true, std::nullopt, false, "", true, "keep", true},
      {"n", std::nullopt, false, std::nullopt, false, "", false, "keep", false},
      {"b", std::nullopt, false, std::nullopt, false, "", false, "keep", false},
      {"o", std::nullopt, false, std::nullopt, false, "", false, "keep", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(loose<std::string>(obj, c.key), c.loose);
    auto strict = strict_key<std::string>(obj, c.key);
    ASSERT_EQ(bool(strict), c.strict_ok);
    if (strict) {
      EXPECT_EQ(*strict, c.strict);
    }
    auto required = required_key<std::string>(obj, c.key);
    ASSERT_EQ(bool(required), c.required_ok);
    if (required) {
      EXPECT_EQ(*required, *c.strict);
    } else {
      EXPECT_NE(required.error().message().find(c.key), std::string::npos);  // the failure names the key
    }
    EXPECT_EQ(string_or_empty(obj, c.key), c.or_empty);
    std::string out = "keep";
    EXPECT_EQ(text_member(obj, c.key, out), c.member_ok);
    EXPECT_EQ(out, c.member);
    auto text = strict_text(obj, c.key);
    ASSERT_EQ(bool(text), c.text_ok);
    if (text) {
      EXPECT_EQ(*text, c.strict.value_or(""));
    } else {
      EXPECT_NE(text.error().message().find(c.key), std::string::npos);
    }
  }
  // A value that is no object has no members: loose and string_or_empty give nothing, strict fails.
  for (const auto& v : {nlohmann::json::array({"s"}), nlohmann::json("s"), nlohmann::json()}) {
    EXPECT_EQ(loose<std::string>(v, "s"), std::nullopt);
    EXPECT_EQ(string_or_empty(v, "s"), "");
    EXPECT_FALSE(strict_key<std::string>(v, "s"));
    EXPECT_EQ(strict_text(v, "s"), "");
  }
  EXPECT_EQ(string_or_empty(nlohmann::json("x")), "x");
  EXPECT_EQ(string_or_empty(nlohmann::json(3)), "");
}

TEST(Getters, NumbersAndBooleansDoNotConvert) {
  const auto obj = nlohmann::json::parse(R"({"i":3,"whole":3.0,"half":3.5,"neg":-1,"big":1e30,"max":4294967295,
                                             "t":true,"one":1,"text":"3"})");
  EXPECT_EQ(loose<int>(obj, "i"), 3);
  EXPECT_EQ(loose<int>(obj, "whole"), 3);
  EXPECT_EQ(loose<int>(obj, "half"), std::nullopt);
  EXPECT_EQ(loose<int>(obj, "text"), std::nullopt);
  EXPECT_EQ(loose<unsigned>(obj, "neg"), std::nullopt);
  EXPECT_EQ(loose<unsigned>(obj, "max"), 4294967295u);
  EXPECT_EQ(loose<int>(obj, "max"), std::nullopt);
  EXPECT_EQ(loose<int64_t>(obj, "big"), std::nullopt);
  EXPECT_EQ(loose<double>(obj, "half"), 3.5);
  EXPECT_EQ(loose<bool>(obj, "t"), true);
  EXPECT_EQ(loose<bool>(obj, "one"), std::nullopt);
  EXPECT_FALSE(strict_key<int>(obj, "half"));
  EXPECT_FALSE(required_key<bool>(obj, "one"));
  bool b = false;
  EXPECT_FALSE(bool_member(obj, "one", b));
  EXPECT_TRUE(bool_member(obj, "t", b));
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace tolvo::json
