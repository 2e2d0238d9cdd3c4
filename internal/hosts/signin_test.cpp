// A tool's sign-in on another computer over a real sshd, with a stand-in for the bridge there
// that speaks the sign-in's JSON lines: the tools list, a code relayed down, a stop, and a
// remote that ignores the stop.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/signin.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bridge there: "signin" alone lists the tools; with a tool it reads the label line and
// follows $HOME/mode.
const char* kRemote = R"SH(#!/bin/sh
[ "$1" = signin ] || { echo "usage: tolvo"; exit 2; }
[ -n "$2" ] || { echo '{"tools":[{"tool":"codex","installed":true,"headless":true,"signedIn":false}]}'; exit 0; }
IFS= read -r label
printf '%s\n' "$label" > "$HOME/label.txt"
echo '{"tool":"codex","state":"starting"}'
case "$(cat "$HOME/mode")" in
code)
  echo '{"tool":"grok","state":"waiting-for-code","url":"https://auth.openai.com/device","paste":true}'
  IFS= read -r line; printf '%s\n' "$line" > "$HOME/code.txt"
  echo '{"tool":"codex","state":"done","accountId":"abcd1234"}' ;;
stop)
  echo '{"tool":"codex","state":"show-link","url":"http://auth.openai.com/device"}'
  IFS= read -r line; printf '%s\n' "$line" > "$HOME/stop.txt" ;;
deaf)
  echo '{"tool":"codex","state":"show-link","url":"https://user@auth.openai.com/x"}'
  trap '' TERM HUP; exec 0<&-; i=0; while [ $i -lt 40 ]; do sleep 1; i=$((i+1)); done ;;
old)
  echo 'usage: tolvo accounts|identity|version'; exit 2 ;;
esac
)SH";

TEST(SignIn, RelayedOverSsh) {
  TOLVO_NEED_SSHD();
  testing_sshd::Sshd sshd;
  ASSERT_EQ(sshd.why(), "");
  const fs::path home = sshd.home();
  fs::create_directories(home / ".local/bin");
  testing::write_file(home / ".local/bin/tolvo", kRemote, fs::perms(0755));
  testing_sshd::sh("chown -R " + sshd.user() + " '" + home.string() + "'");
  auto mode = [&](const std::string& m) { testing::write_file(home / "mode", m + "\n", fs::perms(0644)); };

  testing::TempDir data{"tolvo-data"};
  Installer in(Config{.dir = data.path().string(), .self = testing::tolvo_binary().string(),
                      .settle = std::chrono::milliseconds(50)});
  auto ctx = Context::background().with_timeout(120s);
  auto added = testing_sshd::add_terminal_only(in, ctx, sshd);
  ASSERT_TRUE(added) << added.error().message();
  const std::string target = *added;
  auto terminal = in.sign_in_tools(ctx, target);
  ASSERT_FALSE(terminal);
  EXPECT_TRUE(terminal.error().is(ErrTerminalOnlyAgents));
  in.note(target, [](Host& h) { h.terminal_only = false; });  // as a computer with a bridge

  auto tools = in.sign_in_tools(ctx, target);
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].tool, "codex");
  EXPECT_TRUE((*tools)[0].installed);
  EXPECT_FALSE(in.start_sign_in(ctx, target, "vim", ""));

  // A code goes down the connection; the remote's own words are kept, under this tool's name.
  mode("code");
  auto run = in.start_sign_in(ctx, target, "codex", "Lab");
  ASSERT_TRUE(run) << run.error().message();
  auto s = (*run)->state();
  EXPECT_EQ(s.state, "waiting-for-code");
  EXPECT_EQ(s.tool, "codex");
  EXPECT_EQ(s.url, "https://auth.openai.com/device");
  EXPECT_TRUE(s.paste);
  ASSERT_TRUE((*run)->paste("ABCD-1234"));
  ASSERT_TRUE((*run)->wait_done(30s));
  EXPECT_EQ((*run)->state().state, "done");
  EXPECT_EQ((*run)->state().account_id, "abcd1234");
  EXPECT_EQ(testing::read_file(home / "label.txt"), "{\"label\":\"Lab\"}\n");
  EXPECT_EQ(testing::read_file(home / "code.txt"), "{\"code\":\"ABCD-1234\"}\n");
  EXPECT_FALSE((*run)->paste("again"));  // over
  (*run)->cancel();                       // over: at once, still done
  EXPECT_EQ((*run)->state().state, "done");

  // A stop: the cancel line goes down, a link not on https is dropped.
  mode("stop");
  run = in.start_sign_in(ctx, target, "codex", "");
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)->state().state, "show-link");
  EXPECT_EQ((*run)->state().url, "");
  (*run)->cancel();
  EXPECT_EQ((*run)->state().state, "canceled");
  EXPECT_EQ((*run)->state().message, "The sign-in was stopped.");
  EXPECT_EQ(testing::read_file(home / "stop.txt"), "{\"cancel\":true}\n");

  // A remote that ignores the stop is killed 20 s later.
  mode("deaf");
  run = in.start_sign_in(ctx, target, "codex", "");
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)->state().url, "");  // a user part
  auto t0 = std::chrono::steady_clock::now();
  (*run)->cancel();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 60s);
  EXPECT_EQ((*run)->state().state, "canceled");

  // A bridge there without the command is older.
  mode("old");
  run = in.start_sign_in(ctx, target, "codex", "");
  ASSERT_TRUE(run);
  ASSERT_TRUE((*run)->wait_done(30s));
  EXPECT_EQ((*run)->state().state, "failed");
  EXPECT_EQ((*run)->state().message, ErrOlder.message());

  // No askpass file outlives the runs.
  for (const auto& e : fs::directory_iterator(data.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".askpass-")) << e.path();
}

}  // namespace
}  // namespace tolvo::hosts
