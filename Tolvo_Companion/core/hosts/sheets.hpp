#pragma once
// The computers card's sheets as state and operations, without a display: the add-computer
// sheet with its staged add, the sudo password sheet, the setup sheet and the sign-in run. Each
// is held by a shared pointer: the calls it starts run in the computers model's scope and
// finish after the sheet has closed; what they would change of a closed sheet is dropped.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/core/hosts/card.hpp"
#include "Tolvo_Companion/core/hosts/model.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

// The sudo password sheet: the password only in this state, handed on once.
struct SudoSheet {
  CompanionHost host{};
  SudoPurpose purpose{};
  std::string password{};
  std::function<void(std::optional<std::string>)> done{};

  std::string title() const { return "sudo on " + host.name; }
  std::string why() const { return purpose.why(host.user && !host.user->empty() ? *host.user : "this user"); }
  bool can_send() const { return !password.empty(); }
  void send();
  void cancel();
};
inline constexpr int kSudoSheetWidth = 420;

class AddComputer : public std::enable_shared_from_this<AddComputer> {
 public:
  static constexpr int kWidth = 520;
  static constexpr auto kCloseAfter = std::chrono::milliseconds(1500);
  // user: this computer's login name, the form's default user.
  AddComputer(Hosts& hosts, Accounts& accounts, std::string user, std::function<void()> done);

  Hosts& hosts() { return hosts_; }
  Accounts& accounts() { return accounts_; }
  // Called on every change of the sheet's own state.
  std::function<void()> changed = [] {};

  ComputerForm form{};
  std::set<std::string> agents{};
  std::set<std::string> copying{};
  std::optional<CompanionHost> added{};
  std::optional<SudoAsk> sudo{};
  std::optional<ReplaceAsk> replacing{};

  // Shown: the old test result goes.
  void shown();
  // The form's reactions to a change of these fields.
  void set_address(std::string address);
  void set_port(std::string port);
  void set_sign_in(ComputerForm::SignIn s);
  void set_terminal_only(bool on);
  void choose_config(const std::string& host);
  std::string computer_name() const;

  bool can_test() const;
  bool can_add() const;
  bool can_trust() const;
  std::string add_help() const;
  std::string sign_in_line() const;
  // The found section: the pickers show (agents can be installed there).
  bool pickers() const;
  HostAgentsThere there() const;
  // The summary lines of what the test found.
  std::vector<Line> summary() const;

  void test();
  void trust();
  void add();
  void close();
  // The sudo sheet answered.
  void sudo_answered(std::optional<std::string> password);
  void replace(ReplaceAsk ask);

 private:
  Task<void> adding(std::shared_ptr<AddComputer> self);
  Task<void> after_sudo(std::shared_ptr<AddComputer> self, SudoAsk ask, std::optional<std::string> password);
  Task<void> copy(std::shared_ptr<AddComputer> self, CompanionHost host, std::vector<std::string> ids, bool replace);
  Hosts& hosts_;
  Accounts& accounts_;
  std::function<void()> done_;
};

class HostSetupFlow : public std::enable_shared_from_this<HostSetupFlow> {
 public:
  static constexpr int kWidth = 520;
  HostSetupFlow(Hosts& hosts, Accounts& accounts, HostSetup setup, std::function<void()> done);

  std::function<void()> changed = [] {};
  HostSetup setup{};
  std::optional<HostAgentsThere> there{};
  std::set<std::string> agents{};
  std::set<std::string> copying{};
  std::optional<SudoAsk> sudo{};
  std::optional<ReplaceAsk> replacing{};

  Hosts& hosts() { return hosts_; }
  Accounts& accounts() { return accounts_; }
  std::string title() const;
  std::vector<std::string> install_list() const;
  std::vector<std::string> copy_list() const;
  bool can_install() const { return !hosts_.state().busy && !install_list().empty(); }
  bool can_copy() const { return !hosts_.state().busy && !copy_list().empty(); }
  std::string install_help() const;
  std::string copy_help() const;
  // "Reading what is there…" shows.
  bool reading() const { return setup.part == HostSetup::Part::agents && !there && hosts_.state().note.empty(); }

  // Shown: steps and note emptied, the computer looked at (agents).
  void shown();
  void install(std::string password);
  void copy(std::vector<std::string> ids, bool replace);
  void sudo_answered(std::optional<std::string> password);
  void replace(ReplaceAsk ask);
  void close() { done_(); }

 private:
  Task<void> installing(std::shared_ptr<HostSetupFlow> self, std::string password);
  Task<void> copying_task(std::shared_ptr<HostSetupFlow> self, std::vector<std::string> ids, bool replace);
  Task<void> looking(std::shared_ptr<HostSetupFlow> self);
  Hosts& hosts_;
  Accounts& accounts_;
  std::function<void()> done_;
};

// Where the sign-in's one-time code goes: the clipboard, marked as a secret.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void put_secret(const std::string& text) = 0;
};

class HostSignInRun : public std::enable_shared_from_this<HostSignInRun> {
 public:
  static constexpr int kWidth = 540;
  HostSignInRun(Hosts& hosts, CompanionHost host, Pasteboard& pasteboard, Opener& opener, std::function<void()> done);

  std::function<void()> changed = [] {};
  CompanionHost host{};
  std::optional<std::vector<HostSignInTool>> tools{};
  std::map<std::string, HostSignInState> running{};
  std::optional<std::string> tool{};
  HostSignInStep step{};
  std::string pasted{};
  bool sending = false;
  std::string line{};
  bool copied = false;
  std::string result_line{};

  bool live() const {
    return tool && (step.kind == HostSignInStep::starting || step.kind == HostSignInStep::waiting ||
                    step.kind == HostSignInStep::verifying);
  }
  bool can_send() const { return !sending && HostSignIn::clean_code(pasted).has_value(); }
  // A tool's "Sign in" shows.
  bool offers(const HostSignInTool& t) const;
  const HostsState& hosts_state() const { return hosts_.state(); }

  void load();
  void begin(const std::string& tool);
  void send();
  void stop();
  void back();
  void close();
  void copy_code(const HostSignInState& s);
  void open_page(const HostSignInState& s);

 private:
  Task<void> loading(std::shared_ptr<HostSignInRun> self);
  Task<void> loop(std::shared_ptr<HostSignInRun> self, std::shared_ptr<bool> cancelled, std::string tool);
  Task<void> sending_code(std::shared_ptr<HostSignInRun> self, std::string tool, std::string code);
  Task<void> stopping(std::shared_ptr<HostSignInRun> self);
  Task<void> cancel_only(std::string target, std::string tool);
  Task<void> read_tools(std::shared_ptr<HostSignInRun> self);
  void cancel_work();
  Hosts& hosts_;
  Pasteboard& pasteboard_;
  Opener& opener_;
  std::function<void()> done_;
  std::shared_ptr<bool> work_;  // the loop's cancel mark
  std::shared_ptr<int> shown_;  // the load belongs to the showing
};

}  // namespace tolvo::companion
