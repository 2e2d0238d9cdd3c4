// The computers model and its sheets against the real `tolvo serve` and a real sshd on loopback
// (a throwaway user, stand-ins for sudo, docker, systemctl and crontab there, the just-built
// tolvo put there by the add): the host-key trust, a terminal-only add, a full add with an
// account copy and its replace question, update, check, Docker with sudo's password, an agent
// sign-in through Claude's stand-in, and removal.
#include <signal.h>

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/hosts/sheets.hpp"
#include "Tolvo_Companion/core/link/testing/tasks.hpp"
#include "internal/accounts/store.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/stand_ins.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hosts::testing_sshd::Sshd;
using tolvo::testing::process_alive;
using tolvo::testing::read_file;
using tolvo::testing::write_file;

int remote_pid(const fs::path& home) {
  const std::string t(str::trim(read_file(home / ".config/tolvo/bridge.pid")));
  return t.empty() ? 0 : std::atoi(t.c_str());
}

// The remote's programs: sudo asks for a password unless given one on stdin, which it keeps.
void remote_programs(tolvo::testing::FakePrograms& bin) {
  fs::permissions(bin.dir(), fs::perms(0755));
  bin.add("sudo",
          "while [ $# -gt 0 ]; do case \"$1\" in\n"
          "  -n) echo 'sudo: a password is required' >&2; exit 1;;\n"
          "  -S) IFS= read -r pw; printf '%s\\n' \"$pw\" >> \"$HOME/sudo-got.txt\"; shift;;\n"
          "  -p) shift 2;;\n"
          "  *) break;;\n"
          "esac; done\n"
          "exec \"$@\"\n");
  bin.add("docker", "exit 1\n");  // installed, its engine not running
  bin.add("systemctl", "exit 1\n");  // no user systemd: the bridge there runs from cron
  bin.add("loginctl", "exit 1\n");
  bin.add("usermod", "exit 0\n");
  bin.add("crontab", "f=\"$HOME/crontab.txt\"\nif [ \"$1\" = -l ]; then cat \"$f\" 2>/dev/null; else cat > \"$f\"; fi\n");
  tolvo::testing::claude_stand_in(bin);
}

class ComputersOnServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    TOLVO_NEED_SSHD_PASSWORDS();  // signs in through the sheet with a password
    remote_programs(bin_);
    auto started = test::Bridge::start({.env = {"TZ=UTC"}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    env_.set("TOLVO_TEST_PORT", std::to_string(b->port()));
    env_.set("TOLVO_DIR", b->dir().string());
    requests_ = std::make_unique<Requests>(ex);
    model = std::make_unique<Hosts>(*requests_);
    accounts = std::make_unique<Accounts>(*requests_, [](const std::string&) { return std::nullopt; }, b->home().string());
  }
  void TearDown() override {
    model.reset();
    for (auto& s : sshds_)
      if (int p = remote_pid(s->home()); p > 0 && process_alive(p)) ::kill(p, SIGKILL);
  }
  Sshd& sshd() {
    int port = 0;
    ::close(tolvo::testing::bind_loopback(0, &port));
    sshds_.push_back(std::make_unique<Sshd>(bin_.dir().string(), "TOLVO_ADDR=127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(sshds_.back()->why(), "");
    return *sshds_.back();
  }
  std::shared_ptr<AddComputer> sheet(const Sshd& s, bool& closed) {
    auto flow = std::make_shared<AddComputer>(*model, *accounts, "nobody", [&closed] { closed = true; });
    flow->shown();
    flow->set_address("127.0.0.1");
    flow->set_port(std::to_string(s.port()));
    flow->form.user = s.user();
    flow->set_sign_in(ComputerForm::SignIn::password);
    flow->form.secret = s.password();
    return flow;
  }
  bool wait(const std::function<bool()>& done, std::chrono::seconds bound = 300s) { return ex.run_until(done, bound); }
  // As wait, moving the manual clock on to the next timer whenever nothing else is under way
  // (the sign-in's polls).
  bool wait_polling(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
      ex.run_until([&] { return done() || (ex.pending_timers() > 0 && requests_->in_flight() == 0); }, 1s);
      if (!done() && ex.pending_timers() > 0 && requests_->in_flight() == 0) ex.advance_to_next();
    }
    return done();
  }
  template <class T>
  T finish(Task<T> t) {
    return testing::finish_on(*model, std::move(t), [&](const std::function<bool()>& done) { return wait(done); });
  }
  void finish(Task<void> t) {
    testing::finish_on(*model, std::move(t), [&](const std::function<bool()>& done) { return wait(done); });
  }
  const HostsState& s() const { return model->state(); }
  // The test and the trust: true once found holds the trusted computer.
  void trust(AddComputer& flow, const Sshd& remote) {
    flow.test();
    ASSERT_TRUE(wait([&] { return !s().busy && (s().found || !s().note.empty()); })) << s().note;
    ASSERT_TRUE(s().found) << s().note;
    EXPECT_TRUE(s().found->confirm.value_or(false));
    EXPECT_EQ(s().found->fingerprint, remote.fingerprint());
    EXPECT_FALSE(flow.can_add());
    // Nothing, not even the password, went to the computer before its key is trusted.
    const std::string log = read_file(remote.log());
    EXPECT_EQ(log.find("password for"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    flow.trust();
    EXPECT_EQ(flow.form.fingerprint, remote.fingerprint());
    ASSERT_TRUE(wait([&] { return !s().busy && (s().found || !s().note.empty()); })) << s().note;
    ASSERT_TRUE(s().found) << s().note;
    EXPECT_FALSE(s().found->confirm.value_or(false));
    EXPECT_EQ(s().found->os, "linux");
    EXPECT_TRUE(flow.can_add());
    EXPECT_NE(read_file(remote.log()).find("Accepted password for " + remote.user()), std::string::npos);
  }

  tolvo::testing::FakePrograms bin_{"tolvo-remote-bin"};
  std::vector<std::unique_ptr<Sshd>> sshds_;
  std::unique_ptr<test::Bridge> b;
  tolvo::testing::ScopedEnv env_;
  ManualExecutor ex;
  std::unique_ptr<Requests> requests_;
  std::unique_ptr<Hosts> model;
  std::unique_ptr<Accounts> accounts;
};

TEST_F(ComputersOnServe, TrustAndATerminalOnlyAdd) {
  auto& remote = sshd();
  bool closed = false;
  auto flow = sheet(remote, closed);
  flow->form.name = "Shell box";
  flow->set_terminal_only(true);
  // A user that ssh would read as an option is refused before anything runs.
  flow->form.user = "-oProxyCommand=touch " + (remote.folder() / "ran").string();
  flow->test();
  ASSERT_TRUE(wait([&] { return !s().busy && !s().note.empty(); })) << s().note;
  EXPECT_EQ(s().note, "That user name has characters ssh would not take.");
  EXPECT_FALSE(s().found);
  EXPECT_FALSE(fs::exists(remote.folder() / "ran"));
  flow->form.user = remote.user();
  trust(*flow, remote);
  EXPECT_EQ(flow->summary().back().text, "Add puts nothing there. Your phone opens shells on it through this Mac.");
  EXPECT_EQ(flow->add_help(), "Adds the computer for your phone's terminal, installing nothing there.");
  flow->agents = {"claude"};  // ticked before Terminal only: nothing is installed
  flow->add();
  ASSERT_TRUE(wait([&] { return !s().busy && !s().hosts.empty(); })) << s().note;
  EXPECT_EQ(s().hosts[0].name, "Shell box");
  EXPECT_TRUE(s().hosts[0].for_terminal());
  EXPECT_TRUE(flow->form.secret.empty());
  EXPECT_FALSE(closed);
  const auto added = ex.now();
  // The manual clock stands: the close waits on it.
  ASSERT_TRUE(wait([&] { return ex.pending_timers() > 0; }, 10s));
  ex.advance(1499ms);
  ex.run();
  EXPECT_FALSE(closed);
  ex.advance(1ms);
  ex.run();
  EXPECT_TRUE(closed);
  EXPECT_GE(ex.now() - added, 1500ms);
  EXPECT_TRUE(s().steps.size() >= 1u);
  auto card = hosts_card(s());
  ASSERT_EQ(card.entries.size(), 1u);
  EXPECT_TRUE(card.entries[0].actions.empty());
  EXPECT_TRUE(card.entries[0].line.text.ends_with(" \u00b7 Terminal only"));
  EXPECT_TRUE(to_check(s().hosts).empty());

  finish(model->remove(s().hosts[0]));
  EXPECT_TRUE(s().hosts.empty());
  EXPECT_EQ(s().note, "");
}

TEST_F(ComputersOnServe, AFullAddAndItsLife) {
  auto& remote = sshd();
  // An account of this Mac to copy, whose sign-in the computer already has.
  write_file(b->home() / ".config/cursor/auth.json", R"({"accessToken":"acc-1","refreshToken":"ref-1"})");
  write_file(remote.home() / ".config/cursor/auth.json", R"({"accessToken":"old","refreshToken":"old-r"})");
  hosts::testing_sshd::sh("chown -R " + remote.user() + " '" + remote.home().string() + "/.config'");
  auto store = accounts::Store::open(b->dir());
  ASSERT_TRUE(store);
  auto cursor = store->add({.provider = "cursor", .label = "Cursor", .kind = "login"});
  ASSERT_TRUE(cursor) << cursor.error().message();
  bool read = false;
  model->spawn([](Accounts& a, bool& read) -> Task<void> {
    Task<void> t = a.refresh();
    co_await t;
    read = true;
  }(*accounts, read));
  ASSERT_TRUE(wait([&] { return read; }, 30s));
  ASSERT_EQ(accounts->state().list.size(), 1u);

  bool closed = false;
  auto flow = sheet(remote, closed);
  flow->form.name = "Lab box";
  trust(*flow, remote);
  EXPECT_TRUE(flow->pickers());
  flow->copying = {cursor->id};
  flow->add();
  ASSERT_TRUE(wait([&] { return flow->replacing.has_value() || (!s().busy && !s().note.empty()); })) << s().note;
  ASSERT_TRUE(flow->added);
  ASSERT_TRUE(flow->replacing) << s().note;
  EXPECT_TRUE(flow->replacing->question.starts_with("This replaces the Cursor sign-in on ")) << flow->replacing->question;
  EXPECT_EQ(flow->replacing->ids, std::vector<std::string>{cursor->id});
  EXPECT_NE(read_file(remote.home() / ".config/cursor/auth.json").find("old-r"), std::string::npos);
  flow->replace(*flow->replacing);
  ASSERT_TRUE(wait([&] { return !s().busy; }));
  ASSERT_TRUE(wait([&] { return read_file(remote.home() / ".config/cursor/auth.json").find("ref-1") != std::string::npos; }, 30s));
  EXPECT_FALSE(flow->replacing);
  EXPECT_EQ(s().note, "");
  EXPECT_FALSE(closed);
  ASSERT_EQ(s().hosts.size(), 1u);
  const CompanionHost box = s().hosts[0];
  EXPECT_EQ(box.name, "Lab box");
  EXPECT_EQ(box.docker, "stopped");

  // Check, and the opening checks: a computer whose version is known and whose Docker is not
  // ready is not checked again.
  finish(model->check(box));
  EXPECT_FALSE(s().sandbox.contains(box.target));
  EXPECT_TRUE(to_check(s().hosts).empty());
  finish(model->update_bridge(box));
  EXPECT_TRUE(s().host_note.at(box.target).ends_with("Updated the bridge on Lab box")) << s().host_note.at(box.target);

  // Docker: sudo there asks, the card's sheet hands the password over, once, on stdin.
  auto row = sandbox_row(s(), s().hosts[0]);
  ASSERT_EQ(row.buttons[0].title, "Set up Docker");
  model->spawn(model->install_docker(s().hosts[0], ""));
  ASSERT_TRUE(wait([&] { return s().sudo_for.has_value(); }, 120s));
  std::optional<std::string> given;
  SudoSheet sudo{*s().sudo_for, SudoPurpose::for_docker(), "", [&](std::optional<std::string> p) { given = p; }};
  EXPECT_EQ(sudo.title(), "sudo on Lab box");
  sudo.password = remote.password();
  sudo.send();
  model->edit().sudo_for.reset();
  ASSERT_TRUE(given);
  model->spawn(model->install_docker(box, *given));
  ASSERT_TRUE(wait([&] { return !s().working.contains(box.target); }, 300s));
  ASSERT_TRUE(wait([&] { return fs::exists(remote.home() / "sudo-got.txt"); }, 10s));
  EXPECT_EQ(read_file(remote.home() / "sudo-got.txt"), remote.password() + "\n");
  EXPECT_EQ(read_file(remote.log()).find(remote.password()), std::string::npos);
  EXPECT_EQ(b->out().find(remote.password()), std::string::npos);
  EXPECT_EQ(b->err().find(remote.password()), std::string::npos);
  EXPECT_EQ(s().host_note.at(box.target).find(remote.password()), std::string::npos);

  // An agent's own sign-in there, through Claude's stand-in: the page opens once, the pasted
  // code finishes it.
  struct Pasted : Pasteboard {
    void put_secret(const std::string& t) override { got.push_back(t); }
    std::vector<std::string> got;
  } paste;
  RecordingOpener opener;
  bool run_closed = false;
  auto run = std::make_shared<HostSignInRun>(*model, box, paste, opener, [&] { run_closed = true; });
  run->load();
  ASSERT_TRUE(wait([&] { return run->tools.has_value() || !s().note.empty(); }, 90s)) << s().note;
  ASSERT_TRUE(run->tools) << s().note;
  auto claude = std::find_if(run->tools->begin(), run->tools->end(), [](const auto& t) { return t.tool == "claude"; });
  ASSERT_NE(claude, run->tools->end());
  ASSERT_TRUE(run->offers(*claude)) << HostSignIn::line(*claude, std::nullopt);
  run->begin("claude");
  ASSERT_TRUE(wait_polling([&] { return run->step.kind != HostSignInStep::starting; }, 120s));
  ASSERT_EQ(run->step.kind, HostSignInStep::waiting) << run->step.text;
  ASSERT_TRUE(run->step.state.url);
  EXPECT_TRUE(run->step.state.url->starts_with("https://claude.ai/oauth/authorize")) << *run->step.state.url;
  EXPECT_EQ(opener.opened, std::vector<std::string>{*run->step.state.url});
  EXPECT_TRUE(run->step.state.paste);
  run->pasted = " good-code\n";
  run->send();
  ASSERT_TRUE(wait_polling([&] { return run->step.kind == HostSignInStep::done || run->step.kind == HostSignInStep::failed; }, 120s));
  EXPECT_EQ(run->step.kind, HostSignInStep::done) << run->step.text << " / " << run->line;
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_TRUE(fs::exists(remote.home() / ".claude/.credentials.json"));

  // "Stop and close" on a fresh run: one cancel, and the bridge's run ends stopped.
  run->begin("claude");
  ASSERT_TRUE(wait_polling([&] { return run->step.kind == HostSignInStep::waiting; }, 120s));
  run->close();
  EXPECT_TRUE(run_closed);
  std::optional<SignInCall> state;
  ASSERT_TRUE(wait([&] {
    if (!state) {
      state = finish(model->sign_in_call("/companion/hosts/signin/state", box.target, "claude", std::nullopt));
      if (state->state && state->state->state == "canceled") return true;
      state.reset();
    }
    return false;
  }, 60s));

  // Removal: the bridge there stops and is deleted; nothing is said.
  int pid = remote_pid(remote.home());
  finish(model->remove(box));
  EXPECT_EQ(s().note, "");
  EXPECT_TRUE(s().hosts.empty());
  if (pid > 0) {
    EXPECT_TRUE(tolvo::testing::wait_until([&] { return !process_alive(pid); }, 20s));
  }
  EXPECT_FALSE(fs::exists(remote.home() / ".local/bin/tolvo"));
}

TEST_F(ComputersOnServe, ARefusedRemovalSaysWhy) {
  auto& remote = sshd();
  bool closed = false;
  auto flow = sheet(remote, closed);
  trust(*flow, remote);
  flow->add();
  ASSERT_TRUE(wait([&] { return !s().busy && (!s().hosts.empty() || !s().note.empty()); })) << s().note;
  ASSERT_EQ(s().hosts.size(), 1u) << s().note;
  // The computer can no longer be reached: its bridge cannot be stopped there.
  int pid = remote_pid(remote.home());
  const CompanionHost box = s().hosts[0];
  if (pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
  hosts::testing_sshd::sh("userdel -f " + remote.user() + " 2>/dev/null");
  finish(model->remove(box));
  EXPECT_TRUE(s().note.starts_with("Forgot " + box.target + " here, but could not stop the bridge there: ")) << s().note;
  auto card = hosts_card(s());
  ASSERT_TRUE(card.note);
  EXPECT_EQ(card.note->text, s().note);
  EXPECT_TRUE(s().hosts.empty());
}

}  // namespace
}  // namespace tolvo::companion
