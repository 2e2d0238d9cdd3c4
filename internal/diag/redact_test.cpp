#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"

using namespace tolvo::diag;

namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(Redact, Rules) {
  const Case cases[] = {
      // Paths, addresses and URLs.
      {"error: open /home/alice/projects/app/main.go: permission denied", "error: open <path>: permission denied"},
      {"connect to 192.168.1.20:8080 failed", "connect to <ip> failed"},
      {"dial tcp [fe80::1%en0]:443: i/o timeout", "dial tcp [<ip>]:443: <path> timeout"},
      {"fe80::1: bad", "<ip>: bad"},
      {"fetch https://example.com/a?b=c failed", "fetch <url> failed"},
      {"clone git@github.com:acme/app.git", "clone <url>"},
      {"mail alice.b@example.com now", "mail <email> now"},
      {R"(open C:\Users\bob\file.txt failed)", "open <path> failed"},
      {R"(read \\server\share\x failed)", "read <path> failed"},
      {"in ~/work/x and ./y/z", "in <path> and <path>"},
      {"see acme/app for details", "see <path> for details"},
      // Commands.
      {"$ git push origin main", "$ <command>"},
      {"  > make all", "> <command>"},  // the ends of the whole text are trimmed
      {"foo: command not found", "<command>: command not found"},
      {"spawn claude ENOENT", "spawn <command> ENOENT"},
      {"running command: rm -rf build", "running command: <command>"},
      // Secrets.
      {"OPENAI_API_KEY=sk-abc123def456 claude --print", "OPENAI_API_KEY=<hidden>"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: <hidden>"},
      {"got bearer abcdef", "got Bearer <secret>"},
      {"jwt eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl end", "jwt <secret> end"},
      {"using sk_live_abcdefgh1234 now", "using <secret> now"},
      {"using sk-proj1234567 now", "using <secret> now"},
      {"with github_pat_11ABCDEFG0123456789abcdefghij end", "with <secret> end"},
      {"with ghp_abcdefghijklmnop1234 end", "with <secret> end"},
      {"with xoxb-123-abc end", "with <secret> end"},
      {"id AKIAABCDEFGHIJKLMNOP here", "id <secret> here"},
      {"hash 0123456789abcdef0123456789abcdef01", "hash <secret>"},
      {"HOME=/home/bob x", "HOME=<hidden> x"},
      {"password = hunter2 and more", "password = <hidden>"},
      // Names of things.
      {"owner: the", "owner: the"},
      {"branch feature-x", "branch <name>"},
      {R"(org = "Acme Corp")", "org = <name>"},
      {"repository: my-app", "repository: <name>"},
      {"project is missing", "project is missing"},
      // Quoted texts and JSON.
      {"cannot read 'the big file' here", "cannot read '<text>' here"},
      {"it's fine, isn't it", "it's fine, isn't it"},
      {R"(say "hello there" now)", R"(say "<text>" now)"},
      {"say `ls -la` now", "say `<text>` now"},
      {R"({"type":"error","message":"File not found"})", R"({"type":"error","message":"<text>"})"},
      // Text that must stay as it is.
      {"error: connection refused", "error: connection refused"},
      {"exit status 1", "exit status 1"},
      {"12:34:56 started", "12:34:56 started"},
      {"index out of range [5] with length 3", "index out of range [5] with length 3"},
      {"Error: rate limit reached (429)", "Error: rate limit reached (429)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in, 512), c.want) << "input: " << c.in;
}

TEST(Redact, InvisibleAndUnusualSpace) {
  // A no-break space hides white space from the rules; the second pass finds the quoted text.
  EXPECT_EQ(redact("say \"a\u00a0b\" now", 512), "say \"<text>\" now");
  EXPECT_EQ(redact("a\u00a0b", 512), "a\u00a0b");
  // A zero-width space inside a word is dropped, but one that would hide a match hides the line.
  EXPECT_EQ(redact("a\u200bb", 512), "ab");
  EXPECT_EQ(redact("key\u200b=value", 512), "<line>");
  EXPECT_EQ(redact("tab\there", 512), "tab here");
  EXPECT_EQ(redact("bell\x07here", 512), "bellhere");
  EXPECT_EQ(redact("bad \xff byte", 512), "bad \ufffd byte");
}

TEST(Redact, UnreadableLines) {
  EXPECT_EQ(redact(std::string(600, 'x'), 512), "<line>");
  EXPECT_EQ(redact("\f", 512), "");
  EXPECT_EQ(redact("a\vb", 512), "<line>");
  // Unreadable lines do not count towards the bytes examined.
  std::string text = "keep me";
  for (int i = 0; i < 50; ++i) text += "\n" + std::string(600, 'y');
  EXPECT_NE(redact(text, 100000).find("keep me"), std::string::npos);
  std::string pages = "keep me";
  for (int i = 0; i < 5000; ++i) pages += "\n\f";
  EXPECT_EQ(redact(pages, 512), "keep me");
}

TEST(Redact, LimitsAndLines) {
  std::string text;
  for (int i = 1; i <= 39; ++i) text += (i > 1 ? "\n" : "") + ("step " + std::to_string(i) + " done");
  EXPECT_EQ(redact(text, 40), "step 37 done\nstep 38 done\nstep 39 done");
  EXPECT_EQ(redact("first\r\n\r\n  second line  \r\n\r\n", 512), "first\n\n  second line");
  // Scanning stops after 4096 bytes of readable lines.
  std::string many = "oldest";
  for (int i = 0; i < 200; ++i) many += "\n" + std::string(30, 'z');
  EXPECT_EQ(redact(many, 100000).find("oldest"), std::string::npos);
  // A redacted line is at most 160 bytes and never ends inside a UTF-8 sequence.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u00e9 ";
  std::string out = redact(wide, 512);
  EXPECT_LE(out.size(), 160u);
  EXPECT_TRUE(tolvo::str::valid_utf8(out));
  // The whole result stays within max bytes.
  EXPECT_LE(redact(wide + "\n" + wide, 100).size(), 100u);
  EXPECT_EQ(redact("", 512), "");
}

TEST(Redact, Invisible) {
  EXPECT_TRUE(detail::invisible(0x200B));
  EXPECT_TRUE(detail::invisible(0xE0001));
  EXPECT_FALSE(detail::invisible(0x85));  // next line is white space
  EXPECT_FALSE(detail::invisible('a'));
  EXPECT_TRUE(detail::invisible_between_text("a\u200b\x01" "b"));
  EXPECT_FALSE(detail::invisible_between_text("a\u200b b"));
  EXPECT_FALSE(detail::invisible_between_text("\u200bab"));
}

}  // namespace
