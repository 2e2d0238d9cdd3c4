// Runs the built `tolvo` as a user would and checks what it prints and how it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/tolvo/args.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "cmd/tolvo/user.hpp"
#include "internal/accounts/store.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pane/testing.hpp"
#include "internal/qr/qr.hpp"
#include "internal/remote/remote.hpp"
#include "internal/sandbox/image.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;

namespace {

using tolvo::testing::read_file;
using tolvo::testing::TempDir;

const std::string kBinary = tolvo::testing::tolvo_binary();

// A clean environment: a fresh HOME and only the variables a case names.
class Tolvo {
 public:
  Tolvo() { env["HOME"] = home.path(); }
  // wrapper runs before the program (timeout, for a command that serves until a signal).
  proc::Output run(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    proc::Spec spec;
    spec.argv = std::move(wrapper);
    spec.argv.push_back(kBinary);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.inherit_env = false;
    spec.env.push_back("PATH=" + tolvo::testing::search_path());
    for (auto& [k, v] : env) spec.env.push_back(k + "=" + v);
    auto out = proc::run(Context::background().with_timeout(std::chrono::seconds(20)), spec);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : proc::Output{};
  }
  TempDir home;
  std::map<std::string, std::string> env;
};

const std::string& usage() { return cli::usage_text(); }

}  // namespace

TEST(Cli, StatusesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "{\"version\":\"0.21.0\"}\n", ""},
      {{"version", "--bogus", "x"}, 0, "{\"version\":\"0.21.0\"}\n", ""},
      {{"-h"}, 0, "", usage()},
      {{"--help"}, 0, "", usage()},
      {{"serve", "-h"}, 0, "", usage()},
      {{"help"}, 2, "", usage()},
      {{"nonsense", "--addr", ":1"}, 2, "", usage()},
      {{"status", "now"}, 2, "", "status takes no arguments, got \"now\"\n" + usage()},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage()},
      {{"--awake=maybe", "up"}, 2, "", "invalid boolean value \"maybe\" for -awake: parse error\n" + usage()},
      {{"sandbox-base", "x"}, 2, "", usage()},
      {{"--addr", ":9000", "sandbox"}, 2, "", usage()},
      {{"--host", "tunnel"}, 1, "", "A host is reached through the relay; it runs no tunnel.\n"},
      {{"sandbox-base"}, 0, sandbox::base_tag() + "\n", ""},
      {{"sandbox", "start", "now"}, 1, "", "usage: tolvo sandbox status|build|tools\n"},
      {{"sandbox-mcp", "--desktop"}, 0, "", ""},  // no input: nothing to answer
      {{"accounts", "take"}, 1, "{\"error\":\"No account came on the input.\"}\n", ""},
      {{"signin", "--bogus"}, 1, "", "usage: tolvo signin [claude|codex|grok|cursor|gemini] < requests\n"},
      {{"--addr", "nope", "--lan-ip", "192.0.2.7", "qr"}, 1, "", "addr must be host:port, got \"nope\"\n"},
      {{"user", "ls"}, 0, "No phones yet.\n", ""},
#ifdef TOLVO_FORCE_HOST
      // A host build is always a host, and a host runs no tunnel.
      {{"tunnel"}, 1, "", "A host is reached through the relay; it runs no tunnel.\n"},
#else
      // The commands above made the pairing key; cloudflared is no package of this system.
      {{"tunnel"}, 1, "", "cloudflared is not installed. Install it with: brew install cloudflared\n"},
#endif
  };
  Tolvo t;
  for (auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    auto r = t.run(c.args);
    EXPECT_EQ(r.exit.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(Cli, PublicOriginIsCheckedForEveryCommand) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{{"TOLVO_PUBLIC_URL", "http://h.example"}}, {"version"}, "public url must be https://host\n"},
      {{{"PELK_MOBILE_PUBLIC_URL", "https://u@h.example"}}, {"version"}, "public url must not include a username or password\n"},
      {{{"TOLVO_PUBLIC_URL", ""}, {"PELK_MOBILE_PUBLIC_URL", "https://h.example?q"}}, {"status"},
       "public url must not include a query or fragment\n"},
      {{}, {"--public-url", "https://h.example/app", "nonsense"}, "public url must not include a path\n"},
  };
  for (auto& c : cases) {
    Tolvo t;
    for (auto& [k, v] : c.env) t.env[k] = v;
    auto r = t.run(c.args);
    EXPECT_EQ(r.exit.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A good origin passes, and a flag overrides the setting.
  Tolvo t;
  t.env["TOLVO_PUBLIC_URL"] = "http://bad";
  auto r = t.run({"--public-url", "https://good.example/", "version"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
}

TEST(Cli, AskpassMode) {
  Tolvo t;
  const std::string file = t.home.path() / "pass";
  std::ofstream(file) << "s3cret";
  t.env["TOLVO_ASKPASS_FILE"] = file;

  // Without SSH_ASKPASS_REQUIRE the command line is as usual.
  auto plain = t.run({"version"});
  EXPECT_EQ(plain.out, "{\"version\":\"0.21.0\"}\n");

  t.env["SSH_ASKPASS_REQUIRE"] = "force";
  auto r = t.run({"--bogus", "Password:"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "s3cret\n");
  EXPECT_EQ(r.err, "");

  t.env.erase("TOLVO_ASKPASS_FILE");
  t.env["PELK_ASKPASS_FILE"] = file;
  EXPECT_EQ(t.run({}).out, "s3cret\n");

  t.env["PELK_ASKPASS_FILE"] = t.home.path() / "missing";
  auto missing = t.run({"version"});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

TEST(Cli, LegacyFolderMovesBeforeCommandsButNotForVersion) {
  Tolvo t;
  const std::string old = t.home.path() / ".config/pelk-mobile", now = t.home.path() / ".config/tolvo";
  fs::create_directories(old + "/acp");
  std::ofstream(old + "/hosts.json") << "{\"dir\":\"" << old << "\"}";
  std::ofstream(old + "/acp/t1.jsonl") << "{\"log\":\"" << old << "/acp/t1.jsonl\"}\n";

  auto v = t.run({"version"});
  EXPECT_EQ(v.exit.code, 0);
  EXPECT_TRUE(fs::is_directory(old) && !fs::is_symlink(old));
  EXPECT_FALSE(fs::exists(now));

  // A data folder elsewhere leaves the old one alone.
  t.env["TOLVO_DIR"] = t.home.path() / "elsewhere";
  auto e = t.run({"nonsense"});
  EXPECT_EQ(e.exit.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_FALSE(fs::exists(now));
  t.env.erase("TOLVO_DIR");

  // The move runs before the command word is checked, so an unknown word moves too.
  auto r = t.run({"nonsense"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, usage());
  EXPECT_NE(r.out.find("level=INFO msg=folder result=moved old=" + old + " new=" + now), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_symlink(old));
  EXPECT_EQ(fs::read_symlink(old).string(), now);
  EXPECT_EQ(read_file(now + "/hosts.json"), "{\"dir\":\"" + now + "\"}");
  EXPECT_EQ(read_file(now + "/acp/t1.jsonl"), "{\"log\":\"" + now + "/acp/t1.jsonl\"}\n");
  EXPECT_EQ(read_file(now + "/.moved-from"), old + "\n");

  // Both folders there: a warning, and both stay.
  fs::remove(old);
  fs::create_directories(old);
  auto both = t.run({"nonsense"});
  EXPECT_NE(both.out.find("level=WARN msg=folder result=\"the old folder is left as it is; the new one is used\""),
            std::string::npos)
      << both.out;
  EXPECT_TRUE(fs::is_directory(old) && !fs::is_symlink(old));
}

TEST(Cli, SubcommandsMoveTheFolderLoggingToStandardError) {
  Tolvo t;
  const std::string old = t.home.path() / ".config/pelk-mobile";
  fs::create_directories(old);
  auto r = t.run({"accounts", "take"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.out, "{\"error\":\"No account came on the input.\"}\n");
  EXPECT_NE(r.err.find("msg=folder result=moved"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(old));
}

TEST(Cli, DebugLinesOnlyWhenTolvoDebugIsOne) {
  if (!proc::look_path("timeout")) GTEST_SKIP() << "no timeout program";
  auto debug_lines = [](const std::string& setting) {
    Tolvo t;
    t.env["TOLVO_DEBUG"] = setting;
    t.env["TOLVO_QUIET"] = "1";
    t.env["TOLVO_DIR"] = t.home.path() / "data";
    // serve runs until the signal that timeout sends it.
    auto r = t.run({"--host", "--addr", "127.0.0.1:0", "serve"}, {"timeout", "-s", "TERM", "1.5"});
    size_t n = 0;
    for (size_t at = r.out.find("level=DEBUG"); at != std::string::npos; at = r.out.find("level=DEBUG", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(debug_lines("true"), 0u);
  EXPECT_EQ(debug_lines("yes"), 0u);
  if (debug_lines("1") == 0) GTEST_SKIP() << "serve logs nothing at debug level";
}

namespace {

// What a command printed after the invite's heading, QR code and link: the lines after the
// link, or a failure when the block is not an invite on the relay origin (the built-in one
// unless another is given).
std::string after_invite(const std::string& out, std::string_view relay_origin = relay::default_origin()) {
  if (!out.starts_with("Invite\n")) return "not an invite: " + out;
  const std::string origin = std::string(relay_origin) + "/join#v1.";
  auto at = out.find(origin);
  if (at == std::string::npos) return "no link: " + out;
  auto end = out.find('\n', at);
  std::string link = out.substr(at, end - at);
  auto code = qr::Code::encode(link);
  if (!code || out.substr(7, at - 7) != code->terminal()) return "the code is not of the link: " + out;
  return out.substr(end + 1);
}

}  // namespace

TEST(Cli, UserRotateKeyAndQr) {
  Tolvo t;
  const fs::path dir = t.home.path() / "data";
  t.env["TOLVO_DIR"] = dir;
  auto keeper = [&] { return pair::Keeper::load(dir, "").value(); };
  const std::string usage_user =
      "usage: tolvo user add <name> [--guest] [--project ID]… [--session ID]… [--reply] [--days N] [--qr] | user "
      "ls | user revoke <name> | user reauthorize <name>\n";
  const std::string link_end = "This link works once, for 24 hours. When Ann Lee asks to join, match the 4-digit "
                               "code on their screen, then approve on this Mac or on your phone.\n";
  const std::string qr_end =
      "This code works once and expires in 10 minutes. Scan it with the iPhone's Camera; it joins at once.\n";
  auto lan = [](const std::string& page) {
    return "LAN\n" + qr::Code::encode(page)->terminal() + page +
           "\nOpen this on the iPhone and tap Ask this Mac to approve. This QR has no pairing key.\n";
  };
  std::string old_key;
  std::optional<files::Lock> held;  // the phones' lock, as another process would hold it
  enum Out { Exact, Invite, Has };
  struct Case {
    std::string label;
    std::function<void()> before;
    std::vector<std::string> args;
    int code;
    Out kind;
    std::string out, err;
    std::string lacks = {};
  } cases[] = {
      {"no words, before any state", {}, {"user"}, 1, Exact, "", usage_user},
      {"unknown word makes the state first", {}, {"user", "list"}, 1, Exact, "", usage_user},
      {"fresh list", {}, {"user", "ls"}, 0, Exact, "No phones yet.\n", ""},
      {"link invite, closing line trimmed", {}, {"user", "add", "  Ann Lee  "}, 0, Invite, link_end, ""},
      {"qr invite", {}, {"user", "add", "Ann", "--qr"}, 0, Invite, qr_end, ""},
      {"guest invite", {}, {"user", "add", "Ann Lee", "--guest", "--session=s1", "--days", "2"}, 0, Invite, link_end, ""},
      {"two names",
       [&] {
         // The three invites are recorded for the bridge, the guest's with its session and days.
         auto invites = keeper()->invite_store().invites();
         ASSERT_EQ(invites.size(), 3u);
         EXPECT_EQ(invites[0].name, "Ann Lee");
         ASSERT_TRUE(invites[2].guest);
         EXPECT_EQ(invites[2].guest->sessions, std::vector<std::string>{"s1"});
         auto left = invites[2].guest->ends - pair::Clock::now();
         EXPECT_TRUE(left <= std::chrono::hours(48) && left > std::chrono::hours(47));
       },
       {"user", "add", "Ann", "Lee"}, 1, Exact, "", "one name, in quotes if it has spaces\n"},
      {"replies off", {}, {"user", "add", "Ann", "--guest", "--project", "p", "--reply"}, 1, Exact, "",
       "Guests who can reply aren't available yet.\n"},
      {"empty id reaches the keeper", {}, {"user", "add", "Ann", "--guest", "--project="}, 1, Exact, "",
       "a guest's project and session ids must be set\n"},
      {"devices listed",
       [&] {
         auto k = keeper();
         for (auto name : {"iPhone", "iPhone 2", "Old Phone"}) ASSERT_TRUE(k->device_store().add_device(name, "member"));
       },
       {"user", "ls"}, 0, Has, "iPhone 2\tmember\t", ""},
      {"revoke without a name", {}, {"user", "revoke", " "}, 1, Exact, "", "usage: tolvo user revoke <name>\n"},
      {"revoke a name of two words", {}, {"user", "revoke", "iPhone", "2"}, 0, Exact, "", ""},
      {"only that one went", {}, {"user", "ls"}, 0, Has, "iPhone\tmember\t", "", "iPhone 2"},
      {"revoke an unknown name", {}, {"user", "revoke", "iPhone", "2"}, 1, Exact, "", "no phone with that name\n"},
      {"held on a host", [&] { ASSERT_TRUE(keeper()->host_store().set_host()); }, {"user", "ls"}, 0, Exact,
       "No phones yet.\nHeld on this computer: no owner here let them in. To let one in, run here: tolvo user "
       "reauthorize <name>\niPhone\tmember\theld\nOld Phone\tmember\theld\n",
       ""},
      {"reauthorize without a name", {}, {"user", "reauthorize"}, 1, Exact, "", "usage: tolvo user reauthorize <name>\n"},
      {"reauthorize joins with one space", {}, {"user", "reauthorize", "Old", "Phone"}, 0, Exact,
       "Old Phone is let in again on this computer.\n", ""},
      {"rotate-key while the phones are locked",
       [&] {
         old_key = read_file(dir / "key");
         auto lock = files::Lock::acquire(dir / "devices.json");
         ASSERT_TRUE(lock);
         held.emplace(std::move(*lock));
       },
       {"rotate-key", "extra", "--addr", ":1"}, 1, Exact, "",
       "another process is changing this computer's phones; try again\n"},
      {"rotate-key after the lock is let go",
       [&] {
         EXPECT_EQ(read_file(dir / "key"), old_key);
         held.reset();
       },
       {"rotate-key"}, 0, Invite,
       qr_end + "Every phone was revoked. The first device to join with this code is the owner.\n", ""},
      {"no phones after rotating", {}, {"user", "ls"}, 0, Exact, "No phones yet.\n", ""},
      {"qr with a LAN address and the port of --addr", {}, {"--lan-ip", "192.0.2.7", "--addr", ":9000", "qr", "--addr", ":1"}, 0,
       Exact, lan("http://192.0.2.7:9000/"), ""},
      {"qr with an address without a port", {}, {"--lan-ip", "192.0.2.7", "--addr", "host", "qr"}, 1, Exact, "",
       "addr must be host:port, got \"host\"\n"},
  };
  for (auto& c : cases) {
    if (c.before) c.before();
    auto r = t.run(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.label << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.label;
    switch (c.kind) {
      case Exact: EXPECT_EQ(r.out, c.out) << c.label; break;
      case Invite: EXPECT_EQ(after_invite(r.out), c.out) << c.label; break;
      case Has: EXPECT_NE(r.out.find(c.out), std::string::npos) << c.label << "\n" << r.out; break;
    }
    if (!c.lacks.empty()) {
      EXPECT_EQ(r.out.find(c.lacks), std::string::npos) << c.label << "\n" << r.out;
    }
  }
  // Rotating left only the owner's invite.
  auto invites = keeper()->invite_store().invites();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].role, "owner");
  EXPECT_EQ(invites[0].kind, "qr");
}

// Invites open on the relay the bridge links to: the run-time origin when it is set (its path
// dropped, as the link drops it), the built-in one otherwise; one the link would refuse makes
// no invite and rotates nothing.
TEST(Cli, InvitesOnTheRelayOrigin) {
  Tolvo t;
  const fs::path dir = t.home.path() / "data";
  t.env["TOLVO_DIR"] = dir;
  const std::string qr_end =
      "This code works once and expires in 10 minutes. Scan it with the iPhone's Camera; it joins at once.\n";
  struct Case {
    std::string setting;  // TOLVO_RELAY_ORIGIN; empty: unset
    std::vector<std::string> args;
    std::string origin;  // of the link; empty: refused with err
    std::string err = {};
  } cases[] = {
      {"", {"user", "add", "Ann", "--qr"}, std::string(relay::default_origin())},
      {"https://relay.example", {"user", "add", "Ann", "--qr"}, "https://relay.example"},
      {"https://relay.example:8443/some/path/", {"user", "add", "Ann", "--qr"}, "https://relay.example:8443"},
      {"http://127.0.0.1:9", {"user", "add", "Ann", "--qr"}, "http://127.0.0.1:9"},
      {"https://relay.example", {"rotate-key"}, "https://relay.example"},
      {"http://relay.example", {"user", "add", "Ann", "--qr"}, "",
       "TOLVO_RELAY_ORIGIN is set to \"http://relay.example\", which is not an https origin, so no invite link can be "
       "made.\n"},
      {"ftp://relay.example", {"rotate-key"}, "",
       "TOLVO_RELAY_ORIGIN is set to \"ftp://relay.example\", which is not an https origin, so no invite link can be "
       "made.\n"},
  };
  for (const auto& c : cases) {
    if (c.setting.empty()) {
      t.env.erase("TOLVO_RELAY_ORIGIN");
    } else {
      t.env["TOLVO_RELAY_ORIGIN"] = c.setting;
    }
    const std::string key_before = fs::exists(dir / "key") ? read_file(dir / "key") : "";
    auto r = t.run(c.args);
    if (c.origin.empty()) {
      EXPECT_EQ(r.exit.code, 1) << c.setting;
      EXPECT_EQ(r.err, c.err) << c.setting;
      EXPECT_EQ(r.out, "") << c.setting;
      if (!key_before.empty()) {
        EXPECT_EQ(read_file(dir / "key"), key_before) << c.setting;
      }
      continue;
    }
    EXPECT_EQ(r.exit.code, 0) << c.setting << "\n" << r.err;
    std::string end = qr_end;
    if (c.args[0] == "rotate-key") end += "Every phone was revoked. The first device to join with this code is the owner.\n";
    EXPECT_EQ(after_invite(r.out, c.origin), end) << c.setting;
  }
}

// With TOLVO_KEY set the phones live in the running bridge's memory: every command that would
// change them refuses, saying why, and the files stay as they were.
TEST(Cli, KeySettingRefusesPhoneChanges) {
  Tolvo t;
  const fs::path dir = t.home.path() / "data";
  t.env["TOLVO_DIR"] = dir;
  {
    auto k = pair::Keeper::load(dir, "").value();
    ASSERT_TRUE(k->device_store().add_device("iPhone", "member"));
    ASSERT_TRUE(k->host_store().set_host());
  }
  const std::string key = read_file(dir / "key"), devices = read_file(dir / "devices.json");
  t.env["TOLVO_KEY"] = std::string(64, 'a');
  const std::string refused = std::string(cli::kKeyFromEnv) + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"user", "add", "Ann"}, {"user", "add", "Ann", "--qr"}, {"user", "revoke", "iPhone"},
        {"user", "reauthorize", "iPhone"}, {"rotate-key"}}) {
    auto r = t.run(args);
    EXPECT_EQ(r.exit.code, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, refused) << args[1];
  }
  EXPECT_EQ(read_file(dir / "key"), key);
  EXPECT_EQ(read_file(dir / "devices.json"), devices);
  EXPECT_EQ(t.run({"user", "ls"}).exit.code, 0);
}

// What uninstall --data forgets before deleting the folder: its accounts, every saved remote
// desktop with its password, its agent threads' terminals (an older-named one too, and not
// another folder's) and the SSH shells' tmux server. The folder stays here, so what forget
// left shows.
TEST(Forget, AccountsRemoteDesktopsThreadTerminalsAndSshShells) {
  if (!fs::exists("/usr/bin/tmux") && std::getenv("CI") == nullptr) GTEST_SKIP() << "no tmux";
  pane::testing::PrivateTmux tmux;
  TempDir folder{"forget-folder"};
  auto accounts = accounts::Store::open(folder.path());
  auto account = accounts->add({.provider = "claude", .label = "Work", .kind = "login", .fresh = true});
  ASSERT_TRUE(account) << account.error().message();
  ASSERT_TRUE(fs::is_directory(account->home));
  remote::Store store(folder.path(), remote::password_file(folder.path()));
  std::vector<std::string> ids;
  for (auto [name, password] : {std::pair{"Office", "pw-office-1"}, std::pair{"Lab", ""}, std::pair{"Den", "pw-den-2"}}) {
    remote::Desktop d;
    d.name = name;
    d.protocol = "vnc";
    d.host = "192.168.1.20";
    auto added = store.add(d, password);
    ASSERT_TRUE(added) << added.error().message();
    ids.push_back(added->id);
  }
  const fs::path passwords = folder.path() / "remote-passwords.json";
  ASSERT_NE(read_file(passwords).find("pw-den-2"), std::string::npos);
  const std::string threads = (folder.path() / "acp").string();
  struct Session {
    std::string name, option, owner;
    bool stays;
  } sessions[] = {
      {"tolvo-acp-0123456789ab", "@tolvo_bridge", confdir::mark(threads), false},
      {"pm-acp-ba9876543210", "@pm_bridge", confdir::mark(threads), false},
      {"tolvo-acp-aaaaaaaaaaaa", "@tolvo_bridge", confdir::mark("/some/other/folder/acp"), true},
  };
  for (const auto& t : sessions) {
    ASSERT_TRUE(tmux.tmux({"new-session", "-d", "-s", t.name, "sleep 600"})) << t.name;
    ASSERT_TRUE(tmux.tmux({"set-option", "-t", "=" + t.name + ":", t.option, t.owner})) << t.name;
  }
  std::string socket = cli::ssh_socket(folder.path().string());
  ASSERT_TRUE(tmux.tmux({"-L", socket, "new-session", "-d", "-s", "shell"})) << socket;

  std::ostringstream out;
  cli::forget(Context::background().with_timeout(tolvo::testing::slack(std::chrono::seconds(60))),
              folder.path().string(), out);

  EXPECT_EQ(out.str(), "Removed 1 account(s), with their Keychain keys.\n");
  EXPECT_TRUE(accounts::Store::open(folder.path())->list().empty());
  EXPECT_FALSE(fs::exists(account->home));
  EXPECT_TRUE(store.list().empty());
  std::string remotes = read_file(folder.path() / "remotes.json"), secrets = read_file(passwords);
  for (const auto& id : ids) {
    EXPECT_EQ(remotes.find(id), std::string::npos) << remotes;
    EXPECT_EQ(secrets.find(id), std::string::npos) << secrets;
  }
  for (const char* pw : {"pw-office-1", "pw-den-2"}) EXPECT_EQ(secrets.find(pw), std::string::npos) << secrets;
  auto left = tmux.tmux({"list-sessions", "-F", "#{session_name}"});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "tolvo-acp-aaaaaaaaaaaa\n");
  EXPECT_FALSE(tmux.tmux({"-L", socket, "has-session", "-t", "shell"}));
}
