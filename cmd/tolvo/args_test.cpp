#include "cmd/tolvo/args.hpp"
#include "cmd/tolvo/helpers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "lib/base/strings.hpp"

using namespace tolvo;
using namespace tolvo::cli;

namespace {

Getenv env_of(std::map<std::string, std::string> m) {
  return [m](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

struct Want {
  std::string cmd = "serve";
  std::string addr = ":8787";
  bool host = false;
  std::vector<std::string> rest = {};
};

}  // namespace

TEST(ParseArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string os;
    std::map<std::string, std::string> env;
    Want want;
  } cases[] = {
      {{}, "darwin", {}, {}},
      {{}, "linux", {}, {.addr = "127.0.0.1:8787", .host = true}},
      {{"--addr", ":9000", "status"}, "darwin", {}, {.cmd = "status", .addr = ":9000"}},
      {{"status", "--addr", ":9000"}, "darwin", {}, {.cmd = "status", .addr = ":9000"}},
      {{"status", "-addr=:9000"}, "darwin", {}, {.cmd = "status", .addr = ":9000"}},
      // Flags after qr are not read: they stay in rest and qr uses the default address.
      {{"qr", "--addr", ":9000"}, "darwin", {}, {.cmd = "qr", .rest = {"--addr", ":9000"}}},
      {{"user", "add", "bob", "--guest"}, "darwin", {}, {.cmd = "user", .rest = {"add", "bob", "--guest"}}},
      {{}, "linux", {{"TOLVO_ADDR", ":9999"}}, {.addr = ":9999", .host = true}},
      {{"--addr", ""}, "darwin", {}, {.addr = ""}},
      {{"--addr="}, "linux", {}, {.addr = "", .host = true}},
      {{"--host"}, "darwin", {}, {.addr = "127.0.0.1:8787", .host = true}},
      {{"serve", "--host", "--addr", ":1"}, "darwin", {}, {.addr = ":1", .host = true}},
      {{"--host=false"}, "linux", {}, {.addr = "127.0.0.1:8787", .host = true}},
      {{"--host=0"}, "darwin", {}, {}},
      // A word of the subcommands counts only first; here it reaches the table.
      {{"--addr", ":9000", "sandbox"}, "darwin", {}, {.cmd = "sandbox", .addr = ":9000"}},
      {{"sandbox-base", "x"}, "darwin", {}, {.cmd = "sandbox-base", .rest = {"x"}}},
      {{"help"}, "darwin", {}, {.cmd = "help"}},
      // "--" ends the flags and is dropped; a lone "-" is a word.
      {{"--", "--host"}, "darwin", {}, {.cmd = "--host"}},
      {{"-"}, "darwin", {}, {.cmd = "-"}},
      {{"version", "extra"}, "darwin", {}, {.cmd = "version", .rest = {"extra"}}},
      {{"--addr", "--host"}, "darwin", {}, {.addr = "--host"}},
  };
  for (auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    label += " " + c.os;
    auto got = parse_args(c.args, env_of(c.env), c.os);
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(got->cmd, c.want.cmd) << label;
    EXPECT_EQ(got->addr, c.want.addr) << label;
    EXPECT_EQ(got->host, c.want.host) << label;
    EXPECT_EQ(got->rest, c.want.rest) << label;
  }
}

TEST(ParseArgs, SwitchesAndTexts) {
  auto o = parse_args({"--awake", "--lan-ip", "10.0.0.9", "--public-url=https://x.example", "uninstall", "--data",
                       "--standalone=T"},
                      env_of({}), "darwin");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->awake);
  EXPECT_EQ(o->lan_ip, "10.0.0.9");
  EXPECT_EQ(o->public_url, "https://x.example");
  EXPECT_EQ(o->cmd, "uninstall");
  EXPECT_TRUE(o->data);
  EXPECT_TRUE(o->standalone);
  EXPECT_FALSE(o->no_open);

  auto s = parse_args({"setup", "--no-open"}, env_of({}), "darwin");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->no_open);

  // Settings give the defaults, and a flag overrides them.
  auto e = parse_args({"--public-url", "https://b"}, env_of({{"TOLVO_PUBLIC_URL", "https://a"}}), "darwin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->public_url, "https://b");
  auto d = parse_args({}, env_of({{"TOLVO_PUBLIC_URL", "https://a"}, {"TOLVO_ADDR", ":7"}}), "darwin");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_url, "https://a");
  EXPECT_EQ(d->addr, ":7");
  // A later pass overrides an earlier one.
  auto l = parse_args({"--addr", ":1", "serve", "--addr", ":2"}, env_of({}), "darwin");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->addr, ":2");
}

TEST(ParseArgs, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" for the help request
  } cases[] = {
      {{"status", "now"}, "status takes no arguments, got \"now\""},
      {{"serve", "a\tb"}, "serve takes no arguments, got \"a\\tb\""},
      {{"uninstall", "--data", "x", "y"}, "uninstall takes no arguments, got \"x\""},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"serve", "--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"status", "--lan-ip"}, "flag needs an argument: -lan-ip"},
      {{"--awake=yes"}, "invalid boolean value \"yes\" for -awake: parse error"},
      {{"--awake="}, "invalid boolean value \"\" for -awake: parse error"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"serve", "-h"}, ""},
  };
  for (auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    for (auto os : {"darwin", "linux"}) {
      auto got = parse_args(c.args, env_of({}), os);
      ASSERT_FALSE(got) << label;
      if (c.want.empty()) {
        EXPECT_TRUE(got.error().is(ErrHelp)) << label << ": " << got.error().message();
      } else {
        EXPECT_FALSE(got.error().is(ErrHelp)) << label;
        EXPECT_EQ(got.error().message(), c.want) << label;
      }
    }
  }
}

TEST(Usage, ElevenLines) {
  std::ostringstream s;
  usage(s);
  std::string text = s.str();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 11u);
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_TRUE(lines[0].starts_with("usage: tolvo [--addr :8787]"));
  for (size_t i = 1; i <= 8; ++i) {
    EXPECT_TRUE(lines[i].starts_with("       ")) << i;
    EXPECT_NE(lines[i][7], ' ') << i;
  }
  EXPECT_EQ(lines[2],
            "       tolvo user add <name> [--guest] [--project ID]\u2026 [--session ID]\u2026 [--reply] [--days N] "
            "[--qr] | user ls | user revoke <name>");
  EXPECT_TRUE(lines[9].starts_with("A Linux machine joins as a host"));
  EXPECT_EQ(lines[10], "A host listens on 127.0.0.1:8787 and is reached through the relay; it has no Pelk, Bonjour or tunnel.");
}

TEST(Logger, DebugOnlyForExactlyOne) {
  struct Case {
    std::string setting;
    log::Level want;
  } cases[] = {
      {"1", log::Level::Debug}, {"", log::Level::Info},    {"true", log::Level::Info}, {"TRUE", log::Level::Info},
      {"01", log::Level::Info}, {" 1", log::Level::Info}, {"1\n", log::Level::Info}, {"0", log::Level::Info},
  };
  for (auto& c : cases) EXPECT_EQ(make_logger(c.setting)->level(), c.want) << str::quote(c.setting);
}
