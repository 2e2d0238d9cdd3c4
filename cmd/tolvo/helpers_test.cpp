#include "cmd/tolvo/helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "internal/confdir/confdir.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::cli;

namespace {

using tolvo::testing::LogFile;
using tolvo::testing::read_file;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

}  // namespace

TEST(ScreenHelper, Candidates) {
  TempDir t;
  const std::string bundle = t.path() / "App.app/Contents";
  const std::string bin = bundle + "/Resources";
  fs::create_directories(bin);
  const std::string setting = t.path() / "own/tolvo-screen";
  write_file(setting, "x", fs::perms(0755));

  // No candidates qualify yet but the setting.
  EXPECT_EQ(screen_helper(t.path().string() + "//own/./tolvo-screen", bin), setting);
  EXPECT_EQ(screen_helper("", bin), "");

  write_file(bin + "/tolvo-screen", "x", fs::perms(0700));
  EXPECT_EQ(screen_helper("", bin), bin + "/tolvo-screen");
  write_file(bundle + "/Helpers/tolvo-screen", "x", fs::perms(0001));  // one execute bit is enough
  EXPECT_EQ(screen_helper("", bin), bundle + "/Helpers/tolvo-screen");
  EXPECT_EQ(screen_helper(setting, bin), setting);

  // A folder, a file without execute bits or a missing path fall through to the bundle.
  write_file(t.path() / "plain", "x", fs::perms(0644));
  EXPECT_EQ(screen_helper(t.path().string(), bin), bundle + "/Helpers/tolvo-screen");
  EXPECT_EQ(screen_helper(t.path().string() + "/plain", bin), bundle + "/Helpers/tolvo-screen");
  EXPECT_EQ(screen_helper(t.path().string() + "/missing", bin), bundle + "/Helpers/tolvo-screen");
  // Without a program folder only the setting counts.
  EXPECT_EQ(screen_helper(t.path().string() + "/plain", ""), "");
}

TEST(ScreenLog, RotatesOnlyAboveOneMiB) {
  for (size_t size : {size_t(1) << 20, (size_t(1) << 20) + 1}) {
    TempDir t;
    const std::string log = t.path() / "screen.log";
    write_file(log, std::string(size, 'a'), fs::perms(0600));
    {
      auto l = screen_log(t.path());
      l->info("screen", {{"result", "started"}});
    }
    std::string now = read_file(log);
    if (size == (size_t(1) << 20)) {
      EXPECT_TRUE(now.starts_with(std::string(size, 'a')));
      EXPECT_NE(now.find("level=INFO msg=screen result=started", size), std::string::npos);
      EXPECT_FALSE(fs::exists(log + ".1"));
    } else {
      EXPECT_EQ(fs::file_size(log + ".1"), size);
      EXPECT_TRUE(now.starts_with("time="));
      EXPECT_NE(now.find("msg=screen result=started"), std::string::npos);
    }
  }
  TempDir t;
  auto l = screen_log(t.path());
  struct stat st{};
  ASSERT_EQ(::stat((t.path() / "screen.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  l->debug("screen", {});  // below info: not written
  l.reset();
  EXPECT_EQ(read_file(t.path() / "screen.log"), "");
  // A folder that cannot hold the file gives the default logger.
  EXPECT_EQ(screen_log(t.path() / "missing/dir"), log::default_logger());
}

TEST(SelfPath, IsThisProgram) {
  std::string self = self_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(fs::path(self).is_absolute());
  EXPECT_EQ(fs::path(self).filename(), "cli_test");
  EXPECT_EQ(bin_dir(), fs::path(self).parent_path().string());
}

TEST(Names, HostName) {
  Naming plain;
  auto host = [](Result<std::string> r) { return [r] { return r; }; };
  EXPECT_EQ(host_name("/d", host(std::string("build-7.corp.example\n")), plain), "build-7");
  EXPECT_EQ(host_name("/d", host(std::string("")), plain), "Linux");
  EXPECT_EQ(host_name("/d", host(std::string(".hidden")), plain), "Linux");
  EXPECT_EQ(host_name("/d", host(fail("no name")), plain), "Linux");

  Naming rules;
  rules.saved_name = [](const std::string& dir) -> std::optional<std::string> {
    if (dir == "/saved") return "Desk";
    return std::nullopt;
  };
  rules.safe_name = [](std::string_view s) { return "<" + std::string(s) + ">"; };
  EXPECT_EQ(host_name("/saved", host(std::string("box")), rules), "Desk");
  EXPECT_EQ(host_name("/other", host(std::string("box.lan")), rules), "<box>");
  EXPECT_EQ(computer_name("/saved", rules), "Desk");
  auto sys = system_host_name();
  ASSERT_TRUE(sys);
  EXPECT_EQ(computer_name("/other", rules), "<" + *sys + ">");
}

TEST(RandomHex, Digits) {
  auto a = random_hex(32), b = random_hex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*random_hex(0), "");
}

TEST(SshSocket, KeepsAnAnsweringLegacyName) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.unset("TOLVO_DIR");
  const std::string def = "/home/u/.config/tolvo", old = "/home/u/.config/pelk-mobile";
  auto h8 = [](const std::string& p) { return crypto::sha256_hex(p).substr(0, 8); };
  std::vector<std::string> asked;
  auto answering = [&](std::string on) {
    return [&, on](const Context& ctx, const std::string& name) {
      EXPECT_TRUE(ctx.deadline().has_value());
      asked.push_back(name);
      return name == on;
    };
  };
  EXPECT_EQ(ssh_socket(def, answering("pelk-ssh-" + h8(old))), "pelk-ssh-" + h8(old));
  EXPECT_EQ(asked, (std::vector<std::string>{"pelk-ssh-" + h8(def), "pelk-ssh-" + h8(old)}));
  EXPECT_EQ(ssh_socket(def, answering("none")), "tolvo-ssh-" + h8(def));
  asked.clear();
  EXPECT_EQ(ssh_socket("/srv/data", answering("none")), "tolvo-ssh-" + h8("/srv/data"));
  EXPECT_EQ(asked, (std::vector<std::string>{"pelk-ssh-" + h8("/srv/data")}));
}

TEST(SshSocket, RealTmuxServer) {
  if (!proc::look_path("tmux")) GTEST_SKIP() << "no tmux";
  TempDir t;
  const std::string dir = t.path() / "data";
  const std::string legacy = "pelk-ssh-" + crypto::sha256_hex(dir).substr(0, 8);
  auto ctx = Context::background().with_timeout(std::chrono::seconds(10));
  EXPECT_FALSE(tmux_server_up(ctx, legacy));
  EXPECT_EQ(ssh_socket(dir), "tolvo-ssh-" + crypto::sha256_hex(dir).substr(0, 8));

  proc::Spec start;
  start.argv = {"tmux", "-L", legacy, "-f", "/dev/null", "new-session", "-d", "sleep 60"};
  auto r = proc::run(ctx, start);
  ASSERT_TRUE(r && r->exit.ok()) << (r ? r->err : r.error().message());
  EXPECT_TRUE(tmux_server_up(ctx, legacy));
  EXPECT_EQ(ssh_socket(dir), legacy);
  proc::Spec kill;
  kill.argv = {"tmux", "-L", legacy, "kill-server"};
  std::ignore = proc::run(ctx, kill);  // clean-up only
}

TEST(MoveFolder, MovesTheDefaultOnly) {
  ScopedEnv env;
  TempDir home;
  env.set("HOME", home.path());
  env.unset("TOLVO_DIR");
  env.unset("PELK_MOBILE_DIR");
  const std::string old = home.path() / ".config/pelk-mobile", now = home.path() / ".config/tolvo";
  write_file(old + "/devices.json", "[\"" + old + "/x\"]", fs::perms(0600));

  {
    // A data folder elsewhere: nothing moves, nothing is logged.
    env.set("TOLVO_DIR", home.path() / "elsewhere");
    LogFile lf;
    move_folder(lf.logger());
    EXPECT_EQ(lf.text(), "");
    EXPECT_TRUE(fs::is_directory(old));
    env.unset("TOLVO_DIR");
  }
  {
    LogFile lf;
    move_folder(lf.logger());
    EXPECT_TRUE(fs::is_symlink(old));
    EXPECT_EQ(read_file(now + "/devices.json"), "[\"" + now + "/x\"]");
    EXPECT_NE(lf.text().find("level=INFO msg=folder result=moved old=" + old + " new=" + now), std::string::npos)
        << lf.text();
  }
  {
    // Done already: no record.
    LogFile lf;
    move_folder(lf.logger());
    EXPECT_EQ(lf.text(), "");
  }
  {
    fs::remove(old);
    fs::create_directories(old);
    LogFile lf;
    move_folder(lf.logger());
    EXPECT_NE(lf.text().find("level=WARN msg=folder result=\"the old folder is left as it is; the new one is used\""),
              std::string::npos)
        << lf.text();
  }
}

TEST(Addresses, StreamOnlyAddr) {
  std::pair<std::string, std::string> cases[] = {
      {":8787", "127.0.0.1:8788"},      {"0.0.0.0:1", "127.0.0.1:2"},  {"[::1]:65534", "127.0.0.1:65535"},
      {":65535", "127.0.0.1:0"},        {":0", "127.0.0.1:0"},         {"8787", "127.0.0.1:0"},
      {"host:port", "127.0.0.1:0"},     {"a:b:1", "127.0.0.1:0"},      {":", "127.0.0.1:0"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(stream_only_addr(in), want) << in;
}

TEST(Addresses, SplitHostPort) {
  auto ok = [](std::string in, std::string host, std::string port) {
    auto r = split_host_port(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->first, host) << in;
    EXPECT_EQ(r->second, port) << in;
  };
  ok(":8787", "", "8787");
  ok("127.0.0.1:", "127.0.0.1", "");
  ok("[fe80::1%en0]:80", "fe80::1%en0", "80");
  for (std::string bad : {"8787", "a:b:c", "[::1]", "[::1]x:1", "[::1:80", "a]:1"}) EXPECT_FALSE(split_host_port(bad)) << bad;
}

TEST(LanOrigin, BuildsAndMends) {
  auto none = []() -> Result<std::string> { return fail(lan::ErrNoAddress); };
  auto found = []() -> Result<std::string> { return std::string("192.168.1.10"); };
  EXPECT_EQ(*lan_origin("0.0.0.0:9000", "10.0.0.9", none), "http://10.0.0.9:9000");
  EXPECT_EQ(*lan_origin(":8787", "", found), "http://192.168.1.10:8787");
  auto bad = lan_origin("8787", "10.0.0.9", found);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "addr must be host:port, got \"8787\"");
  // The address is looked for first: without one, that is the failure.
  auto missing = lan_origin("8787", "", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no LAN address; pass --lan-ip");

  LogFile lf;
  auto mended = serve_lan_origin(":8787", "", *lf.logger(), none);
  ASSERT_TRUE(mended);
  EXPECT_EQ(*mended, "");
  EXPECT_NE(lf.text().find("level=WARN msg=lan"), std::string::npos);
  EXPECT_NE(lf.text().find("err=\"no LAN address; pass --lan-ip\""), std::string::npos) << lf.text();
  EXPECT_FALSE(serve_lan_origin("8787", "10.0.0.9", *lf.logger(), none));
  EXPECT_EQ(*serve_lan_origin(":1", "", *lf.logger(), found), "http://192.168.1.10:1");
}
