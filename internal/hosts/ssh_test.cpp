#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(Conn, ArgumentLists) {
  const std::string script = "uname -sm";
  Conn full{.dest = "10.0.0.5", .port = 2222, .user = "me", .identity = "/k/id", .secret = "pp",
            .known_hosts = "/d/ssh/known_hosts"};
  Conn pw{.dest = "h.lan", .user = "me", .secret = "pw", .password = true};
  struct Case {
    const char* name;
    Args got, want;
  };
  const Case cases[] = {
      {"only a destination",
       Conn{.dest = "web"}.ssh_args(script),
       {"-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "--", "web", script}},
      {"port 22 gives no port option",
       Conn{.dest = "web", .port = 22}.ssh_args(script),
       {"-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "--", "web", script}},
      {"everything",
       full.ssh_args(script),
       {"-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes", "-o",
        "UserKnownHostsFile=\"/d/ssh/known_hosts\"", "-o", "NumberOfPasswordPrompts=1", "-o", "User=me", "-o",
        "IdentitiesOnly=yes", "-i", "/k/id", "-p", "2222", "--", "10.0.0.5", script}},
      {"everything, scp",
       full.scp_args("/tmp/x", ".local/bin/tolvo.new"),
       {"-q", "-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes", "-o",
        "UserKnownHostsFile=\"/d/ssh/known_hosts\"", "-o", "NumberOfPasswordPrompts=1", "-o", "User=me", "-o",
        "IdentitiesOnly=yes", "-i", "/k/id", "-P", "2222", "--", "/tmp/x", "10.0.0.5:.local/bin/tolvo.new"}},
      {"password only",
       pw.ssh_args(script),
       {"-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes", "-o", "NumberOfPasswordPrompts=1", "-o",
        "PreferredAuthentications=keyboard-interactive,password", "-o", "PubkeyAuthentication=no", "-o",
        "User=me", "--", "h.lan", script}},
      {"IPv6 scp operand",
       Conn{.dest = "2001:db8::5"}.scp_args("/x", ".local/bin/x"),
       {"-q", "-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "--", "/x",
        "[2001:db8::5]:.local/bin/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Conn, ShellArgv) {
  testing::TempDir tmp;
  Installer i(Config{.dir = tmp.path().string()});
  const std::vector<std::string> tail = {"-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4", "-a", "-x",
                                         "-o", "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no"};
  auto want = [&](Args opts, Args end) {
    Args a = {"ssh", "-tt"};
    a.insert(a.end(), opts.begin(), opts.end());
    a.insert(a.end(), tail.begin(), tail.end());
    a.insert(a.end(), end.begin(), end.end());
    return a;
  };
  const Args fixed = {"-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes"};
  struct Case {
    Host h;
    Args want;
  };
  const std::string kh = (tmp.path() / "ssh/known_hosts").string();
  const Case cases[] = {
      {Host{.target = "web"}, want({fixed[0], fixed[1], fixed[2], fixed[3], "-o", "BatchMode=yes"}, {"--", "web"})},
      {Host{.target = "me@h.lan:2222", .address = "h.lan", .port = 2222, .user = "me", .identity = "/k",
            .host_key = "SHA256:x"},
       want({fixed[0], fixed[1], fixed[2], fixed[3], "-o", "UserKnownHostsFile=\"" + kh + "\"", "-o", "BatchMode=yes",
             "-o", "User=me", "-o", "IdentitiesOnly=yes", "-i", "/k"},
            {"-p", "2222", "--", "h.lan"})},
      {Host{.target = "h.lan", .address = "h.lan", .port = 22}, want({fixed[0], fixed[1], fixed[2], fixed[3], "-o",
                                                                       "BatchMode=yes"},
                                                                      {"--", "h.lan"})},
  };
  for (const auto& c : cases) EXPECT_EQ(i.shell_argv(c.h), c.want) << c.h.target;

  EXPECT_EQ(shell_id(Host{.target = "box"}), "26f8567f25691822");  // SHA-256 of the three bytes "box"
  EXPECT_EQ(shell_id(Host{.target = std::string(300, 'x')}).size(), 16u);
  ASSERT_TRUE(i.remember(Host{.target = "a"}));
  ASSERT_TRUE(i.remember(Host{.target = "box", .name = "Box"}));
  EXPECT_EQ(i.by_shell(shell_id(Host{.target = "box"}))->name, "Box");
  EXPECT_FALSE(i.by_shell("not-an-id"));
}

TEST(Conn, AddressToScan) {
  const std::pair<Conn, std::string> cases[] = {
      {Conn{.dest = "web"}, ""},  // a host of the user's ssh config
      {Conn{.dest = "web", .port = 22}, "web"},
      {Conn{.dest = "web", .user = "me"}, "web"},
      {Conn{.dest = "10.0.0.5"}, "10.0.0.5"},
      {Conn{.dest = "fe80::1"}, "fe80::1"},
      {Conn{.dest = "web.lan"}, "web.lan"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(c.address(), want) << c.dest;
}

TEST(Checks, TargetsAndAddresses) {
  const std::pair<std::string, bool> targets[] = {
      {"me@10.0.0.5:2222", true}, {"web", true},       {"", false},          {"-oProxyCommand=x", false},
      {"a b", false},             {"a/b", false},      {"a\"b", false},      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
  };
  for (const auto& [t, want] : targets) EXPECT_EQ(valid_target(t), want) << t;
  const std::pair<std::string, bool> addresses[] = {
      {"192.168.1.4", true},  {"fe80::1", true},    {"build-box.lan", true}, {".lan", false},
      {"-x", false},          {"a b", false},       {std::string(254, 'a'), false},
  };
  for (const auto& [a, want] : addresses) EXPECT_EQ(valid_address(a), want) << a;
}

TEST(Readers, ConfigHostsUserAndLastLines) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "config", "Host web db *.lan\n  User me\nhost web\nHost !bad -x\nHost\tbox\n");
  EXPECT_EQ(config_hosts((tmp.path() / "config").string()), (Args{"web", "db", "box"}));
  EXPECT_TRUE(config_hosts((tmp.path() / "missing").string()).empty());

  EXPECT_EQ(user_of(Host{.target = "web"}), "This user");
  EXPECT_EQ(user_of(Host{.target = "@web"}), "This user");
  EXPECT_EQ(user_of(Host{.target = "me@web"}), "me");
  EXPECT_EQ(user_of(Host{.target = "me@web", .user = "you"}), "you");

  EXPECT_EQ(last_line("banner\n Linux x86_64 \n\n"), "Linux x86_64");
  EXPECT_EQ(last_line(""), "");
  EXPECT_EQ(last_json("hello\n {\"a\":1} \nbye\n"), "{\"a\":1}");
  EXPECT_EQ(last_json("hello\nbye"), std::nullopt);
}

TEST(Readers, AgentPath) {
  EXPECT_EQ(agent_path("/h", "/usr/bin:/h/.local/bin::/usr/bin"),
            "/h/.local/bin:/h/.npm-global/bin:/h/.grok/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin");
  EXPECT_EQ(agent_path("/h", "/opt/homebrew/bin:/bin"),
            "/h/.local/bin:/h/.npm-global/bin:/h/.grok/bin:/opt/homebrew/bin:/bin:/usr/local/bin");
  EXPECT_EQ(agent_path("", ""), "/.local/bin:/.npm-global/bin:/.grok/bin:/usr/local/bin:/opt/homebrew/bin");
}

TEST(Readers, LookAndDocker) {
  EXPECT_EQ(read_look("agent:gemini\nagent:claude\nagent:node\nagent:cursor-agent\n").agents,
            (Args{"claude", "cursor", "gemini"}));
  auto l = read_look(" node:ready \nneed:curl\nneed:curl\nuser:root\nnode:ready!\n");
  EXPECT_TRUE(l.node);
  EXPECT_TRUE(l.root);
  EXPECT_FALSE(l.sudo_free);
  EXPECT_EQ(l.need, (Args{"curl", "curl"}));
  EXPECT_FALSE(read_look("node:ready!").node);

  struct Case {
    std::string out, os, want;
    bool sudo;
  };
  const Case cases[] = {
      {"docker:ready", "freebsd", "unsupported", false},
      {"docker:ready", "darwin", "ready", false},
      {"docker:stopped", "darwin", "unsupported", false},
      {"docker:missing\ndocker:ready", "linux", "ready", false},
      {"docker:ready\ndocker:later", "linux", "ready", false},
      {"docker:other", "linux", "", false},
      {"  sudo:free  \n", "linux", "", true},
      {"sudo:free now", "linux", "", false},
  };
  for (const auto& c : cases) {
    auto [state, sudo] = read_docker(c.out, c.os);
    EXPECT_EQ(state, c.want) << c.out << " on " << c.os;
    EXPECT_EQ(sudo, c.sudo) << c.out;
  }
}

TEST(Probe, SystemOf) {
  struct Case {
    std::string line, os, arch, err;
  };
  const Case cases[] = {
      {"Linux x86_64", "linux", "amd64", ""},
      {"Darwin arm64", "darwin", "arm64", ""},
      {"FreeBSD amd64", "freebsd", "amd64", ""},
      {"Linux aarch64", "linux", "arm64", ""},
      {"Linux armv7l", "", "", "no build for Linux on armv7l"},
      {"SunOS i86pc", "", "", "SunOS isn't supported yet; Linux, macOS and FreeBSD are"},
      {" Linux x86_64 \"x\" ", "", "", R"(the computer answered "Linux x86_64 \"x\"", not a system and an architecture)"},
  };
  for (const auto& c : cases) {
    auto r = system_of(c.line);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.line;
      EXPECT_EQ(*r, std::pair(c.os, c.arch));
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_EQ(system_name("other"), "an unlisted system");
  EXPECT_EQ(system_name(""), "Linux");
}

TEST(Probe, CheckOfARequest) {
  testing::TempDir home;
  testing::write_file(home.path() / ".ssh/id", "key");
  struct Case {
    const char* name;
    Spec spec;
    Conn conn;
    std::string target, err;
  };
  const std::string key = (home.path() / ".ssh/id").string();
  const Case cases[] = {
      {"auto, bare address", Spec{.address = " 10.0.0.5 "}, Conn{.dest = "10.0.0.5"}, "10.0.0.5", ""},
      {"auto with a port", Spec{.address = "10.0.0.5", .port = 2222}, Conn{.dest = "10.0.0.5", .port = 2222},
       "10.0.0.5:2222", ""},
      {"auto with a user", Spec{.address = "web.lan", .user = " me ", .auth = "auto"},
       Conn{.dest = "web.lan", .port = 22, .user = "me"}, "me@web.lan", ""},
      {"key under home", Spec{.address = "web.lan", .auth = "key", .key = "~/.ssh/id", .secret = "pp"},
       Conn{.dest = "web.lan", .port = 22, .identity = key, .secret = "pp"}, "web.lan", ""},
      {"password", Spec{.address = "web.lan", .port = 22, .user = "me", .auth = "password", .secret = "pw"},
       Conn{.dest = "web.lan", .port = 22, .user = "me", .secret = "pw", .password = true}, "me@web.lan", ""},
      {"key folder", Spec{.address = "web.lan", .auth = "key", .key = "~/.ssh"}, {}, "",
       "Choose the private key file this computer accepts."},
      {"key missing", Spec{.address = "web.lan", .auth = "key", .key = "/nope"}, {}, "",
       "Choose the private key file this computer accepts."},
      {"empty password first", Spec{.address = "web.lan", .auth = "password"}, {}, "",
       "Type the password for this user."},
      {"password without user", Spec{.address = "web.lan", .auth = "password", .secret = "pw"}, {}, "",
       "Type the user to sign in as."},
      {"bad address", Spec{.address = "-oProxyCommand=x"}, {}, "", "Type the computer's host name or IP address."},
      {"bad user", Spec{.address = "web.lan", .user = "-x"}, {}, "",
       "That user name has characters ssh would not take."},
      {"bad port", Spec{.address = "web.lan", .port = 70000}, {}, "", "The port is a number from 1 to 65535."},
      {"bad way", Spec{.address = "web.lan", .auth = "magic"}, {}, "", "Pick how to sign in."},
  };
  for (const auto& c : cases) {
    auto r = check(c.spec, home.path().string());
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->first.ssh_args("x"), c.conn.ssh_args("x")) << c.name;
    EXPECT_EQ(r->first.secret, c.conn.secret) << c.name;
    EXPECT_EQ(r->second, c.target) << c.name;
  }
}

TEST(Probe, ReachErrSentences) {
  const std::pair<std::string, std::string> cases[] = {
      {"ssh: exit status 255: me@h: Permission denied (publickey). Connection timed out",
       "The computer refused that sign-in. Check the user, the key or the password."},
      {"ssh: exit status 255: ssh: connect to host h port 22: No route to host",
       "The computer did not answer. Check the address, and that this Mac can reach it."},
      {"ssh: exit status 255: ssh: Could not resolve hostname nope: Name or service not known",
       "This Mac can't find a computer by that name."},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(reach_err(Error(words)).message(), want);
  Error other("ssh: exit status 1: something else");
  auto e = reach_err(other);
  EXPECT_EQ(e.message(), "could not reach the computer over ssh: ssh: exit status 1: something else");
  EXPECT_TRUE(e.is(other));
  EXPECT_TRUE(terminal_anyway(ErrWindows));
  EXPECT_FALSE(terminal_anyway(Error("x")));
  EXPECT_FALSE(terminal_anyway(std::nullopt));
}

TEST(Runner, CombinedOutputAndFailureWords) {
  auto ok = exe(Context::background(), {"X=2"}, "sh", {"-c", "echo a; echo $X >&2; echo c"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "a\n2\nc\n");
  auto bad = exe(Context::background(), {}, "sh", {"-c", "echo ' Permission denied '; exit 3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.out, " Permission denied \n");
  EXPECT_EQ(bad.err->message(), "sh: exit status 3: Permission denied");
  auto in = exe_input(Context::background(), "typed", "cat", {});
  EXPECT_EQ(in.out, "typed");
  // A cancelled command ends with its whole group, the sleeping grandchild too.
  auto ctx = Context::background().with_timeout(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto cut = exe(ctx, {}, "sh", {"-c", "sleep 30 & wait"});
  EXPECT_FALSE(cut.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The secret reaches ssh only through a private file the askpass program reads, gone after.
TEST(Runner, AskpassFileLivesForOneCommand) {
  testing::TempDir tmp;
  std::vector<std::string> seen_env, seen_args;
  std::string content;
  unsigned mode = 0;
  Config cfg{.dir = tmp.path().string(), .self = "/bin/tolvo"};
  cfg.run = [&](const Context&, const std::vector<std::string>& env, const std::string&,
                const std::vector<std::string>& args) {
    seen_env = env;
    seen_args = args;
    for (auto& e : env) {
      if (!e.starts_with("TOLVO_ASKPASS_FILE=")) continue;
      auto path = e.substr(std::string("TOLVO_ASKPASS_FILE=").size());
      content = testing::read_file(path);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
    }
    return Ran{"", Error("ssh: exit status 255: Permission denied")};
  };
  Installer i(cfg);
  auto r = i.ssh(Context::background(), Conn{.dest = "h.lan", .user = "me", .secret = "s3cr%t", .password = true},
                 "true");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(content, "s3cr%t");
  EXPECT_EQ(mode, 0600u);
  ASSERT_EQ(seen_env.size(), 4u);
  EXPECT_EQ(seen_env[0], "SSH_ASKPASS=/bin/tolvo");
  EXPECT_EQ(seen_env[1], "SSH_ASKPASS_REQUIRE=force");
  EXPECT_EQ(seen_env[2], "DISPLAY=:0");
  for (auto& a : seen_args) EXPECT_EQ(a.find("s3cr%t"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // Without a secret nothing is made and nothing set.
  ASSERT_TRUE(i.ssh(Context::background(), Conn{.dest = "h.lan"}, "true").err);
  EXPECT_TRUE(seen_env.empty());
}

TEST(Trust, WritesTheConfirmedKeyOnly) {
  testing::TempDir tmp;
  Installer i(Config{.dir = tmp.path().string()});
  auto file = tmp.path() / "ssh/known_hosts";
  testing::write_file(file, "other ssh-rsa AAAA\n\n  \n[10.0.0.5]:2222 ssh-rsa OLD\nlast ssh-ed25519 BBBB\n");
  Scanned s{.lines = {"[10.0.0.5]:2222 ssh-rsa R", "[10.0.0.5]:2222 ssh-ed25519 E"},
            .fps = {"SHA256:r", "SHA256:e"}, .best = "SHA256:e", .read = true};
  Conn c{.dest = "10.0.0.5", .port = 2222};
  auto bad = i.trust(Context::background(), c, "SHA256:zzz", s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "The computer's host key is not the one you confirmed. Test it again before adding it.");
  auto ok = i.trust(Context::background(), c, "SHA256:e", s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->known_hosts, file.string());
  EXPECT_EQ(testing::read_file(file), "other ssh-rsa AAAA\nlast ssh-ed25519 BBBB\n[10.0.0.5]:2222 ssh-ed25519 E\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Trust, WithoutAConfirmedKey) {
  testing::TempDir tmp;
  bool in_users_file = false;
  Config cfg{.dir = tmp.path().string()};
  cfg.run = [&](const Context&, const std::vector<std::string>&, const std::string& program,
                const std::vector<std::string>&) {
    if (program == "ssh-keygen" && in_users_file) return Ran{};
    return Ran{"", Error(program + ": exit status 1: ")};
  };
  Installer i(cfg);
  Scanned scanned{.lines = {"h.lan ssh-ed25519 E"}, .fps = {"SHA256:e"}, .best = "SHA256:e", .read = true};
  Conn c{.dest = "h.lan"};
  auto r = i.trust(Context::background(), c, "", scanned);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnconfirmed));
  in_users_file = true;
  r = i.trust(Context::background(), c, "", scanned);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->known_hosts, "");
  // A bare ssh-config host is never scanned: the login's own strict check decides.
  in_users_file = false;
  EXPECT_TRUE(i.trust(Context::background(), Conn{.dest = "web"}, "", Scanned{}));
  EXPECT_FALSE(fs::exists(tmp.path() / "ssh/known_hosts"));
}

TEST(Trust, TwoAtOnceKeepBothHosts) {
  testing::TempDir tmp;
  Installer i(Config{.dir = tmp.path().string()});
  constexpr int kHosts = 16;
  std::vector<std::thread> ts;
  for (int n = 0; n < kHosts; ++n) {
    ts.emplace_back([&, n] {
      std::string host = "h" + std::to_string(n) + ".lan";
      Scanned s{.lines = {host + " ssh-ed25519 K" + std::to_string(n)}, .fps = {"fp"}, .read = true};
      EXPECT_TRUE(i.trust(Context::background(), Conn{.dest = host}, "fp", s));
    });
  }
  for (auto& t : ts) t.join();
  auto text = testing::read_file(tmp.path() / "ssh/known_hosts");
  for (int n = 0; n < kHosts; ++n)
    EXPECT_NE(text.find("h" + std::to_string(n) + ".lan ssh-ed25519"), std::string::npos) << n;
}

}  // namespace
}  // namespace tolvo::hosts
