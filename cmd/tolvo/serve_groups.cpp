// `tolvo serve`'s first route groups (health, paths, guests), the approval prompt, and the
// joins, companion and setup groups.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/serve_parts.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "internal/acp/process.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/diag/diag.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/hosts/hosts.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/terminals/terminals.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pair/prompt.hpp"
#include "internal/relay/computer.hpp"
#include "internal/relay/names.hpp"
#include "internal/relay/relay.hpp"
#include "internal/term/term.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::cli::detail {

namespace {

// The thread terminals' tmux manager. Its clients run with the bridge's environment less the
// bridge's own secrets, since a client that starts the tmux server seeds every shell on it.
std::shared_ptr<term::Manager> make_terms() {
  auto m = std::make_shared<term::Manager>();
  m->shell = confdir::getenv("SHELL");
  std::error_code ec;
  if (m->shell.empty()) m->shell = std::filesystem::exists("/bin/zsh", ec) ? "/bin/zsh" : "/bin/sh";
  m->tmp_dir = confdir::getenv("TMPDIR");
  m->client_env = acp::without(proc::current_env(), acp::bridge_secrets());
  return m;
}

// The SSH shells' manager: a tmux server of its own that reads no user configuration.
std::shared_ptr<term::Manager> make_ssh_terms(const std::string& dir, const term::Manager& mac) {
  auto m = std::make_shared<term::Manager>();
  m->socket = ssh_socket(dir);
  m->config = "/dev/null";
  m->tmp_dir = mac.tmp_dir;
  m->client_env = mac.client_env;
  return m;
}

httpapi::Terminals::Host terminal_host(const hosts::Host& h) {
  return {.target = h.target, .name = h.name, .os = h.os, .terminal_only = h.terminal_only, .computer_id = h.computer_id};
}

// The added computers as the SSH shells read them, through the installer the computers step
// makes later (before the doors serve).
class HostShells : public httpapi::Terminals::Hosts {
 public:
  explicit HostShells(std::function<std::shared_ptr<hosts::Installer>()> installer) : installer_(std::move(installer)) {}
  std::vector<httpapi::Terminals::Host> list() const override {
    std::vector<httpapi::Terminals::Host> out;
    if (auto i = installer_()) {
      for (const auto& h : i->list()) out.push_back(terminal_host(h));
    }
    return out;
  }
  std::optional<httpapi::Terminals::Host> by_shell(const std::string& id) const override {
    auto i = installer_();
    auto h = i ? i->by_shell(id) : std::nullopt;
    if (!h) return std::nullopt;
    return terminal_host(*h);
  }
  std::vector<std::string> shell_argv(const httpapi::Terminals::Host& h) const override {
    auto i = installer_();
    auto saved = i ? i->find(h.target) : std::nullopt;
    return saved ? i->shell_argv(*saved) : std::vector<std::string>{};
  }
  std::string shell_id(const httpapi::Terminals::Host& h) const override {
    return hosts::shell_id(hosts::Host{.target = h.target});
  }

 private:
  std::function<std::shared_ptr<hosts::Installer>()> installer_;
};

}  // namespace

// Terminals on this Mac and the SSH shells of the computers it added.
void Service::make_terminals() {
  // Made before this group, for the life of the API object.
  httpapi::Sessions* sessions = api_->groups.made<httpapi::Sessions>("terminals");
  httpapi::Starts* starts = api_->groups.made<httpapi::Starts>("terminals");
  httpapi::Server* api = api_.get();
  if (!cfg_.host) ssh_terms_ = make_ssh_terms(dir_, *terms_);
  httpapi::Terminals::Deps d;
  d.terms = terms_;
  d.ssh_terms = ssh_terms_;
  if (ssh_terms_) d.hosts = std::make_shared<HostShells>([this] { return installer_; });
  d.guards = api;
  d.guests = api_->groups.get<httpapi::Guests>();
  d.lookup_session = [sessions](const Context& ctx, const std::string& id) {
    return sessions->lookup_session(ctx, id);
  };
  // The record's folder, else its project's: the one lookup the workspace routes use.
  d.session_dir = [sessions](const Context& ctx, const nlohmann::json& rec) { return sessions->session_dir(ctx, rec); };
  d.acp_term_open = [starts](const Context& ctx, const std::string& id) { return starts->acp_term_open(ctx, id); };
  d.acp_attach_screen = [starts](const net::Request& r, const std::string& id, const std::string& text) {
    return starts->acp_attach_screen(r, id, text);
  };
  d.send_message = [sessions](const Context& ctx, const std::string& id, const std::string& text, bool enter) {
    return sessions->send_message(ctx, id, text, enter);
  };
  d.revoked = [api](const net::Request& r, const pair::Identity& was) { return api->revoked(r, was); };
  d.guard = run_guarded;
  d.base = service_;
  d.log = logger_;
  api_->groups.set(std::make_shared<httpapi::Terminals>(std::move(d)));
}

// The desk, the machine and diagnostics routes, and the capabilities report.
void Service::make_desk() {
  httpapi::Desk::Deps d;
  d.machine = machine_;
  d.daemon = daemon_;
  d.sessions = api_->groups.get<httpapi::Sessions>();
  d.workspace = api_->groups.get<httpapi::Workspace>();
  d.guests = api_->groups.get<httpapi::Guests>();
  d.confirms = confirms_;
  d.home = user_home();
  d.data_dir = dir_;
  d.host_mode = cfg_.host;
  d.terms = terms_ && api_->groups.get<httpapi::Terminals>();
  d.acp = acp_ != nullptr;
  d.acp_agents = [starts = api_->groups.made<httpapi::Starts>("desk")] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : starts->acp_agents()) {
      out.push_back({{"name", a.name}, {"installed", a.installed}});
    }
    return out;
  };
  d.log = logger_;
  api_->groups.set(std::make_shared<httpapi::Desk>(std::move(d)));
}

// The companion's computer routes and the phones' list; on a host, without an installer.
void Service::make_hosts() {
  // Made before this group, for the life of the API object.
  httpapi::Terminals* terminals = api_->groups.made<httpapi::Terminals>("hosts");
  httpapi::Accounts* accounts = api_->groups.made<httpapi::Accounts>("hosts");
  httpapi::Server* api = api_.get();
  httpapi::Hosts::Deps d;
  d.installer = installer_;
  d.guards = api;
  if (ssh_terms_) {
    d.end_shells = [terminals](const Context& ctx, const hosts::Host& h) { terminals->end_shells(ctx, terminal_host(h)); };
    d.sweep_shells = [terminals](const Context& ctx) { terminals->sweep_shells(ctx); };
    d.shell_rows = [terminals] { return terminals->shell_rows(); };
  }
  d.version = std::string(kVersion);
  d.base = service_;
  d.accounts = accounts_;
  d.checks = [accounts] { return accounts->account_checks_now(); };
  d.private_link = [api](const net::Request& r) {
    return api->private_link(r);
  };
  d.log = logger_;
  api_->groups.set(std::make_shared<httpapi::Hosts>(std::move(d)));
}

void Service::fill_api() {
  auto& a = *api_;
  a.keeper = keeper_;
  a.process_log = logger_;
  a.public_origin = cfg_.public_origin;
  a.groups.set(std::make_shared<httpapi::Health>(
      httpapi::Health::Deps{.daemon = daemon_, .edition = edition_, .version = std::string(kVersion)}));
  a.groups.set(std::make_shared<httpapi::Paths>(
      httpapi::Paths::Deps{.lan = lan_, .tunnel = {}, .manager = {}, .guards = nullptr}));
  terms_ = make_terms();
  guest_replies_ = confdir::getenv("TOLVO_GUEST_REPLY") == "1";
  // The phone routes are made with the relay link, later; the guests' hooks find both when
  // called, which is only once the doors serve. Their phone-list hook needs the hosts group.
  a.groups.need<httpapi::Hosts>("guests");
  httpapi::Server* api = api_.get();
  a.groups.set(std::make_shared<httpapi::Guests>(httpapi::Guests::Deps{
      .keeper = keeper_,
      .daemon = daemon_,
      .replies = guest_replies_,
      .log = logger_,
      .acp_session = [api](const std::string& id) { return api->acp_session(id); },
      // A direct thread's folder matched against the desktop app's projects, as last listed.
      .pelk_project_at = [api](const Context& ctx, const std::string& cwd) -> std::string {
        auto g = api->groups.get<httpapi::Sessions>();
        if (!g) return "";
        auto at = g->pelk_project_at(cwd);
        if (!at.found && g->load_projects(ctx)) at = g->pelk_project_at(cwd);
        return at.id;
      },
      // Every session's project for the guests' inbox: the desktop app's list (8 s old at most)
      // and the direct threads' rows.
      .session_projects = [this, api](const Context& ctx) {
        httpapi::ListedSet listed;
        if (auto g = api->groups.get<httpapi::Sessions>()) {
          if (auto all = g->list_all(ctx, std::chrono::seconds(8))) listed = all->rows;
        }
        std::vector<const nlohmann::json*> desktop;
        if (listed) {
          for (const auto& l : *listed) desktop.push_back(&l.row);
        }
        return httpapi::session_projects(desktop, rows_ ? rows_->acp_rows() : nlohmann::json());
      },
      .guards = api,
      .private_link = [api](const net::Request& r) { return api->private_link(r); },
      .on_ended = [this](const std::string& kh) {
        if (relay_) relay_->ended(kh);
      },
      .on_unlink = [this](const std::string& kh) {
        if (relay_) relay_->unlink(kh);
      },
      .phones_changed = [api] { api->groups.get<httpapi::Hosts>()->phones_changed(); },
  }));
  // The relay origins are read once; the standard built-in ones never resolve, so a bridge not
  // pointed at a relay service contacts no one.
  relay_origin_ = relay::origin_in_use(confdir::getenv("TOLVO_RELAY_ORIGIN"));
  relay_fallback_ = confdir::getenv("TOLVO_RELAY_FALLBACK");
  if (relay_fallback_.empty()) relay_fallback_ = std::string(relay::kDefaultFallback);
  a.app_origin = relay_origin_;
}
void Service::set_prompt() {
  if (cfg_.host) {
    // No device is approved at a headless machine itself.
    prompt_ = [](const Context&, const pair::Ask&) -> Result<bool> { return false; };
    return;
  }
  if (cfg_.standalone) {
    setup_hooks_ = standalone_hooks(main_door_->address());
    // Approvals happen on the setup page; the prompt only opens it.
    httpapi::Server* api = api_.get();
    prompt_ = [api](const Context& ctx, const pair::Ask& ask) -> Result<bool> {
      if (!api->groups.get<httpapi::Setup>()) return fail(pair::ErrNoDialog);
      return api->groups.get<httpapi::Setup>()->page_prompt(ctx, ask);
    };
    return;
  }
  prompt_ = pair::desktop_prompt(
      {.display = confdir::getenv("DISPLAY"), .wayland_display = confdir::getenv("WAYLAND_DISPLAY")});
}
// Joining by invite over the relay, and the owners' decisions.
void Service::make_joins() {
  // An invite's pre-shared key comes from its link secret, as the phone derives it.
  keeper_->invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
    auto psk = TRY(e2e::invite_psk(secret, id));
    return std::string(psk.begin(), psk.end());
  });
  httpapi::Joins::Deps d;
  d.guards = api_.get();
  d.keeper = keeper_;
  d.phones = api_->groups.get<httpapi::Phones>();
  d.log = logger_;
  d.computer_id = computer_id_;
  d.current_computer_id = current_computer_id_;
  d.computer_name = [this] { return name_ ? name_() : std::string(); };
  d.prompt = prompt_;
  if (auto relay = relay_) d.on_invites = [relay] { relay->invites_changed(); };
  if (notifier_) {
    d.join_push = [n = notifier_](const httpapi::PushPhone& p, std::string_view text, std::string_view collapse) {
      return n->join(p, text, collapse);
    };
    d.notice_push = [n = notifier_](const httpapi::PushPhone& p, std::string_view title, std::string_view text,
                                    std::string_view collapse) { return n->notice(p, title, text, collapse); };
  }
  d.send_push = send_push_;
  d.e2e_public = e2e_public_;
  d.invite_origin = relay::join_origin(relay_origin_).value_or(relay_origin_);
  d.guest_replies = guest_replies_;
  d.host_mode = cfg_.host;
  if (auto starts = api_->groups.get<httpapi::Starts>()) d.acp_projects = [starts] { return starts->acp_project_rows(); };
  if (auto rows = rows_) d.acp_threads = [rows] { return rows->acp_rows(); };
  if (auto sessions = api_->groups.get<httpapi::Sessions>()) {
    // Reading the projects also refreshes the names and git flags the session rows show.
    d.pelk_projects = [sessions](const Context& ctx) -> Result<nlohmann::json> {
      auto loaded = TRY(sessions->load_projects(ctx));
      sessions->store(loaded.names, loaded.git);
      return nlohmann::json(loaded.rows);
    };
    d.pelk_sessions = [sessions](const Context& ctx) -> Result<nlohmann::json> {
      return nlohmann::json(TRY(sessions->recent_for(ctx, "", false, nullptr)));
    };
  }
  d.pelk_now = [m = machine_](const Context& ctx) { return m->pelk_now(ctx); };
  d.acp = acp_ != nullptr;
  api_->groups.set(std::make_shared<httpapi::Joins>(std::move(d)));
}

// The companion's loopback routes, over the relay's files, the recorder's queue and feedback.
void Service::make_companion() {
  httpapi::Companion::Deps d;
  d.guards = api_.get();
  d.keeper = keeper_;
  d.phones = api_->groups.get<httpapi::Phones>();
  d.daemon = daemon_;
  d.log = logger_;
  d.guest_replies = guest_replies_;
  d.host_mode = cfg_.host;
  d.home = confdir::getenv("HOME");
  d.computer_name = [this] { return name_ ? name_() : std::string(); };
  d.remote_on = [dir = dir_] { return relay::remote_on(dir); };
  d.set_remote = [dir = dir_](bool on) { return relay::set_remote(dir, on); };
  d.set_computer = [dir = dir_](const std::string& name) { return relay::save_name(dir, name); };
  if (auto relay = relay_) d.remote_state = [relay] { return relay->state(); };
  if (recorder_) {
    auto queue = recorder_->queue();
    d.diagnostics_on = [queue] { return queue->allowed(); };
    d.diagnostics_answered = [queue] { return queue->answered(); };
    d.set_diagnostics = [queue](bool on) { return queue->set_allowed(on); };
    d.queue_report = [queue](std::string_view raw) -> Status {
      auto report = TRY(diag::clean_companion(raw));
      return queue->add(std::move(report));
    };
  }
  d.send_feedback = send_feedback_;
  // The screen group is made later; these are asked only once the doors serve.
  httpapi::Server* api = api_.get();
  d.screen_status = [api](const Context& ctx) {
    auto g = api->groups.get<httpapi::Screens>();
    return g ? g->screen_status(ctx) : nlohmann::json{{"available", false}, {"on", false}};
  };
  d.screen_watched = [api] {
    auto g = api->groups.get<httpapi::Screens>();
    return g && g->screen_watched();
  };
  d.pelk_now = [m = machine_](const Context& ctx) { return m->pelk_now(ctx); };
  // A role change holds the owner-setup gate's lock and sees its views, and tells the owners
  // at once; the setup group is made next.
  api_->groups.need<httpapi::Setup>("companion");
  d.owner_setup = [api](const std::function<void(int viewers)>& fn) {
    api->groups.get<httpapi::Setup>()->owner_setup(fn);
  };
  d.notice_owners = [api] { api->groups.get<httpapi::Setup>()->notice_owners(); };
  api_->groups.set(std::make_shared<httpapi::Companion>(std::move(d)));
}

// The Mac's own door: tickets, launchers, the setup page and owner setup codes.
void Service::make_setup() {
  httpapi::Setup::Deps d;
  d.guards = api_.get();
  d.keeper = keeper_;
  d.phones = api_->groups.get<httpapi::Phones>();
  d.joins = api_->groups.get<httpapi::Joins>();
  d.log = logger_;
  d.setup_dir = dir_;
  d.home = user_home();
  d.setup_port = setup_hooks_.setup_port.empty() ? port_ : setup_hooks_.setup_port;
  d.open_setup = setup_hooks_.open_setup;
  d.standalone = setup_hooks_.standalone;
  d.host_mode = cfg_.host;
  d.version = std::string(kVersion);
  d.lan = lan_;
  d.e2e_public = e2e_public_;
  d.invite_origin = relay::join_origin(relay_origin_).value_or(relay_origin_);
  if (auto relay = relay_) d.on_invites = [relay] { relay->invites_changed(); };
  if (notifier_) {
    d.notice_push = [n = notifier_](const httpapi::PushPhone& p, std::string_view title, std::string_view text,
                                    std::string_view collapse) { return n->notice(p, title, text, collapse); };
  }
  d.send_push = send_push_;
  d.guard = run_guarded;
  d.base = service_;
  d.has_screen = !cfg_.host && !screen_helper().empty();
  d.screen_watching = [api = api_.get()] {
    auto g = api->groups.get<httpapi::Screens>();
    return g && g->screen_watched();
  };
  api_->groups.set(std::make_shared<httpapi::Setup>(std::move(d)));
  // Codes of an earlier run can no longer be drawn: end them before anyone sees them.
  if (auto st = api_->groups.get<httpapi::Setup>()->end_orphan_setup_codes(); !st) {
    log_.warn("phones", {{"result", "earlier setup codes not ended"}, {"err", st.error()}});
  }
}
}  // namespace tolvo::cli::detail
