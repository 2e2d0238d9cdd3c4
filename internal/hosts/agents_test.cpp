#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(Agents, Plans) {
  struct Case {
    const char* name;
    std::string os;
    Looked look;
    Names chosen;
    AgentPlan want;
    std::string err;
  };
  const Case cases[] = {
      {"nothing chosen", "linux", {}, {}, {}, ""},
      {"gemini without node or curl", "linux", Looked{.need = {"curl"}}, {"gemini"},
       AgentPlan{{"curl", "ca-certificates"}, {"node", "gemini"}}, ""},
      {"gemini on musl", "linux", Looked{.need = {"curl"}, .musl = true}, {"gemini"},
       AgentPlan{{"nodejs", "npm"}, {"gemini"}}, ""},
      {"claude there, node not", "linux", Looked{.agents = {"claude"}}, {"claude"}, AgentPlan{{}, {"node"}}, ""},
      {"tar only when a script needs it", "linux", Looked{.node = true, .need = {"tar", "bash"}}, {"grok"},
       AgentPlan{{"bash"}, {"grok"}}, ""},
      {"a Mac without curl", "darwin", Looked{.node = true, .need = {"curl"}}, {"claude"}, {},
       "That Mac lacks curl, ca-certificates, which macOS normally has. Install the Command Line Tools there, then "
       "try again."},
      {"FreeBSD", "freebsd", {}, {"claude"}, {}, "The companion installs agents on Linux and macOS computers."},
      {"unknown tool", "linux", {}, {"vim\""}, {}, R"(The companion does not install "vim\"".)"},
  };
  for (const auto& c : cases) {
    auto p = plan_agents(c.os, c.look, c.chosen);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(*p, c.want) << c.name;
    }
  }
}

TEST(Agents, SudoSentencesAndReaders) {
  Host h{.target = "me@box"};
  struct Case {
    std::string words, password, want;
  };
  const Case cases[] = {
      {"Sorry, try again.", "pw", "That password didn't work for sudo on the computer."},
      {"sudo: a password is required", "", ErrSudoPassword.message()},
      {"me is not in the sudoers file.", "", "me may not use sudo there. Ask an administrator of that computer, then try again."},
      {"sh: 1: sudo: not found", "", "That computer has no sudo. Sign in there as root once and install what it lacks, then try again."},
      {"E: Unable to locate package", "pw", ""},
  };
  for (const auto& c : cases) {
    auto e = sudo_err(Error("ssh: exit status 1: "), c.words, c.password, h);
    EXPECT_EQ(e ? e->message() : "", c.want) << c.words;
  }
  EXPECT_TRUE(sudo_err(Error("x"), "a terminal is required", "", h)->is(ErrSudoPassword));
  auto needed = sudo_needed({"curl", "ca-certificates"});
  EXPECT_TRUE(asks_sudo_password(needed));
  EXPECT_TRUE(asks_sudo_password(ErrSudoPassword));
  EXPECT_FALSE(asks_sudo_password(Error("sudo")));
  EXPECT_EQ(needed.message(), "sudo there asks for the password, to install curl, ca-certificates");
  ASSERT_TRUE(needed.detail<SudoNeeded>());
  EXPECT_EQ(needed.detail<SudoNeeded>()->packages, (Names{"curl", "ca-certificates"}));

  EXPECT_EQ(installed_version("x\n tolvo:installed:\x1b[1;32m1.2.3\x1b[0m \n"), std::pair(std::string("1.2.3"), true));
  EXPECT_EQ(installed_version("tolvo:installed:" + std::string(61, 'v')).first, std::string(60, 'v') + "…");
  EXPECT_FALSE(installed_version("tolvo:installed").second);
  EXPECT_EQ(last_words("a\r\ntolvo:why:no space left\nlast\n", std::nullopt), "no space left");
  EXPECT_EQ(last_words("one\r two \npelk:x\n\n", std::nullopt), "two");
  EXPECT_EQ(last_words("", std::nullopt), "it said nothing");
  // Root runs it directly; anyone else through sudo, reading a password only when there is one.
  EXPECT_EQ(as_root("S", "X=\"a b\"", true),
            "if [ \"$(id -u)\" -eq 0 ]; then env X=\"a b\" sh -c 'S'; else sudo -S -p '' env X=\"a b\" sh -c 'S'; fi");
  EXPECT_NE(as_root("S", "X=1", false).find("sudo -n -p ''"), std::string::npos);
  // An address that could break out of the script is refused.
  AgentSources bad;
  bad.claude = "https://x/\"; rm -rf ~; \"";
  EXPECT_FALSE(agent_script("claude", bad));
}

// The owner's address and checksum settings: unset keeps the https defaults.
TEST(Agents, SourcesFromSettings) {
  using Env = std::map<std::string, std::string>;
  auto read = [](Env env) {
    return agent_sources([env](const char* n) { return env.contains(n) ? env.at(n) : std::string(); });
  };
  auto none = read({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->claude, AgentSources{}.claude);
  EXPECT_TRUE(none->sums.empty());
  const std::string sum(64, 'A');
  auto set = read({{"TOLVO_GROK_SCRIPT_URL", "http://127.0.0.1:9/grok.sh"},
                   {"TOLVO_NODE_DIST_URL", "https://mirror.example/dist"},
                   {"TOLVO_GROK_SCRIPT_SHA256", sum},
                   {"TOLVO_CLAUDE_SCRIPT_SHA256", ""}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->grok, "http://127.0.0.1:9/grok.sh");
  EXPECT_EQ(set->node_dist, "https://mirror.example/dist");
  EXPECT_EQ(set->sums, (std::map<std::string, std::string>{{"grok", std::string(64, 'a')}}));
  EXPECT_EQ(set->codex, AgentSources{}.codex);
  const std::pair<Env, std::string> refused[] = {
      {{{"TOLVO_CODEX_SCRIPT_URL", "ftp://x/i.sh"}}, "TOLVO_CODEX_SCRIPT_URL is not a plain http or https address."},
      {{{"TOLVO_NODE_DIST_URL", "https://x/$(id)"}}, "TOLVO_NODE_DIST_URL is not a plain http or https address."},
      {{{"TOLVO_CLAUDE_SCRIPT_SHA256", std::string(63, 'a')}}, "TOLVO_CLAUDE_SCRIPT_SHA256 is not a SHA-256 sum (64 hex digits)."},
      {{{"TOLVO_CURSOR_SCRIPT_SHA256", std::string(63, 'a') + ";"}},
       "TOLVO_CURSOR_SCRIPT_SHA256 is not a SHA-256 sum (64 hex digits)."},
  };
  for (const auto& [env, text] : refused) {
    auto r = read(env);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
  }
}

// Over a real sshd: the remote's own curl fetches the scripts and Node.js from a local server.
TEST(Agents, InstallOverSsh) {
  TOLVO_NEED_SSHD();
  testing::TempDir site;
  // A Node.js release, as the download site lists and packs it.
  auto rel = site.path() / "node-v22.1.0-linux-x64" / "node-v22.1.0-linux-x64";
  testing::write_script(rel / "bin/node", "echo v22.1.0\n");
  testing::write_script(rel / "bin/npx", "echo npx\n");
  testing_sshd::sh("cd '" + rel.parent_path().string() + "' && tar -czf ../node.tgz node-v22.1.0-linux-x64");
  const std::string tarball = testing::read_file(site.path() / "node.tgz");
  const std::string claude = "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\necho 2.0.1\\n' > \"$HOME/.local/bin/claude\"\nchmod +x \"$HOME/.local/bin/claude\"\n";
  const std::string grok = "echo 'tolvo:why:no space left'\nexit 1\n";
  std::map<std::string, std::string> files = {
      {"/claude.sh", claude},
      {"/grok.sh", grok},
      {"/cursor.sh", "echo should never run > \"$HOME/ran\"\n"},
      {"/dist/index.tab", "version\tdate\tfiles\tnpm\tv8\tuv\tzlib\topenssl\tmodules\tlts\tsecurity\n"
                          "v23.0.0\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\n"
                          "v22.1.0\t-\t-\t-\t-\t-\t-\t-\t-\tJod\t-\n"},
      {"/dist/v22.1.0/SHASUMS256.txt", crypto::sha256_hex(tarball) + "  node-v22.1.0-linux-x64.tar.gz\n"},
      {"/dist/v22.1.0/node-v22.1.0-linux-x64.tar.gz", tarball},
  };
  net::testing::TestServer web([&](net::ResponseWriter& w, net::Request& r) {
    auto it = files.find(r.path);
    if (it == files.end()) {
      w.write_header(404);
      return;
    }
    w.write(it->second);
  });

  testing::FakePrograms bin{"tolvo-remote-bin"};
  fs::permissions(bin.dir(), fs::perms(0755));
  bin.add("node", "exit 1\n");  // no Node.js there yet, until the one installed comes first
  testing_sshd::Sshd sshd(bin.dir().string());
  ASSERT_EQ(sshd.why(), "");
  testing::TempDir data{"tolvo-data"};
  Config cfg{.dir = data.path().string(), .self = testing::tolvo_binary().string()};
  cfg.agents.claude = web.url("/claude.sh");
  cfg.agents.grok = web.url("/grok.sh");
  cfg.agents.cursor = web.url("/cursor.sh");
  cfg.agents.sums["cursor"] = std::string(64, '0');  // not what the site sends
  cfg.agents.node_dist = web.url("/dist");
  Installer in(cfg);
  auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
  Spec spec = sshd.login();
  auto first = in.test(ctx, spec);
  ASSERT_TRUE(first) << first.error().message();
  spec.fingerprint = first->fingerprint;
  spec.terminal_only = false;
  // Only the sign-in is needed here: keep the computer without a bridge, then mark it as one.
  spec.terminal_only = true;
  auto kept = in.install(ctx, spec);
  ASSERT_FALSE(kept.err) << kept.err->message();
  in.note(kept.host.target, [](Host& h) { h.terminal_only = false; });

  auto done = in.install_agents(ctx, kept.host.target, {"claude", "grok", "cursor"}, "");
  ASSERT_TRUE(done.err);
  EXPECT_EQ(done.err->message(), "Grok, Cursor did not install. The steps say why.");
  EXPECT_EQ(done.steps, (Names{"Installed Node.js v22.1.0", "Installed Claude Code 2.0.1",
                               "Grok did not install: no space left",
                               "Cursor did not install: the install script from 127.0.0.1 did not match its checksum"}));
  EXPECT_EQ(done.there, (AgentsThere{.os = "linux", .agents = {"claude"}, .node = true}));
  EXPECT_FALSE(fs::exists(sshd.home() / "ran"));
  auto again = in.install_agents(ctx, kept.host.target, {"claude"}, "");
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.steps, Names{"Everything chosen is there already"});
}

}  // namespace
}  // namespace tolvo::hosts
