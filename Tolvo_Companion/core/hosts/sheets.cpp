#include "Tolvo_Companion/core/hosts/sheets.hpp"

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

namespace {
// The sheet's secret, overwritten before it goes.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}
}  // namespace

// The sudo sheet.

void SudoSheet::send() {
  if (password.empty()) return;
  std::string taken = std::move(password);
  password.clear();
  if (done) done(std::move(taken));
}

void SudoSheet::cancel() {
  wipe(password);
  if (done) done(std::nullopt);
}

// The add-computer sheet.

AddComputer::AddComputer(Hosts& hosts, Accounts& accounts, std::string user, std::function<void()> done)
    : hosts_(hosts), accounts_(accounts), done_(std::move(done)) {
  form.user = std::move(user);
}

void AddComputer::shown() {
  hosts_.edit().found.reset();
  hosts_.changed();
}

void AddComputer::set_address(std::string address) {
  if (address == form.address) return;
  form.address = std::move(address);
  form.fingerprint.clear();
  hosts_.edit().found.reset();
  hosts_.changed();
}

void AddComputer::set_port(std::string port) {
  if (port == form.port) return;
  form.port = std::move(port);
  form.fingerprint.clear();
  hosts_.edit().found.reset();
  hosts_.changed();
}

void AddComputer::set_sign_in(ComputerForm::SignIn s) {
  if (s == form.sign_in) return;
  form.sign_in = s;
  wipe(form.secret);
  changed();
}

void AddComputer::set_terminal_only(bool on) {
  if (on == form.terminal_only) return;
  form.terminal_only = on;
  hosts_.edit().found.reset();
  hosts_.changed();
}

void AddComputer::choose_config(const std::string& host) {
  set_sign_in(ComputerForm::SignIn::auto_);
  form.user.clear();
  set_address(host);
  changed();
}

std::string AddComputer::computer_name() const {
  auto n = trim_blank(form.name);
  return std::string(n.empty() ? trim_blank(form.address) : n);
}

bool AddComputer::can_test() const { return !hosts_.state().busy && !trim_blank(form.address).empty(); }

bool AddComputer::can_add() const {
  const auto& s = hosts_.state();
  return !s.busy && s.found && !s.found->confirm.value_or(false);
}

bool AddComputer::can_trust() const {
  const auto& s = hosts_.state();
  return s.found && !s.found->fingerprint.empty() && !s.busy;
}

std::string AddComputer::add_help() const {
  const auto& f = hosts_.state().found;
  if (!f || f->confirm.value_or(false)) return "Test the computer first, and trust its host key if this Mac hasn't seen it.";
  if (form.terminal_only) return "Adds the computer for your phone's terminal, installing nothing there.";
  return "Copies the bridge there, starts it as a service, and adds the computer to your phone; then installs the "
         "agents and copies the accounts you chose.";
}

std::string AddComputer::sign_in_line() const {
  switch (form.sign_in) {
    case ComputerForm::SignIn::key:
      return "The key, and its passphrase if it has one, are used once to put this Mac's own key on the computer. "
             "Nothing secret is saved.";
    case ComputerForm::SignIn::password:
      return "The password is used once to put this Mac's own key on the computer, as ssh-copy-id does. It is not "
             "saved.";
    default: return "Uses the keys and ~/.ssh/config this Mac's ssh already uses.";
  }
}

bool AddComputer::pickers() const {
  const auto& f = hosts_.state().found;
  return f && !f->confirm.value_or(false) && !form.terminal_only && !f->companion && AgentChoice::installs(f->os);
}

HostAgentsThere AddComputer::there() const {
  const auto& f = hosts_.state().found;
  if (!f) return {};
  return HostAgentsThere{f->os, f->agents, f->node.value_or(false)};
}

std::vector<Line> AddComputer::summary() const {
  std::vector<Line> out;
  const auto& f = hosts_.state().found;
  if (!f) return out;
  std::string system = ComputerForm::system_name(f->os);
  out.push_back(Line{f->arch.empty() ? "Found " + system + "." : "Found " + system + " on " + f->arch + ".", Role::ink,
                     14, true});
  if (!f->fingerprint.empty()) out.push_back(Line{"Host key " + f->fingerprint, Role::dim, 12});
  if (!form.terminal_only) {
    if (f->companion || !AgentChoice::installs(f->os)) out.push_back(Line{AgentChoice::line(there()), Role::ink, 13});
    if (f->docker && !f->docker->empty()) {
      std::string d = HostDocker::line(f->docker, f->os);
      if (*f->docker == "missing" && f->os == "linux") d += " You can install it once the computer is added.";
      out.push_back(Line{d, Role::dim, 13, false, std::string(HostDocker::why)});
    }
    if (f->companion)
      out.push_back(Line{"This Mac already runs Tolvo Companion. Pair your phone with it directly instead of adding it "
                         "here.",
                         Role::accent, 13});
  } else {
    out.push_back(Line{"Add puts nothing there. Your phone opens shells on it through this Mac.", Role::ink, 13});
  }
  return out;
}

void AddComputer::test() {
  if (!can_test()) return;
  hosts_.spawn(hosts_.test(form));
}

void AddComputer::trust() {
  if (!can_trust()) return;
  form.fingerprint = hosts_.state().found->fingerprint;
  hosts_.spawn(hosts_.test(form));
}

void AddComputer::add() {
  if (!can_add()) return;
  hosts_.spawn(adding(shared_from_this()));
}

void AddComputer::close() {
  wipe(form.secret);
  done_();
}

Task<void> AddComputer::adding(std::shared_ptr<AddComputer> self) {
  Task<std::optional<CompanionHost>> calling = hosts_.add(form);
  std::optional<CompanionHost> host = co_await calling;
  if (!host) co_return;
  wipe(form.secret);
  const auto& found = hosts_.state().found;
  std::vector<std::string> names = found ? AgentChoice::request(agents, there()) : std::vector<std::string>{};
  std::vector<std::string> ids = AccountCopy::request(copying, accounts_.state().list);
  if (form.terminal_only || (names.empty() && ids.empty())) {
    changed();
    co_await sleep_for(hosts_.executor(), kCloseAfter);
    done_();
    co_return;
  }
  added = host;
  changed();
  if (!names.empty()) {
    Task<AgentInstall> installing = hosts_.install_agents(host->target, names, "");
    AgentInstall got = co_await installing;
    if (got.kind == AgentInstall::needs_sudo) {
      sudo.emplace(*host, SudoPurpose::for_agents(got.packages), names, ids);
      changed();
      co_return;
    }
  }
  if (!ids.empty()) {
    Task<void> copying_task = copy(self, *host, ids, false);
    co_await copying_task;
  }
}

Task<void> AddComputer::copy(std::shared_ptr<AddComputer>, CompanionHost host, std::vector<std::string> ids,
                             bool replace) {
  Task<CopyOutcome> calling = hosts_.copy_accounts(host, ids, accounts_.state().list, replace);
  CopyOutcome out = co_await calling;
  replacing = out.ask;
  changed();
}

void AddComputer::sudo_answered(std::optional<std::string> password) {
  if (!sudo) return;
  SudoAsk ask = *sudo;
  sudo.reset();
  changed();
  hosts_.spawn(after_sudo(shared_from_this(), std::move(ask), std::move(password)));
}

Task<void> AddComputer::after_sudo(std::shared_ptr<AddComputer> self, SudoAsk ask, std::optional<std::string> password) {
  if (password) {
    if (!ask.agents.empty()) {
      Task<AgentInstall> installing = hosts_.install_agents(ask.host.target, ask.agents, *password);
      wipe(*password);
      AgentInstall got = co_await installing;
      if (got.kind == AgentInstall::needs_sudo) {
        sudo.emplace(ask.host, SudoPurpose::for_agents(got.packages), ask.agents, ask.accounts);
        changed();
        co_return;
      }
    }
  } else {
    hosts_.edit().steps.push_back("Did not install the agents: sudo's password was not given");
    hosts_.changed();
  }
  if (!ask.accounts.empty()) {
    Task<void> copying_task = copy(self, ask.host, ask.accounts, false);
    co_await copying_task;
  }
}

void AddComputer::replace(ReplaceAsk ask) {
  replacing.reset();
  changed();
  if (!added) return;
  hosts_.spawn(copy(shared_from_this(), *added, ask.ids, true));
}

// The setup sheet.

HostSetupFlow::HostSetupFlow(Hosts& hosts, Accounts& accounts, HostSetup s, std::function<void()> done)
    : setup(std::move(s)), hosts_(hosts), accounts_(accounts), done_(std::move(done)) {}

std::string HostSetupFlow::title() const {
  return (setup.part == HostSetup::Part::agents ? "Install agents on " : "Copy accounts to ") + setup.host.name;
}

std::vector<std::string> HostSetupFlow::install_list() const {
  return there ? AgentChoice::request(agents, *there) : std::vector<std::string>{};
}

std::vector<std::string> HostSetupFlow::copy_list() const {
  return AccountCopy::request(copying, accounts_.state().list);
}

std::string HostSetupFlow::install_help() const {
  const auto& u = setup.host.user;
  return "Installs the agents you chose there, as " + (u && !u->empty() ? *u : std::string("its user")) +
         ". The bridge there finds them at once.";
}

std::string HostSetupFlow::copy_help() const {
  return "Copies the accounts you chose to " + setup.host.name +
         " over this Mac's SSH connection to it. Threads there can then run on them.";
}

void HostSetupFlow::shown() {
  hosts_.edit().steps.clear();
  hosts_.clear_note();
  hosts_.changed();
  if (setup.part == HostSetup::Part::agents) hosts_.spawn(looking(shared_from_this()));
}

Task<void> HostSetupFlow::looking(std::shared_ptr<HostSetupFlow>) {
  Task<std::optional<HostAgentsThere>> look = hosts_.look_agents(setup.host.target);
  auto got = co_await look;
  if (got) there = std::move(*got);
  changed();
}

void HostSetupFlow::install(std::string password) { hosts_.spawn(installing(shared_from_this(), std::move(password))); }

Task<void> HostSetupFlow::installing(std::shared_ptr<HostSetupFlow>, std::string password) {
  Task<AgentInstall> calling = hosts_.install_agents(setup.host.target, install_list(), password);
  wipe(password);
  AgentInstall got = co_await calling;
  if (got.kind == AgentInstall::needs_sudo) {
    sudo.emplace(setup.host, SudoPurpose::for_agents(got.packages), std::vector<std::string>{},
                 std::vector<std::string>{});
    changed();
    co_return;
  }
  Task<std::optional<HostAgentsThere>> look = hosts_.look_agents(setup.host.target);
  auto fresh = co_await look;
  if (fresh) {
    there = std::move(*fresh);
    agents.clear();
  }
  changed();
}

void HostSetupFlow::copy(std::vector<std::string> ids, bool replace) {
  hosts_.spawn(copying_task(shared_from_this(), std::move(ids), replace));
}

Task<void> HostSetupFlow::copying_task(std::shared_ptr<HostSetupFlow>, std::vector<std::string> ids, bool replace) {
  Task<CopyOutcome> calling = hosts_.copy_accounts(setup.host, ids, accounts_.state().list, replace);
  CopyOutcome out = co_await calling;
  for (const auto& r : out.results)
    if (r.copied) copying.erase(r.id);
  replacing = out.ask;
  changed();
}

void HostSetupFlow::sudo_answered(std::optional<std::string> password) {
  sudo.reset();
  changed();
  if (password) install(std::move(*password));
}

void HostSetupFlow::replace(ReplaceAsk ask) {
  replacing.reset();
  changed();
  copy(ask.ids, true);
}

// The sign-in run.

HostSignInRun::HostSignInRun(Hosts& hosts, CompanionHost h, Pasteboard& pasteboard, Opener& opener,
                             std::function<void()> done)
    : host(std::move(h)), hosts_(hosts), pasteboard_(pasteboard), opener_(opener), done_(std::move(done)) {}

bool HostSignInRun::offers(const HostSignInTool& t) const {
  if (t.can_start()) return true;
  auto it = running.find(t.tool);
  return it != running.end() && !it->second.is_over();
}

void HostSignInRun::load() {
  shown_ = std::make_shared<int>(0);
  hosts_.clear_note();
  hosts_.changed();
  hosts_.spawn(loading(shared_from_this()));
}

Task<void> HostSignInRun::loading(std::shared_ptr<HostSignInRun>) {
  std::weak_ptr<int> showing = shown_;
  Task<std::optional<SignInTools>> reading = hosts_.sign_in_tools(host.target);
  auto got = co_await reading;
  if (showing.expired()) co_return;  // the load ends with the showing
  if (got) {
    tools = std::move(got->tools);
    running = std::move(got->running);
  }
  changed();
}

Task<void> HostSignInRun::read_tools(std::shared_ptr<HostSignInRun>) {
  Task<std::optional<SignInTools>> reading = hosts_.sign_in_tools(host.target);
  auto got = co_await reading;
  if (got) {
    tools = std::move(got->tools);
    running = std::move(got->running);
  }
  changed();
}

void HostSignInRun::cancel_work() {
  if (work_) *work_ = true;
  work_.reset();
}

void HostSignInRun::begin(const std::string& name) {
  cancel_work();
  tool = name;
  step = HostSignInStep{};
  line.clear();
  pasted.clear();
  copied = false;
  hosts_.clear_note();
  hosts_.changed();
  work_ = std::make_shared<bool>(false);
  changed();
  hosts_.spawn(loop(shared_from_this(), work_, name));
}

void HostSignInRun::copy_code(const HostSignInState& s) {
  if (s.code.empty()) return;
  pasteboard_.put_secret(s.code);
  copied = true;
  changed();
}

void HostSignInRun::open_page(const HostSignInState& s) {
  if (s.url) opener_.open(*s.url);
}

Task<void> HostSignInRun::loop(std::shared_ptr<HostSignInRun> self, std::shared_ptr<bool> cancelled, std::string name) {
  Task<SignInCall> starting = hosts_.sign_in_call("/companion/hosts/signin", host.target, name, std::nullopt, 90);
  SignInCall current = co_await starting;
  const auto deadline = hosts_.executor().now() + std::chrono::duration_cast<Executor::Clock::duration>(
                                                      std::chrono::duration<double>(HostSignIn::wait));
  bool opened = false;
  for (;;) {
    if (*cancelled) co_return;
    if (!current.state) {
      step = HostSignInStep::fail_with(current.why);
      changed();
      co_return;
    }
    step = HostSignInStep::of(*current.state);
    changed();
    if (step.kind == HostSignInStep::done) {
      result_line = HostSignIn::result(*current.state, name, host.name);
      Task<void> reading = read_tools(self);
      co_await reading;
      co_return;
    }
    if (step.kind == HostSignInStep::failed) {
      Task<void> reading = read_tools(self);
      co_await reading;
      co_return;
    }
    if (step.kind == HostSignInStep::waiting && !opened && current.state->url) {
      copy_code(*current.state);
      open_page(*current.state);
      opened = true;
    }
    co_await sleep_for(hosts_.executor(), std::chrono::duration_cast<Executor::Clock::duration>(HostSignIn::poll));
    if (*cancelled) co_return;
    if (hosts_.executor().now() > deadline) {
      step = HostSignInStep::fail_with("No one finished signing in in time. Try again.");
      changed();
      co_return;
    }
    Task<SignInCall> polling = hosts_.sign_in_call("/companion/hosts/signin/state", host.target, name, std::nullopt, 15);
    SignInCall polled = co_await polling;
    if (polled.state) current = std::move(polled);
  }
}

void HostSignInRun::send() {
  if (sending || !tool) return;
  auto code = HostSignIn::clean_code(pasted);
  if (!code) return;
  sending = true;
  line.clear();
  changed();
  hosts_.spawn(sending_code(shared_from_this(), *tool, *code));
}

Task<void> HostSignInRun::sending_code(std::shared_ptr<HostSignInRun>, std::string name, std::string code) {
  Task<SignInCall> calling = hosts_.sign_in_call("/companion/hosts/signin/code", host.target, name, code, 15);
  SignInCall got = co_await calling;
  if (!got.state)
    line = got.why;
  else
    pasted.clear();
  sending = false;
  changed();
}

void HostSignInRun::stop() {
  if (!tool) return;
  cancel_work();
  hosts_.spawn(stopping(shared_from_this()));
}

Task<void> HostSignInRun::stopping(std::shared_ptr<HostSignInRun> self) {
  Task<SignInCall> calling = hosts_.sign_in_call("/companion/hosts/signin/cancel", host.target, *tool, std::nullopt, 40);
  SignInCall got = co_await calling;
  step = HostSignInStep::fail_with(got.state && !got.state->message.empty() ? got.state->message
                                                                            : std::string("The sign-in was stopped."));
  changed();
  Task<void> reading = read_tools(self);
  co_await reading;
}

void HostSignInRun::back() {
  cancel_work();
  tool.reset();
  step = HostSignInStep{};
  changed();
  hosts_.spawn(read_tools(shared_from_this()));
}

Task<void> HostSignInRun::cancel_only(std::string target, std::string name) {
  Task<SignInCall> calling = hosts_.sign_in_call("/companion/hosts/signin/cancel", target, name, std::nullopt, 40);
  co_await calling;
}

void HostSignInRun::close() {
  shown_.reset();
  if (step.kind == HostSignInStep::failed || step.kind == HostSignInStep::done) {
    done_();
    return;
  }
  if (tool) {
    cancel_work();
    hosts_.spawn(cancel_only(host.target, *tool));
  }
  done_();
}

}  // namespace tolvo::companion
