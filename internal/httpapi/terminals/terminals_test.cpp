// The SSH shells against a real sshd on a loopback port and a tmux server of the test's own,
// and the screen message.
#include "internal/httpapi/terminals/terminals.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/httpapi/testing.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::httpapi {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tolvo::testing::wait_until;

TEST(ScreenMessage, FencesAndCuts) {
  EXPECT_EQ(screen_message("a  \t\r\nb\n\n\n"), "Here is my terminal:\n```\na\nb\n```");
  EXPECT_EQ(screen_message("x ``` y"), "Here is my terminal:\n````\nx ``` y\n````");
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + "\n";  // about 20000 bytes
  std::string msg = screen_message(big);
  std::string body = msg.substr(std::string("Here is my terminal:\n```\n").size());
  body.resize(body.size() - 4);
  EXPECT_LE(body.size(), 12288u);
  EXPECT_TRUE(body.starts_with("line ")) << body.substr(0, 20);
  EXPECT_TRUE(body.ends_with("line 1999"));
  EXPECT_NE(big.find("\n" + body.substr(0, body.find('\n')) + "\n"), std::string::npos);  // a whole line
}

// A terminal nobody reads is closed by the reaper, and with it goes the way to it.
TEST(TermReap, UnreadTerminalReaped) {
  if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
  testing::Bridge bridge;
  ::tolvo::testing::TempDir sockets("reap-tmux");
  auto owner = bridge.server->keeper->device_store().add_device("own", "owner");
  ASSERT_TRUE(owner);
  auto m = std::make_shared<term::Manager>();
  m->client_env = proc::current_env();
  m->client_env.push_back("TMUX_TMPDIR=" + sockets.path().string());
  ASSERT_TRUE(m->run(Context::background(), {"new-session", "-d", "-s", "desk", "/bin/sh"}));
  Terminals g(Terminals::Deps{
      .terms = m,
      .guards = bridge.server.get(),
      .lookup_session = [](const Context&, const std::string&) -> Result<json> { return json{{"tmuxSession", "desk"}}; },
      .log = bridge.server->process_log});
  auto call = [&](auto h, const std::string& tid, const std::string& body) {
    net::Recorder w;
    net::Request r = testing::phone("POST", "/x", owner->token);
    r.body = net::Body(body);
    r.path_values = {{"tid", tid}};
    call_handler(g, h, w, r);
    return std::pair{w.code(), json::parse(w.body, nullptr, false)};
  };
  auto [st, opened] = call(&Terminals::term_open, "", json{{"session", "sess-0001"}}.dump());
  ASSERT_EQ(st, 200) << opened;
  const std::string tid = opened["id"];
  g.reap_once(*m, std::chrono::steady_clock::now() + 29s);
  EXPECT_EQ(call(&Terminals::term_claim, tid, "{\"on\":true}").first, 200);
  g.reap_once(*m, std::chrono::steady_clock::now() + term::kIdleClose);
  EXPECT_EQ(m->open_count(), 0u);
  EXPECT_EQ(call(&Terminals::term_claim, tid, "{\"on\":true}").second.value("message", ""), "That terminal is closed.");
  std::ignore = m->run(Context::background(), {"kill-server"});
}

// The added computers: each a real ssh line to the test's sshd.
class FakeHosts : public Terminals::Hosts {
 public:
  std::vector<Terminals::Host> hosts;
  std::vector<std::string> ssh_base;  // everything but the destination
  std::vector<Terminals::Host> list() const override { return hosts; }
  std::optional<Terminals::Host> by_shell(const std::string& id) const override {
    for (const auto& h : hosts) {
      if (shell_id(h) == id) return h;
    }
    return std::nullopt;
  }
  std::vector<std::string> shell_argv(const Terminals::Host& h) const override {
    auto argv = ssh_base;
    argv.insert(argv.end(), {"-t", "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4", "-a", "-x", "-o",
                             "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no", h.target});
    return argv;
  }
  std::string shell_id(const Terminals::Host& h) const override { return crypto::sha256_hex(h.target).substr(0, 16); }
};

class Ssh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "no sshd in CI";
      GTEST_SKIP() << "no sshd: install openssh-server (scripts/deps)";
    }
    start_sshd();
    auto owner = bridge_.server->keeper->device_store().add_device("own", "owner");
    auto member = bridge_.server->keeper->device_store().add_device("mem", "member");
    ASSERT_TRUE(owner && member);
    owner_ = owner->token;
    member_ = member->token;
    bridge_.server->channel_secret = std::string(64, '7');
    ssh_terms_ = std::make_shared<term::Manager>();
    ssh_terms_->socket = "tolvo-ssh-test";
    ssh_terms_->config = "/dev/null";
    ssh_terms_->client_env = proc::current_env();
    ssh_terms_->client_env.push_back("TMUX_TMPDIR=" + sockets_.path().string());
    hosts_ = std::make_shared<FakeHosts>();
    hosts_->ssh_base = {"ssh", "-F", "/dev/null", "-i", (dir_.path() / "id").string(), "-o",
                        "UserKnownHostsFile=" + (dir_.path() / "known_hosts").string(), "-o",
                        "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-p", std::to_string(port_)};
    hosts_->hosts = {{.target = "root@127.0.0.1", .name = "Box", .os = "", .terminal_only = false, .computer_id = "c1"},
                     {.target = "root@localhost", .name = "Other", .os = "macos", .terminal_only = true, .computer_id = ""}};
    g_ = make(hosts_);
  }
  void TearDown() override {
    g_.reset();
    if (ssh_terms_) std::ignore = ssh_terms_->run(Context::background(), {"kill-server"});
    if (sshd_) {
      std::ignore = sshd_->signal(SIGTERM);
      std::ignore = sshd_->wait();
    }
  }

  std::shared_ptr<Terminals> make(std::shared_ptr<const Terminals::Hosts> hosts) {
    return std::make_shared<Terminals>(Terminals::Deps{
        .ssh_terms = ssh_terms_, .hosts = std::move(hosts), .guards = bridge_.server.get(), .log = bridge_.server->process_log});
  }

  void keygen(const fs::path& f) {
    proc::Spec s;
    s.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f.string()};
    auto r = proc::run(Context::background().with_timeout(10s), s);
    ASSERT_TRUE(r && r->exit.ok());
  }
  void start_sshd() {
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    const fs::path d = dir_.path();
    keygen(d / "host");
    keygen(d / "id");
    fs::copy_file(d / "id.pub", d / "authorized_keys");
    ::chmod((d / "authorized_keys").c_str(), 0600);
    int fd = ::tolvo::testing::listen_loopback(0, &port_);
    ::close(fd);
    std::ofstream(d / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host").string()
                                     << "\nAuthorizedKeysFile " << (d / "authorized_keys").string() << "\nPidFile "
                                     << (d / "sshd.pid").string()
                                     << "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                        // A plain shell: the user's own start-up files may take seconds
                                        // (a shell run by sshd reads them unless it is nested), and the
                                        // tests time what they type.
                                        "SetEnv SHLVL=1\nForceCommand exec /bin/sh -i\n";
    std::ifstream pub(d / "host.pub");
    std::string type, key;
    pub >> type >> key;
    std::ofstream(d / "known_hosts") << "[127.0.0.1]:" << port_ << " " << type << " " << key << "\n"
                                     << "[localhost]:" << port_ << " " << type << " " << key << "\n";
    proc::Spec s;
    s.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()};
    s.err = proc::Stdio::Null;
    auto c = proc::Child::start(s);
    ASSERT_TRUE(c) << c.error().message();
    sshd_.emplace(std::move(*c));
    ASSERT_TRUE(wait_until([&] {
      int f = ::tolvo::testing::connect_loopback(port_);
      if (f >= 0) ::close(f);
      return f >= 0;
    }, 5s));
  }

  // The ids of the sshd's own children: one per connection.
  std::vector<int> sessions() const {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    while (d) {
      const dirent* e = ::readdir(d);
      if (!e) break;
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string stat = ::tolvo::testing::read_file(fs::path("/proc") / e->d_name / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      if (ppid == sshd_->pid()) out.push_back(std::atoi(e->d_name));
    }
    if (d) ::closedir(d);
    return out;
  }

  net::Request req(std::string method, const std::string& target, const std::string& token, bool channel,
                   std::map<std::string, std::string> path, std::string body = {}) {
    net::Request r = testing::phone(std::move(method), target, token);
    r.body = net::Body(std::move(body));
    r.path_values = std::move(path);
    if (channel) {
      r.headers.set("X-Pelk-Channel", bridge_.server->channel_secret);
      r.headers.set("X-Pelk-Channel-Key", relay_hash(token));
    }
    return r;
  }
  template <class Method>
  std::pair<int, json> call(Method m, std::map<std::string, std::string> path, std::string body = {},
                            const std::string& token = "", bool channel = true, Terminals* g = nullptr) {
    net::Recorder w;
    auto r = req("POST", "/x", token.empty() ? owner_ : token, channel, std::move(path), std::move(body));
    call_handler(g ? *g : *g_, m, w, r);
    return {w.code(), json::parse(w.body, nullptr, false)};
  }
  std::string hid(int i = 0) const { return hosts_->shell_id(hosts_->hosts[i]); }

  testing::Bridge bridge_;
  ::tolvo::testing::TempDir dir_{"ssh-test"}, sockets_{"ssh-tmux"};
  int port_ = 0;
  std::optional<proc::Child> sshd_;
  std::string owner_, member_;
  std::shared_ptr<term::Manager> ssh_terms_;
  std::shared_ptr<FakeHosts> hosts_;
  std::shared_ptr<Terminals> g_;
};

TEST_F(Ssh, GateOrderAndIds) {
  std::string upper = hid();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other_sid = "ps-" + hid(1) + "-abcdef";
  struct Case {
    std::string token;
    bool channel;
    std::map<std::string, std::string> path;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {member_, true, {{"hid", hid()}}, 403, "Only this Mac's owner can open a shell on its other computers."},
      {owner_, false, {{"hid", hid()}}, 403, "A shell opens only over the end-to-end link."},
      {member_, false, {{"hid", "nope"}}, 403, "Only this Mac's owner can open a shell on its other computers."},
      {owner_, true, {{"hid", upper}}, 404, "This Mac did not add that computer."},
      {owner_, true, {{"hid", hid().substr(1)}}, 404, "This Mac did not add that computer."},
      {owner_, true, {{"hid", std::string(16, '0')}}, 404, "This Mac did not add that computer."},
      {owner_, true, {{"hid", hid()}, {"sid", other_sid}}, 404, "That shell has ended."},
      {owner_, true, {{"hid", hid()}, {"sid", "xs-" + hid() + "-abcdef"}}, 404, "That shell has ended."},
  };
  for (const auto& c : cases) {
    auto [st, body] = call(&Terminals::ssh_open, c.path, "", c.token, c.channel);
    EXPECT_EQ(st, c.status) << body;
    EXPECT_EQ(body.value("message", ""), c.message) << body;
  }
  auto unset = make(nullptr);
  auto [st, body] = call(&Terminals::ssh_shells, {{"hid", hid()}}, "", owner_, true, unset.get());
  EXPECT_EQ(st, 503);
  EXPECT_EQ(body.value("error", ""), "no_ssh");
  EXPECT_EQ(unset->shell_rows(), json::array());
  EXPECT_EQ(g_->shell_rows()[1],
            (json{{"id", hid(1)}, {"name", "Other"}, {"os", "macos"}, {"terminalOnly", true}, {"computerId", ""}}));
}

TEST_F(Ssh, ShellsStartNamedUpToEightAndRunSsh) {
  auto [st, first] = call(&Terminals::ssh_start, {{"hid", hid()}});
  ASSERT_EQ(st, 200) << first;
  const std::string sid = first["shell"]["id"];
  // One prefix ties the id, its pattern, the computer's list and the sweep.
  EXPECT_TRUE(valid_shell_id(sid)) << sid;
  EXPECT_TRUE(sid.starts_with("ps-" + hid() + "-"));
  EXPECT_EQ(first["shell"]["name"], "Shell");
  EXPECT_EQ(call(&Terminals::ssh_start, {{"hid", hid()}}, "{\"zz\":1}").second["shell"]["name"], "Shell 2");
  EXPECT_EQ(call(&Terminals::ssh_start, {{"hid", hid()}}, "{\"name\":\"   \"}").second["shell"]["name"], "Shell 3");
  EXPECT_EQ(call(&Terminals::ssh_start, {{"hid", hid()}}, "{\"name\":7}").first, 400);
  for (int i = 4; i <= 8; ++i) EXPECT_EQ(call(&Terminals::ssh_start, {{"hid", hid()}}, "{\"name\":\" Work \"}").first, 200);
  auto ninth = call(&Terminals::ssh_start, {{"hid", hid()}});
  EXPECT_EQ(ninth.first, 429);
  EXPECT_EQ(ninth.second.value("message", ""), "End a shell first; a computer keeps eight.");
  auto [lst, list] = call(&Terminals::ssh_shells, {{"hid", hid()}});
  ASSERT_EQ(lst, 200);
  EXPECT_EQ(list["name"], "Box");
  EXPECT_EQ(list["os"], "linux");
  ASSERT_EQ(list["shells"].size(), 8u);
  std::set<std::string> ids, names;
  for (const auto& row : list["shells"]) {
    ids.insert(row["id"]);
    names.insert(row["name"]);
  }
  EXPECT_TRUE(ids.contains(sid));
  EXPECT_EQ(names, (std::set<std::string>{"Shell", "Shell 2", "Shell 3", "Work"}));
  g_->sweep_shells(Context::background());
  EXPECT_EQ(ssh_terms_->shells(Context::background(), "ps-").size(), 8u);

  // The pane runs a real ssh login.
  std::string screen;
  EXPECT_TRUE(wait_until([&] {
    std::ignore = ssh_terms_->run(Context::background(), {"send-keys", "-t", "=" + sid + ":", "echo via-$SSH_CONNECTION", "Enter"});
    auto c = ssh_terms_->capture(Context::background(), sid);
    screen = c ? *c : "";
    return screen.find("via-127.0.0.1") != std::string::npos;
  }, 15s, 500ms)) << screen;
}

// Starts at once on one computer still stop at eight; another computer's starts are not held
// to its count.
TEST_F(Ssh, ParallelStartsKeepTheLimit) {
  std::vector<int> codes(30), other(3);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < codes.size(); ++i) {
      callers.emplace_back([&, i] { codes[i] = call(&Terminals::ssh_start, {{"hid", hid()}}).first; });
    }
    for (size_t i = 0; i < other.size(); ++i) {
      callers.emplace_back([&, i] { other[i] = call(&Terminals::ssh_start, {{"hid", hid(1)}}).first; });
    }
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 8);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 429), 22);
  EXPECT_EQ(other, std::vector<int>(3, 200));
  EXPECT_EQ(ssh_terms_->shells(Context::background(), "ps-" + hid() + "-").size(), 8u);
  EXPECT_EQ(ssh_terms_->shells(Context::background(), "ps-" + hid(1) + "-").size(), 3u);
}

TEST_F(Ssh, OpenTypeDropRestartEnd) {
  auto [st, started] = call(&Terminals::ssh_start, {{"hid", hid()}});
  ASSERT_EQ(st, 200) << started;
  const std::string sid = started["shell"]["id"];
  const std::map<std::string, std::string> at = {{"hid", hid()}, {"sid", sid}};
  auto [ost, opened] = call(&Terminals::ssh_open, at);
  ASSERT_EQ(ost, 200) << opened;
  const std::string tid = opened["id"];
  EXPECT_EQ(call(&Terminals::ssh_claim, {{"tid", tid}}, "{\"on\":true}").second, (json{{"ok", true}, {"claimed", true}}));
  EXPECT_EQ(call(&Terminals::ssh_in, {{"tid", "0000000000000000"}}, "{}").second.value("message", ""),
            "That terminal is closed.");
  // A stream on it, ended when the terminal closes.
  net::Recorder out;
  auto out_req = req("GET", "/x", owner_, true, {{"tid", tid}});
  std::thread streaming([&] { g_->ssh_out(out, out_req); });
  std::string screen;
  ASSERT_TRUE(wait_until([&] {
    std::ignore = call(&Terminals::ssh_in, {{"tid", tid}}, json{{"b", crypto::base64_encode("echo up-$((6*7))\r")}}.dump());
    auto c = ssh_terms_->capture(Context::background(), sid);
    screen = c ? *c : "";
    return screen.find("up-42") != std::string::npos;
  }, 15s, 500ms)) << screen;
  EXPECT_EQ(call(&Terminals::ssh_close, {{"tid", tid}}).first, 200);
  streaming.join();
  EXPECT_EQ(out.code(), 200);
  EXPECT_FALSE(out.body.empty());
  EXPECT_TRUE(ssh_terms_->has_shell(Context::background(), sid));  // closing only detached

  // The connection dropped: the shell stays, ended, with ssh's status.
  for (int pid : sessions()) ::kill(pid, SIGKILL);
  std::vector<term::Shell> rows;
  ASSERT_TRUE(wait_until([&] {
    rows = ssh_terms_->shells(Context::background(), "ps-" + hid() + "-");
    return rows.size() == 1 && rows[0].ended;
  }, 10s));
  // ssh's status, which the pane's closing note shows. tmux 3.3 now and then misses the exit
  // signal of a pane's process under load and leaves it a zombie until its next SIGCHLD, so
  // the status is read after nudging the server the way any other child's exit would.
  std::string status;
  EXPECT_TRUE(wait_until([&] {
    auto c = ssh_terms_->run(Context::background(), {"display-message", "-p", "-t", "=" + sid + ":", "#{pane_dead_status}"});
    status = c ? std::string(str::trim(*c)) : "";
    if (status.empty()) {
      auto pid = ssh_terms_->run(Context::background(), {"display-message", "-p", "#{pid}"});
      if (pid) ::kill(std::atoi(std::string(str::trim(*pid)).c_str()), SIGCHLD);
    }
    return status == "255";
  }, 10s)) << status;
  EXPECT_EQ(call(&Terminals::ssh_restart, at).first, 200);
  ASSERT_TRUE(wait_until([&] {
    rows = ssh_terms_->shells(Context::background(), "ps-" + hid() + "-");
    return rows.size() == 1 && !rows[0].ended;
  }, 10s));
  EXPECT_EQ(rows[0].id, sid);
  EXPECT_EQ(rows[0].name, "Shell");

  // Ending the shell ends the streams on it.
  auto [o2, again] = call(&Terminals::ssh_open, at);
  ASSERT_EQ(o2, 200) << again;
  net::Recorder out2;
  auto out2_req = req("GET", "/x", owner_, true, {{"tid", again["id"]}});
  std::thread streaming2([&] { g_->ssh_out(out2, out2_req); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call(&Terminals::ssh_end, at).second, (json{{"ok", true}}));
  streaming2.join();
  EXPECT_FALSE(ssh_terms_->has_shell(Context::background(), sid));
  EXPECT_EQ(call(&Terminals::ssh_end, at).second.value("message", ""), "That shell has ended.");
  EXPECT_EQ(call(&Terminals::ssh_restart, at).second.value("message", ""), "That shell has ended.");
  EXPECT_EQ(call(&Terminals::ssh_open, at).second.value("message", ""), "That shell has ended.");
}

TEST_F(Ssh, SweepEndsOrphanedAndMalformed) {
  auto ctx = Context::background();
  auto a = call(&Terminals::ssh_start, {{"hid", hid(0)}});
  auto b = call(&Terminals::ssh_start, {{"hid", hid(1)}});
  ASSERT_EQ(a.first, 200);
  ASSERT_EQ(b.first, 200);
  ASSERT_TRUE(ssh_terms_->start_shell(ctx, "ps-bad", "x", {"sleep", "60"}));
  ASSERT_TRUE(ssh_terms_->start_shell(ctx, "ps-" + std::string(16, 'e') + "-abcdef", "x", {"sleep", "60"}));
  ASSERT_TRUE(ssh_terms_->start_shell(ctx, "keep-me", "x", {"sleep", "60"}));
  hosts_->hosts.pop_back();  // the second computer was removed
  g_->sweep_shells(ctx);
  auto left = ssh_terms_->shells(ctx, "");
  std::set<std::string> kept;  // made within one second, so in no fixed order
  for (const auto& row : left) kept.insert(row.id);
  EXPECT_EQ(kept, (std::set<std::string>{a.second["shell"]["id"].get<std::string>(), "keep-me"}));
  g_->end_shells(ctx, hosts_->hosts[0]);
  EXPECT_EQ(ssh_terms_->shells(ctx, "ps-").size(), 0u);
}

}  // namespace
}  // namespace tolvo::httpapi
