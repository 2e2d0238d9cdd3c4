#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"
#include "lib/crypto/crypto.hpp"

using namespace tolvo;
using namespace tolvo::diag;

namespace {

Report minimal() {
  Report r;
  r.v = 1;
  r.source = "bridge";
  r.kind = "panic";
  r.signature = std::string(64, 'a');
  r.version = "0.21.0";
  r.count = 1;
  r.at = 1700000000123;
  return r;
}

TEST(ReportJson, EmptyKeysAreLeftOutAndOrderIsFixed) {
  EXPECT_EQ(to_json(minimal()), R"({"v":1,"source":"bridge","kind":"panic","signature":")" + std::string(64, 'a') +
                                    R"(","version":"0.21.0","count":1,"at":1700000000123})");
}

TEST(ReportJson, FullRecordInOrder) {
  Report r = minimal();
  r.build = "42";
  r.os = "Debian GNU/Linux 12";
  r.device = "x86_64";
  r.exception = Exception{.type = 1, .code = 0, .signal = {}, .name = "boom"};
  r.reason = "why";
  r.agent = "claude";
  r.tail = "t";
  r.frames = {Frame{.binary = "", .name = "main.f", .offset = 0, .file = "f.go:3"},
              Frame{.binary = "B", .name = "", .offset = 7, .file = ""}};
  r.stack = R"({"a":[1,2]})";
  std::string j = to_json(r);
  EXPECT_EQ(j, R"({"v":1,"source":"bridge","kind":"panic","signature":")" + std::string(64, 'a') +
                   R"(","version":"0.21.0","build":"42","os":"Debian GNU/Linux 12","device":"x86_64",)"
                   R"("exception":{"type":1,"code":0,"name":"boom"},"reason":"why","agent":"claude","tail":"t",)"
                   R"("frames":[{"name":"main.f","file":"f.go:3"},{"binary":"B","offset":7}],)"
                   R"("stack":{"a":[1,2]},"count":1,"at":1700000000123})");
  auto back = parse_report(j);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(ReportJson, Escaping) {
  Report r = minimal();
  r.reason = "<path> & \"q\" \\ \n\t\x01 \u2028\u2029 \xff ok \u00e9";
  std::string j = to_json(r);
  EXPECT_NE(j.find(R"("reason":"\u003cpath\u003e \u0026 \"q\" \\ \n\t\u0001 \u2028\u2029 \ufffd ok )"
                   "\u00e9\""),
            std::string::npos)
      << j;
  auto back = parse_report(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, "<path> & \"q\" \\ \n\t\x01 \u2028\u2029 \ufffd ok \u00e9");
}

TEST(ReportJson, ExceptionWithoutNumbersHasNoNumberKeys) {
  Report r = minimal();
  r.exception = Exception{.type = {}, .code = {}, .signal = {}, .name = "x"};
  EXPECT_NE(to_json(r).find(R"("exception":{"name":"x"})"), std::string::npos);
  r.exception = Exception{};
  EXPECT_NE(to_json(r).find(R"("exception":{})"), std::string::npos);
}

TEST(Signature, HashesExactlyTheGivenBytes) {
  EXPECT_EQ(signature("agent", "ended", {}), crypto::sha256_hex(std::string("agent\nended", 11)));
  EXPECT_EQ(signature("panic", "boom", {"a", "b"}), crypto::sha256_hex("panic\nbooma\nb\n"));
  std::vector<std::string> nine{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  std::vector<std::string> eight(nine.begin(), nine.begin() + 8);
  EXPECT_EQ(signature("k", "e", nine), signature("k", "e", eight));
  EXPECT_NE(signature("k", "e", eight), signature("k", "e", {"1"}));
  EXPECT_EQ(signature("k", "e", {}).size(), 64u);
}

TEST(Signature, NumbersAndAnonymousFunctionNumberingDoNotCount) {
  Info info{"0.21.0", "os", "dev"};
  auto make = [&](std::string_view text, std::vector<std::string> names) {
    Report r;
    r.kind = "panic";
    for (auto& n : names) r.frames.push_back(Frame{.binary = {}, .name = n, .offset = 0, .file = {}});
    std::string exc = detail::normalize(text, 120);
    return detail::finish(r, exc, info, 5);
  };
  auto a = make("index out of range [5] with length 3 at 0x1F2e", {"main.serve.func12.3", "main.run",
                                                                  "ns::f()::{lambda()#1}::operator()"});
  auto b = make("index out of range [7] with length 9 at 0xbeef", {"main.serve.func4", "main.run",
                                                                  "ns::f()::{lambda()#2}::operator()"});
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_EQ(a.frames[0].name, "main.serve.func12.3");  // the report keeps the names as they were
  EXPECT_EQ(a.v, 1);
  EXPECT_EQ(a.source, "bridge");
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.at, 5);
  EXPECT_EQ(a.version, "0.21.0");
  EXPECT_TRUE(a.build.empty());
  auto c = make("index out of range [5] with length 3", {"main.other"});
  EXPECT_NE(a.signature, c.signature);
}

TEST(Text, Normalize) {
  EXPECT_EQ(detail::normalize("index out of range [5] with length 3 at 0x1F2e", 240),
            "index out of range [#] with length # at #x#");
  EXPECT_EQ(detail::normalize("  read  tcp 10.0.0.1:443:\ttimeout  ", 240), "read tcp #.#.#.#:#: timeout");
  EXPECT_EQ(detail::normalize("", 10), "");
  EXPECT_EQ(detail::normalize("abc def", 5), "abc d");
}

TEST(Text, SafeCut) {
  std::string s(63, 'x');
  s += "\u00e9";  // bytes 64 and 65
  s += "tail";
  EXPECT_EQ(detail::cut(s, 64).size(), 63u);
  EXPECT_EQ(detail::cut("short", 64), "short");
  EXPECT_EQ(detail::cut("\u00e9", 1), "");
}

TEST(Text, KeepEnd) {
  EXPECT_EQ(detail::keep_end("abcdef", 3), "def");
  EXPECT_EQ(detail::keep_end("abc\ndef", 5), "def");
  EXPECT_EQ(detail::keep_end("abcdef\n", 3), "ef\n");
  EXPECT_EQ(detail::keep_end("ab", 3), "ab");
  EXPECT_EQ(detail::keep_end("", 3), "");
  EXPECT_EQ(detail::keep_end("x\u00e9yz", 3), "yz");  // never starts inside a sequence
}

TEST(Describe, LinuxFacts) {
  Info info = describe("0.21.0");
  EXPECT_EQ(info.version, "0.21.0");
  EXPECT_FALSE(info.os.empty());
  EXPECT_LE(info.os.size(), 64u);
  // No machine model on Linux: the architecture under its short name alone.
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string_view m = u.machine;
  if (m == "x86_64") EXPECT_EQ(info.device, "amd64");
  else if (m == "aarch64") EXPECT_EQ(info.device, "arm64");
  else EXPECT_FALSE(info.device.empty());
}

}  // namespace
