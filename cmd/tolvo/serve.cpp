// `tolvo serve`: makes every store, manager and client of the bridge, fills the HTTP API
// object and its route groups' dependencies with them, serves it on the main door and the
// tunnel door, and shuts down within fixed time-outs on SIGINT or SIGTERM.
//
// The start-up is a list of steps in a fixed order: later steps read what earlier ones made.
// A step whose part of the bridge is not in this build leaves its field or group empty (its
// feature then answers as absent) and says so in one debug line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/identity.hpp"
#include "cmd/tolvo/qr.hpp"
#include "cmd/tolvo/serve_tasks.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "internal/accounts/keys.hpp"
#include "internal/accounts/ledger.hpp"
#include "internal/accounts/meters.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/bins.hpp"
#include "internal/acp/npm.hpp"
#include "internal/acp/process.hpp"
#include "internal/acp/runtime.hpp"
#include "lib/proc/proc.hpp"
#include "platform/memory/memory.hpp"
#include "internal/acp/spec.hpp"
#include "internal/bedrock/bedrock.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/bedrock_routes.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/machine.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/inbox/inbox.hpp"
#include "internal/queue/queue.hpp"
#include "internal/awake/awake.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/link.hpp"
#include "cmd/tolvo/faults.hpp"
#include "internal/diag/diag.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/pane/tmux.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/limits/limits.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/pair.hpp"
#include "internal/relay/account.hpp"
#include "internal/relay/computer.hpp"
#include "internal/relay/feedback.hpp"
#include "internal/relay/names.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/ws_socket.hpp"
#include "internal/paths/paths.hpp"
#include "internal/tunnel/tunnel.hpp"
#include "internal/reqlog/reqlog.hpp"
#include "internal/term/term.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/server.hpp"

namespace tolvo::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownWait = 3s;  // both doors together
constexpr auto kPathsWait = 3s;     // the reach paths, after the doors
constexpr auto kReadHeaderTimeout = 10s;
constexpr auto kKeyWatchPeriod = 2s;
constexpr auto kAccountWatchPeriod = 3s;
constexpr auto kOwnerWatchPeriod = 5s;
constexpr auto kSetupOpenDelay = 300ms;

// A thread row as the push builder reads it.
notify::Row push_row(const nlohmann::json& row) {
  notify::Row r;
  auto text = [&](const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.id = text(row, "id");
  r.name = text(row, "name");
  r.project = text(row, "projectId");
  r.branch = text(row, "branch");
  if (auto f = row.find("flags"); f != row.end() && f->is_number()) r.flags = static_cast<int>(f->get<double>());
  if (auto p = row.find("prompt"); p != row.end() && p->is_object()) {
    r.question = text(*p, "question");
    r.prompt_id = text(*p, "id");
    if (auto o = p->find("options"); o != p->end() && o->is_array()) {
      for (const auto& opt : *o) {
        if (!opt.is_object()) continue;
        auto n = opt.find("n");
        r.options.push_back({n != opt.end() && n->is_number_integer() ? n->get<int>() : 0, text(opt, "label"),
                             text(opt, "kind")});
      }
    }
  }
  return r;
}

class Service {
 public:
  explicit Service(const ServeConfig& cfg)
      : cfg_(cfg), logger_(cfg.logger ? cfg.logger : log::default_logger()), log_(*logger_) {}

  Status run();
  // True when the doors may have let request threads go that still run with the API object.
  bool left_running() const { return left_running_; }

 private:
  // Start-up, in order (each returns a failure only for what the bridge cannot run without).
  Status find_dir();
  Status check_tunnel_mode();
  Status check_edition();
  void extend_path();
  Status make_daemon();
  Status load_keeper();
  Status work_out_lan();
  Status listen_main();
  Status listen_tunnel();
  Status print_qr();
  void fill_api();
  Status local_key();
  void start_diagnostics();
  // Under the service's panic guard from here on.
  Status guarded();
  void open_request_log();
  void set_prompt();
  void make_relay_account();
  void open_stores();
  void open_agents();
  void make_threads();
  void make_starts();
  void make_sessions();
  void make_accounts();
  Status make_bedrock();
  std::shared_ptr<accounts::Meters> make_meters();
  Status make_relay();
  void load_computer();
  void make_host_tools();
  void set_relay_hooks();
  void make_joins();
  void make_companion();
  void make_setup();
  void make_paths();
  void make_screen();
  void make_sandboxes();
  void make_remotes();
  void make_servers();

  // The running life.
  Status live();
  void start_tasks();
  void start_sweep();
  Status keep_awake();
  void serve_doors();
  void open_setup_page();
  Status shut_down(bool by_signal);

  // Releases, each only when its step made it.
  void release_guarded();
  void release_rest();

  void not_built(std::string_view step) { log_.debug("serve", {{"step", step}, {"result", "not built"}}); }

  const ServeConfig& cfg_;
  std::shared_ptr<log::Logger> logger_;
  log::Logger& log_;

  std::shared_ptr<httpapi::Server> api_ = std::make_shared<httpapi::Server>();
  std::string edition_;
  std::shared_ptr<daemon::Caller> daemon_;
  std::shared_ptr<const daemon::Host> pelk_host_;  // unset on a host
  std::shared_ptr<httpapi::Machine> machine_;
  std::shared_ptr<pair::Keeper> keeper_;
  std::string lan_;
  std::optional<net::Listener> main_door_;
  std::optional<net::Listener> tunnel_door_;
  bool quiet_ = false;
  std::string dir_;
  std::string key_setting_;  // TOLVO_KEY as set, blank when unset
  // Made by their steps for the route groups that will read them (phones, joins, threads).
  bool guest_replies_ = false;
  pair::Prompter prompt_;
  std::shared_ptr<limits::Prefs> limits_;
  std::shared_ptr<acp::Runtime> acp_;
  std::shared_ptr<acp::Bins> bins_;
  std::shared_ptr<term::Manager> terms_;
  std::shared_ptr<httpapi::Rows> rows_;
  std::shared_ptr<accounts::Store> accounts_;
  std::shared_ptr<accounts::Ledger> usage_;
  std::shared_ptr<accounts::Meters> meters_;
  std::shared_ptr<queue::Store> queue_;
  std::shared_ptr<inbox::Store> inbox_;
  std::shared_ptr<diag::Recorder> recorder_;
  std::shared_ptr<reqlog::Log> requests_;
  std::string port_;  // the main door's actual port
  std::function<std::string()> name_;
  // The relay's origins, read once at start.
  std::string relay_origin_;
  std::string relay_fallback_;
  // For the companion, phone and push routes once their groups are built: push builder and
  // senders, this computer's id (as loaded, and read again), feedback, and the relay account.
  std::shared_ptr<notify::Notifier> notifier_;
  std::function<bool(const notify::Push&)> send_push_;
  std::function<bool(const std::string& token, const std::string& env, const std::map<std::string, int64_t>& state,
                     int64_t stale)>
      send_activity_;
  std::function<Status(const std::string& pairing, const std::string& sealed)> send_pairbox_;
  std::string computer_id_;
  std::string e2e_public_;  // the end-to-end key's 32 public bytes, empty without a key
  std::function<std::string()> current_computer_id_;
  std::function<Result<relay::FeedbackAnswer>(const Context&, std::string_view report)> send_feedback_;
  std::function<relay::AccountInfo()> relay_account_;
  std::function<Status(std::string_view account, std::string_view by)> adopt_relay_account_;
  std::shared_ptr<relay::Agent> relay_;
  std::shared_ptr<paths::Manager> paths_;
  std::unique_ptr<net::Server> main_server_;
  std::unique_ptr<net::Server> tunnel_server_;

  Context service_ = Context::background().child();
  std::unique_ptr<SignalWatch> signals_;
  Tasks tasks_;
  Event paths_done_;
  ServeEnd serve_end_;
  std::unique_ptr<awake::Keeper> awake_;
  // A request may still run on a thread the main door let go (it outlived the shutdown
  // deadline, or the door stopped by itself and closed its connections): nothing it reads may
  // be destroyed, so the process ends without unwinding.
  bool left_running_ = false;
};

Status Service::run() {
  // Log lines are written by a thread of the logger's own while the service runs.
  log_.queue_writes();
  auto early = [&]() -> Status {
    if (cfg_.tunnel) TRY_STATUS(check_tunnel_mode());
    TRY_STATUS(check_edition());
    if (cfg_.host) extend_path();
    TRY_STATUS(make_daemon());
    TRY_STATUS(load_keeper());
    TRY_STATUS(work_out_lan());
    TRY_STATUS(listen_main());
    if (!cfg_.host) {
      TRY_STATUS(listen_tunnel());
    }
    quiet_ = confdir::getenv("TOLVO_QUIET") == "1";
    if (!quiet_ && !cfg_.host) TRY_STATUS(print_qr());
    fill_api();
    TRY_STATUS(local_key());
    start_diagnostics();
    return {};
  }();
  if (!early) {
    release_rest();
    return early;
  }
  // The rest of the service runs under the panic guard: a failure escaping it is recorded
  // before it ends the process. The guard's span ends before the recorder is closed.
  Status result = diag::guard([&]() -> Status {
    Status s = guarded();
    release_guarded();
    return s;
  });
  release_rest();
  return result;
}

// ---- start-up steps ----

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

// The data folder and the key setting are read once, by the first step that needs them; the
// stores get them as values.
Status Service::find_dir() {
  if (!dir_.empty()) return {};
  dir_ = TRY(confdir::dir());
  key_setting_ = confdir::getenv("TOLVO_KEY");
  return {};
}

Status Service::check_tunnel_mode() {
  TRY_STATUS(find_dir());
  if (!TRY(pair::configured(dir_, key_setting_))) {
    return fail("tolvo tunnel needs a pairing key. Run tolvo first, then retry.");
  }
  std::ignore = TRY(tunnel::look());  // only whether it is there
  auto hp = split_host_port(cfg_.addr);
  if (!hp) return failf("addr must be host:port, got {}", str::quote(cfg_.addr));
  std::ignore = TRY(tunnel::origin_url(hp->second));
  return {};
}

Status Service::check_edition() {
  edition_ = TRY(daemon::parse_edition(confdir::getenv("TOLVO_EDITION")));
  return {};
}

// Agents installed in the user's own folders are found on a host.
void Service::extend_path() { not_built("agent-path"); }

Status Service::make_daemon() {
  std::function<bool()> installed;
  if (cfg_.host) {
    daemon_ = std::make_shared<daemon::Absent>();
  } else {
    auto host = std::make_shared<const daemon::Host>(TRY(daemon::new_host(edition_, user_home())));
    pelk_host_ = host;
    installed = [host] { return host->installed(); };
    daemon_ = std::make_shared<daemon::Client>(host, daemon::ClientOptions{.logger = logger_});
  }
  httpapi::Server* api = api_.get();
  machine_ = std::make_shared<httpapi::Machine>(httpapi::Machine::Deps{
      .daemon = daemon_,
      .host_mode = cfg_.host,
      .pelk_installed = std::move(installed),
      .clock = [api] { return api->clock ? api->clock() : std::chrono::system_clock::now(); },
      .version = std::string(kVersion),
      .computer_name = [this] { return name_ ? name_() : std::string(); },
      .remote_state = [this] { return relay_ ? relay_->state() : std::string(); },
  });
  return {};
}

Status Service::load_keeper() {
  TRY_STATUS(find_dir());
  keeper_ = TRY(pair::Keeper::load(dir_, key_setting_));
  // A host holds back phones no one here let in; start-up goes on when the mark cannot be written.
  if (cfg_.host) {
    if (Status st = keeper_->set_host(); !st) {
      log_.warn("phones", {{"result", "host mark not saved"}, {"err", st.error()}});
    }
  }
  return {};
}

Status Service::work_out_lan() {
  if (cfg_.host) return {};
  lan_ = TRY(serve_lan_origin(cfg_.addr, cfg_.lan_ip, log_));
  return {};
}

Status Service::listen_main() {
  main_door_.emplace(TRY(net::Listener::listen(cfg_.addr)));
  port_ = std::to_string(main_door_->port());
  return {};
}

Status Service::listen_tunnel() {
  auto l = net::Listener::listen(stream_only_addr(main_door_->address()));
  if (!l) {
    if (cfg_.tunnel) return fail(Error::wrap("the tunnel port", l.error()));
    log_.warn("tunnel", {{"result", "no tunnel port"}, {"err", l.error()}});
    return {};
  }
  tunnel_door_.emplace(std::move(*l));
  return {};
}

// The LAN address as a code a phone on the same network can scan. A computer without a LAN
// address has nothing to show.
Status Service::print_qr() {
  if (lan_.empty()) return {};
  return print_open_qr(lan_, "LAN", std::cout);
}

void Service::fill_api() {
  auto& a = *api_;
  a.keeper = keeper_;
  a.process_log = logger_;
  a.public_origin = cfg_.public_origin;
  a.groups.health = std::make_shared<httpapi::Health>(
      httpapi::Health::Deps{.daemon = daemon_, .edition = edition_, .version = std::string(kVersion)});
  a.groups.paths = std::make_shared<httpapi::Paths>(
      httpapi::Paths::Deps{.lan = lan_, .tunnel = {}, .manager = {}, .setup_guard = {}});
  terms_ = make_terms();
  guest_replies_ = confdir::getenv("TOLVO_GUEST_REPLY") == "1";
  // The phone routes are made with the relay link, later; the guests' hooks find both when
  // called, which is only once the doors serve.
  httpapi::Server* api = api_.get();
  a.groups.guests = std::make_shared<httpapi::Guests>(httpapi::Guests::Deps{
      .keeper = keeper_,
      .daemon = daemon_,
      .replies = guest_replies_,
      .log = logger_,
      .acp_session = [api](const std::string& id) { return api->acp_session(id); },
      // A direct thread's folder matched against the desktop app's projects, as last listed.
      .pelk_project_at = [api](const Context& ctx, const std::string& cwd) -> std::string {
        auto g = api->groups.sessions;
        if (!g) return "";
        auto at = g->pelk_project_at(cwd);
        if (!at.found && g->load_projects(ctx)) at = g->pelk_project_at(cwd);
        return at.id;
      },
      // Every session's project for the guests' inbox: the desktop app's list (8 s old at most)
      // and the direct threads' rows.
      .session_projects = [this, api](const Context& ctx) {
        std::map<std::string, std::string> out;
        if (auto g = api->groups.sessions) {
          if (auto all = g->list_all(ctx, std::chrono::seconds(8))) {
            for (const auto& l : *all->rows) out[httpapi::str(l.row, "id")] = httpapi::str(l.row, "projectId");
          }
        }
        if (rows_) {
          nlohmann::json acp = rows_->acp_rows();
          if (acp.is_array()) {
            for (const auto& row : acp) out[httpapi::str(row, "id")] = httpapi::str(row, "projectId");
          }
        }
        return out;
      },
      .who = [api](const net::Request& r) { return api->who(r); },
      .private_link = [api](const net::Request& r) { return api->groups.phones && api->groups.phones->private_link(r); },
      .setup_guard = [api](net::ResponseWriter& w, const net::Request& r) { return api->setup_guard(w, r); },
      .on_ended = [this](const std::string& kh) {
        if (relay_) relay_->ended(kh);
      },
      .on_unlink = [this](const std::string& kh) {
        if (relay_) relay_->unlink(kh);
      },
  });
  // The relay origins are read once; the defaults never resolve, so a bridge not pointed at
  // a relay service contacts no one.
  relay_origin_ = confdir::getenv("TOLVO_RELAY_ORIGIN");
  if (relay_origin_.empty()) relay_origin_ = std::string(relay::kDefaultOrigin);
  relay_fallback_ = confdir::getenv("TOLVO_RELAY_FALLBACK");
  if (relay_fallback_.empty()) relay_fallback_ = std::string(relay::kDefaultFallback);
  a.app_origin = relay_origin_;
}

Status Service::local_key() {
  api_->local_key = TRY_WRAP(confdir::local_key(dir_), "the local key");
  // No launcher of an earlier run outlives a start; its tickets ended with that process.
  httpapi::sweep_launchers((std::filesystem::path(dir_) / "launch").string(), std::chrono::system_clock::now(), true);
  return {};
}

void Service::start_diagnostics() {
  auto r = diag::start(dir_, kVersion);
  if (!r) {
    log_.warn("diagnostics", {{"result", "off"}, {"err", r.error()}});
    return;
  }
  recorder_ = *r;
  // The companion group's consent and report hooks are made from the recorder's queue when
  // that group is built.
  // A fault in one request ends only that call; it is still recorded.
  api_->on_panic = [](std::exception_ptr e, const std::string&, const std::string&) { diag::record_panic(e); };
}

Status Service::guarded() {
  if (const char* how = std::getenv("TOLVO_TEST_CRASH")) diag::test_crash_hook(how);
  open_request_log();
  set_prompt();
  if (!cfg_.host) make_relay_account();
  open_stores();
  open_agents();
  make_accounts();
  TRY_STATUS(make_bedrock());
  make_starts();
  make_sessions();
  TRY_STATUS(make_relay());
  load_computer();
  if (!cfg_.host) make_host_tools();
  set_relay_hooks();
  make_joins();
  make_companion();
  make_setup();
  if (!cfg_.host) make_paths();
  if (!cfg_.host) make_screen();
  make_sandboxes();
  if (!cfg_.host) make_remotes();
  make_servers();
  return live();
}

void Service::open_request_log() {
  // Requests never wait on the disk for their log line.
  requests_ = reqlog::Log::open(dir_, log::Writes::Queued);
  api_->requests = requests_;
}

void Service::set_prompt() {
  if (cfg_.host) {
    // No device is approved at a headless machine itself.
    prompt_ = [](const Context&, const pair::Ask&) -> Result<bool> { return false; };
    return;
  }
  if (cfg_.standalone) {
    standalone_hooks(*api_, main_door_->address());
    // Approvals happen on the setup page; the prompt only opens it.
    httpapi::Server* api = api_.get();
    prompt_ = [api](const Context& ctx, const pair::Ask& ask) -> Result<bool> {
      if (!api->groups.setup) return fail(pair::ErrNoDialog);
      return api->groups.setup->page_prompt(ctx, ask);
    };
    return;
  }
  prompt_ = pair::desktop_prompt(
      {.display = confdir::getenv("DISPLAY"), .wayland_display = confdir::getenv("WAYLAND_DISPLAY")});
}

void Service::make_relay_account() {
  auto r = relay::ensure_account(dir_);
  if (!r) {
    log_.warn("relay", {{"result", "no account"}, {"err", r.error()}});
  } else if (r->made) {
    log_.info("relay", {{"result", "account made"}});
  }
}

void Service::open_stores() {
  limits_ = limits::open(dir_);
  queue_ = queue::Store::open(dir_);
  inbox_ = inbox::Store::open(dir_);
  not_built("stores");  // review, file pins
}

void Service::open_agents() {
  // Direct threads: restored from their logs; a failed agent becomes a diagnostics report.
  acp::client_version = std::string(kVersion);
  acp_ = acp::Runtime::open(dir_, proc::current_env());
  if (recorder_) {
    acp_->on_crash([rec = recorder_](const std::string& agent, const Error& err, const std::string& tail) {
      std::optional<diag::AgentEnd> end = diag::AgentEnd::other();
      if (const auto* e = err.detail<proc::Exit>()) end = diag::AgentEnd::from_exit(e->code, e->signal);
      rec->agent(agent, end, tail);
    });
  }
  api_->acp_lookup = [rt = acp_](const std::string& id) { return rt->session(id); };
  // Adapters: installs and updates run in the background and never hold up the start; their
  // checks begin once the start code gives its quiet hook (make_starts).
  bins_ = std::make_shared<acp::Bins>(std::filesystem::path(dir_) / "agents");
  bins_->log = logger_;
  bins_->npx_cache = [] { return acp::npm_cache_dir(confdir::getenv); };
  bins_->search_path = confdir::getenv("PATH");
  bins_->environ = proc::current_env();
  // Idle agents sleep on machines with up to 4.5 GiB, where their memory matters most.
  if (uint64_t total = acp::memory_total(); total >= 1 && total <= 4'831'838'208ULL) {
    acp_->sleep_idle(std::chrono::minutes(5));
    log_.info("acp", {{"result", "idle agents sleep"}, {"memory_mb", std::to_string(total >> 20)}});
  }
  // Sign-ins a stopped bridge left half done are dropped before anything reads the accounts.
  // The same home as the probes (HOME), as the accounts commands open it.
  accounts_ = accounts::Store::open(dir_, {.user_home = user_home()});
  accounts_->drop_pending();
  make_threads();
  usage_ = accounts::open_ledger(dir_);
  meters_ = make_meters();
}

// A message typed into a desktop-app session through the sessions group.
Status pelk_send(httpapi::Server* api, const Context& ctx, const std::string& id, const std::string& text,
                 bool enter) {
  if (!api->groups.sessions) return std::unexpected(Error("sessions: no desktop app link"));
  return api->groups.sessions->send_message(ctx, id, text, enter);
}

// The direct-thread and queue routes, and the live hub with its streams. The groups reach
// each other (and the start code of make_starts) through the API object, which holds them all
// before the doors serve.
void Service::make_threads() {
  httpapi::Server* api = api_.get();
  rows_ = std::make_shared<httpapi::Rows>(httpapi::Rows::Deps{
      .acp = acp_,
      .accounts = accounts_,
      .has_term = [api](const std::string& id) { return api->groups.starts && api->groups.starts->acp_has_term(id); },
      .guest_row = [api](const net::Request& r, nlohmann::json row) {
        auto who = httpapi::caller(r);
        if (!api->groups.guests || !who || who->role != "guest") return row;
        return api->groups.guests->guest_row_for(r.ctx, who->guest ? &*who->guest : nullptr, row);
      },
  });
  httpapi::Threads::Deps d{.rows = rows_, .acp = acp_, .queue = queue_, .accounts = accounts_, .log = logger_};
  // Keys typed into thread terminals go through the terminals' own tmux clients.
  d.tmux = [m = terms_](const Context& ctx, const std::vector<std::string>& argv) {
    return m->run(ctx, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  };
  d.term_end = [api](const std::string& id) { api->groups.starts->acp_term_end(id); };
  d.begin = [api](const Context& ctx, const acp::Spec& spec, const std::string& folder,
                  const std::optional<accounts::Account>& acct, acp::Launch l, const std::string& first) -> httpapi::Begun {
    auto [s, refusal] = api->groups.starts->acp_begin(ctx, spec.name, spec, folder, acct, std::move(l), first);
    if (refusal) return std::unexpected(*refusal);
    return s;
  };
  d.goes_on = [api](const acp::SessionPtr& old, acp::Launch& l) { return api->groups.starts->acp_goes_on(old, l); };
  d.kick = [api] { api->groups.streams->refresh_stream(); };
  d.restamp = [api](const std::string& id) { api->groups.streams->restamp(id); };
  d.rouse = [api] { api->groups.streams->rouse(); };
  // The spend rule is the accounts' (make_accounts runs before the doors serve).
  d.spend_allowed = [api](net::ResponseWriter& w, const net::Request& r, const acp::SessionPtr& s,
                          std::string_view words) { return api->groups.accounts->acp_spend_allowed(w, r, s, words); };
  api_->groups.threads = std::make_shared<httpapi::Threads>(std::move(d));

  httpapi::Streams::Deps sd;
  sd.hub.base = service_;
  sd.hub.acp = acp_;
  sd.hub.acp_rows = [rows = rows_] {
    httpapi::RowSet set;
    nlohmann::json all = rows->acp_rows();
    if (all.is_array()) {
      for (auto& r : all) set.push_back(std::move(r));
    }
    return set;
  };
  sd.hub.inbox = inbox_;
  sd.hub.queue = queue_;
  sd.hub.mark_queue = [api](httpapi::RowSet& set) { api->groups.threads->mark_queue(set); };
  sd.hub.queue_row = [](nlohmann::json& row, const queue::Entry& e) { httpapi::queue_row(row, e); };
  sd.hub.prompt = [rt = acp_](const Context& ctx, const std::string& id, const std::string& text) -> Status {
    auto s = rt->session(id.substr(4));
    if (!s) return std::unexpected(acp::ErrStopped);
    return s->prompt_from(ctx, text, "");
  };
  sd.hub.follow_queue = [api, rt = acp_](const std::string& id) {
    if (auto s = rt->session(id.substr(4))) api->groups.threads->acp_follow_queue(s);
  };
  sd.hub.guest_item = [api](const Context& ctx, const std::string& id, const std::string& guest) {
    return static_cast<int>(api->groups.guests->guest_item(ctx, id, guest));
  };
  sd.hub.pushes = [keeper = keeper_] { return keeper->pushes(); };
  sd.hub.fresh_pushes = [keeper = keeper_] {
    keeper->reload();
    return keeper->pushes();
  };
  // Pushes go through the push builder and the relay, which later steps make.
  sd.hub.push_events = [](const nlohmann::json& was, const nlohmann::json& now) {
    std::vector<httpapi::PushEvent> out;
    std::optional<notify::Row> prev;
    if (was.is_object()) prev = push_row(was);
    for (auto& e : notify::events(prev, push_row(now))) out.push_back({e.kind, now});
    return out;
  };
  sd.hub.send_push = [this](const httpapi::PushEvent& e, const std::vector<httpapi::PushTarget>& to) {
    if (!notifier_ || !send_push_) return 0;
    std::vector<notify::Phone> phones;
    for (const auto& t : to) phones.push_back({t.reg.token, t.reg.env, t.key, t.reg.decides, t.reg.action});
    int sent = 0;
    for (const auto& p : notifier_->pushes(notify::Event{e.kind, push_row(e.row)}, phones)) sent += send_push_(p) ? 1 : 0;
    return sent;
  };
  sd.hub.send_activity = [this](const std::string& token, const std::string& env, const nlohmann::json& counts,
                                int64_t stale) {
    if (!send_activity_) return false;
    std::map<std::string, int64_t> state;
    for (auto& [k, v] : counts.items())
      if (v.is_number_integer()) state[k] = v.get<int64_t>();
    return send_activity_(token, env, state, stale);
  };
  sd.hub.resume = [api](const Context& ctx, httpapi::RowSet& set, httpapi::Hub::Clock::time_point t) {
    return api->groups.accounts && api->groups.accounts->limits_resume(ctx, set, t);
  };
  // The desktop app's sessions, through the sessions group made after this one.
  sd.hub.send_message = [api](const Context& ctx, const std::string& id, const std::string& text) {
    return pelk_send(api, ctx, id, text, true);
  };
  sd.hub.running = [api](const Context& ctx) -> Result<httpapi::RowSet> {
    if (!api->groups.sessions) return httpapi::RowSet{};
    return api->groups.sessions->running(ctx, "");
  };
  sd.hub.read_idle = [api](const Context& ctx, httpapi::RowSet& set, httpapi::Hub::Clock::time_point t) {
    if (api->groups.sessions) api->groups.sessions->read_idle(ctx, set, t);
  };
  sd.hub.recent_for = [api](const Context& ctx, bool bypass) -> Result<httpapi::RowSet> {
    if (!api->groups.sessions) return httpapi::RowSet{};
    return api->groups.sessions->recent_for(ctx, "", bypass, nullptr);
  };
  sd.pane_target = [api](net::ResponseWriter& w, const net::Request& r,
                         const std::string& id) -> std::optional<std::string> {
    std::string target;
    if (!api->groups.sessions || !api->groups.sessions->pane_target(w, r, id, target)) return std::nullopt;
    return target;
  };
  sd.press_escape = [](const Context& ctx, const std::string& target) { return pane::send(ctx, {}, target, "escape"); };
  sd.hub.log = logger_;
  sd.hub.pelk_state = [m = machine_](const Context& ctx) { return m->pelk_state(ctx); };
  sd.hub.machine_object = [m = machine_](const std::string& word) { return m->machine_object(word); };
  sd.guests = api_->groups.guests;
  sd.revoked = [api](const net::Request& r, const pair::Identity& was) { return api->revoked(r, was); };
  api_->groups.streams = std::make_shared<httpapi::Streams>(std::move(sd));
}

// Direct threads' starts, folders, models and terminals.
void Service::make_starts() {
  httpapi::Starts::Deps d;
  d.acp = acp_;
  d.projects = std::shared_ptr<acp::Projects>(acp::open_projects(acp_->dir()));
  d.accounts = accounts_;
  d.bins = bins_;
  d.terms = terms_;
  d.checks = account_checks();
  d.places.home = user_home();
  // The data folder as the folder rules compare it: links resolved, in the disk's spelling.
  std::error_code ec;
  auto real = std::filesystem::canonical(dir_, ec);
  d.places.bridge = folders::disk_path(ec ? dir_ : real.string());
  d.term_mark = confdir::mark(acp_->dir());
  d.term_marks = confdir::marks(acp_->dir());
  d.environ = proc::current_env();
  d.bridge_secrets = acp::bridge_secrets();
  d.host_mode = cfg_.host;
  d.log = logger_;
  httpapi::Server* api = api_.get();
  d.local_call = [api](net::ResponseWriter& w, const net::Request& r) { return api->local_guard(w, r); };
  d.rows = rows_;
  d.refresh_stream = [api] {
    if (auto t = api->groups.streams) t->refresh_stream();
  };
  d.enqueue = [api](net::ResponseWriter& w, net::Request& r, const std::string& id, const std::string& text) {
    api->groups.threads->enqueue(w, r, id, text);
  };
  d.follow_queue = [api](const acp::SessionPtr& s) { api->groups.threads->acp_follow_queue(s); };
  if (auto g = api_->groups.accounts) {
    d.account_env = [g, br = api_->groups.bedrock](const accounts::Account& a) {
      auto got = g->account_env(a);
      // A thread on Bedrock gets Claude Code's aliases pointed at models its region runs.
      if (br && !got.second && a.kind == "bedrock") {
        got.first = br->bedrock_aliases(Context::background(), a, std::move(got.first));
      }
      return got;
    };
    d.spend_allowed = [g](net::ResponseWriter& w, const net::Request& r, const acp::SessionPtr& s,
                          std::string_view words) { return g->acp_spend_allowed(w, r, s, words); };
  }
  if (auto br = api_->groups.bedrock) {
    d.bedrock_models_get = [br](net::ResponseWriter& w, net::Request& r, const accounts::Account& a, bool fresh) {
      br->bedrock_models_get(w, r, a, fresh);
    };
    d.bedrock_models = [br](const Context& ctx, const accounts::Account& a, bool fresh) {
      return br->bedrock_models(ctx, a, fresh);
    };
  }
  if (auto g = api_->groups.guests) {
    d.start_guard = [g](net::ResponseWriter& w, const net::Request& r) {
      return g->guard(w, r, [g](const pair::Identity& c) { return g->may_start(c); });
    };
    d.terminal_allowed = [g](const pair::Identity& c) { return !g->may_open_terminal(c, "thread"); };
  }
  d.pelk_create = [api](net::ResponseWriter& w, net::Request& r, const nlohmann::json& body) {
    api->groups.sessions->create_pelk(w, r, body);
  };
  auto starts = std::make_shared<httpapi::Starts>(std::move(d));
  // Adapter installs wait while an agent starts. The hook is set before the first check runs.
  bins_->quiet = [s = starts.get()] { return s->acp_quiet(); };
  std::vector<std::vector<std::string>> commands;
  for (const auto& spec : acp::known()) commands.push_back(spec.command);
  bins_->warm(commands);
  api_->groups.starts = std::move(starts);
}

// The desktop app's sessions through its daemon: lists, reads, creates and the actions on them.
void Service::make_sessions() {
  httpapi::Server* api = api_.get();
  httpapi::Sessions::Deps d;
  d.daemon = daemon_;
  d.host_mode = cfg_.host;
  d.acp = acp_;
  d.rows = rows_;
  d.guests = api_->groups.guests;
  d.keeper = keeper_;
  d.queue = queue_ != nullptr;
  d.enqueue = [api](net::ResponseWriter& w, const net::Request& r, const std::string& id, const std::string& text) {
    api->groups.threads->enqueue(w, r, id, text);
  };
  d.queue_changed = [api](const std::string& id) { api->groups.threads->queue_changed(id); };
  d.refresh_stream = [api] {
    if (auto t = api->groups.streams) t->refresh_stream();
  };
  d.moxel.moxel_dir = confdir::getenv("MOXEL_DIR");
  d.moxel.home = user_home();
  d.moxel.path = confdir::getenv("PATH");
  d.moxel.tmpdir = confdir::getenv("TMPDIR");
  d.acp_project_rows = [api] { return api->groups.starts->acp_project_rows(); };
  d.acp_agents = [api] {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : api->groups.starts->acp_agents()) {
      out.push_back(nlohmann::json::parse(httpapi::Starts::agent_json(a).dump()));
    }
    return out;
  };
  d.pelk_now = [m = machine_](const Context& ctx) { return m->pelk_now(ctx); };
  // Usage limits read from running sessions' panes go into the accounts' limits book.
  d.note_limit = [api](const std::string& id, const std::string& text, nlohmann::json& row) {
    if (api->groups.accounts) api->groups.accounts->note_limit(id, text, row);
  };
  // Only the real client stores files; the absent daemon of a host offers no upload.
  if (auto* up = dynamic_cast<daemon::Uploader*>(daemon_.get())) {
    d.upload = [up, keep = daemon_](const Context& ctx, const std::string& name, const std::string& mime,
                                    const std::string& data) { return up->upload(ctx, name, mime, data); };
  }
  d.base = service_;
  d.clock = [api] { return api->now(); };
  d.log = logger_;
  api_->groups.sessions = std::make_shared<httpapi::Sessions>(std::move(d));
}

void Service::make_accounts() {
  httpapi::Accounts::Deps d;
  d.store = accounts_;
  d.acp = acp_;
  d.checks = account_checks();
  d.look = [](const std::string& program) -> Result<std::string> {
    auto p = proc::look_path(program);
    if (!p) return fail(Error::format("accounts: {} not found on PATH", program));
    return p->string();
  };
  httpapi::Server* api = api_.get();
  d.local_key = [api] { return api->local_key; };
  d.via_channel = [api](const net::Request& r) { return api->via_channel(r); };
  d.clock = [api] { return api->now(); };
  d.log = logger_;
  // Copies, tokens, switches and the limits book; the groups they reach are made before the
  // doors serve.
  d.computer_name = [this] { return name_ ? name_() : std::string(); };
  d.host_mode = cfg_.host;
  d.environ = proc::current_env();
  d.runtime.bridge_secrets = acp::bridge_secrets();
  d.base = service_;
  d.moves.launch = [api](const Context& ctx, const std::string& agent, const acp::Spec& spec, const std::string& dir,
                         const std::optional<accounts::Account>& acct, acp::Launch l) {
    return api->groups.starts->acp_launch(ctx, agent, spec, dir, acct, std::move(l));
  };
  d.moves.spec = [api](std::string_view agent) { return api->groups.starts->acp_spec(agent); };
  d.moves.goes_on = [api](const acp::SessionPtr& old, acp::Launch& l) { return api->groups.starts->acp_goes_on(old, l); };
  d.moves.claim = [api](const std::string& id) { return api->groups.threads->claim_switch(id); };
  d.moves.release = [api](const std::string& id) { api->groups.threads->release_switch(id); };
  d.moves.rows = rows_;
  d.moves.queue = queue_;
  d.moves.queue_changed = [api](const std::string& id) { api->groups.threads->queue_changed(id); };
  d.moves.follow_queue = [api](const acp::SessionPtr& s) { api->groups.threads->acp_follow_queue(s); };
  d.moves.term_end = [api](const std::string& id) { api->groups.starts->acp_term_end(id); };
  d.moves.refresh_stream = [api] {
    if (auto t = api->groups.streams) t->refresh_stream();
  };
  d.limits = limits_;
  d.kick = d.moves.refresh_stream;
  // The automatic resume types "continue" into desktop-app sessions (the sessions group is
  // made after this one).
  d.send_message = [api](const Context& ctx, const std::string& id, const std::string& text, bool enter) {
    return pelk_send(api, ctx, id, text, enter);
  };
  d.usage = usage_;
  d.meters = meters_;
  api_->groups.accounts = std::make_shared<httpapi::Accounts>(std::move(d));
}

// The Bedrock routes; the origins stand for every region's endpoints when set.
Status Service::make_bedrock() {
  auto endpoint = TRY(bedrock::origin_setting("TOLVO_BEDROCK_ENDPOINT", confdir::getenv("TOLVO_BEDROCK_ENDPOINT")));
  auto monitoring =
      TRY(bedrock::origin_setting("TOLVO_CLOUDWATCH_ENDPOINT", confdir::getenv("TOLVO_CLOUDWATCH_ENDPOINT")));
  httpapi::BedrockRoutes::Deps d;
  d.accounts = api_->groups.accounts;
  d.store = accounts_;
  d.client = bedrock::client_for(endpoint, monitoring);
  d.environ = proc::current_env();
  d.bridge_secrets = acp::bridge_secrets();
  httpapi::Server* api = api_.get();
  d.clock = [api] { return api->now(); };
  d.log = logger_;
  d.book = [api] { return api->groups.starts; };
  auto br = std::make_shared<httpapi::BedrockRoutes>(std::move(d));
  api_->groups.bedrock = br;
  // Bedrock accounts' plan meter is what CloudWatch counted; set before any read runs.
  if (meters_) {
    // Weak: the routes reach the meters through the accounts group.
    meters_->monitoring = [weak = std::weak_ptr(br)](const Context& ctx, const accounts::Signin& s) {
      if (auto b = weak.lock()) return b->usage_reading(ctx, s);
      return accounts::Reading{.note = "CloudWatch's Bedrock usage could not be read."};
    };
  }
  return {};
}

// The plan meters with their defaults; the providers' origins are settings, so tests and
// proxies can stand in for them.
std::shared_ptr<accounts::Meters> Service::make_meters() {
  auto m = std::make_shared<accounts::Meters>();
  m->client_version = std::string(kVersion);
  m->user_home = user_home();
  m->environ = proc::current_env();
  m->runtime.bridge_secrets = acp::bridge_secrets();
  auto origin = [this](const char* name, std::string& into) {
    auto o = accounts::api_origin(name, confdir::getenv(name));
    if (o) {
      into = *o;
    } else {
      log_.warn("usage", {{"result", "origin not taken"}, {"err", o.error()}});
    }
  };
  origin("TOLVO_CLAUDE_API", m->claude_base);
  origin("TOLVO_CURSOR_API", m->cursor_base);
  origin("TOLVO_GEMINI_API", m->gemini_base);
  return m;
}

Status Service::make_relay() {
  name_ = cfg_.host
              ? std::function<std::string()>([dir = dir_] { return host_name(dir, system_host_name, relay_naming()); })
              : std::function<std::string()>([dir = dir_] { return computer_name(dir, relay_naming()); });
  std::optional<e2e::PrivateKey> mac_key;
  if (auto k = e2e::load_or_create(dir_, log_); k) {
    mac_key = *k;
    auto pub = k->public_key().bytes;
    e2e_public_.assign(reinterpret_cast<const char*>(pub.data()), pub.size());
  } else {
    log_.warn("e2e", {{"result", "no key"}, {"err", k.error()}});
  }
  std::string secret = TRY(random_hex(32));
#if TOLVO_TEST_HOOKS
  // Tests stand in for the relay's loopback replays, which carry this secret.
  std::string test_secret = confdir::getenv("TOLVO_TEST_CHANNEL_SECRET");
  if (test_secret.size() == 64 && test_secret.find_first_not_of("0123456789abcdef") == std::string::npos) {
    secret = test_secret;
  }
#endif
  api_->channel_secret = secret;

  relay::Config c;
  c.origin = relay_origin_;
  c.fallback = relay_fallback_;
  c.dir = dir_;
  c.loopback = "http://127.0.0.1:" + port_;
  c.port = main_door_->port();
  c.name = name_;
  c.make_account = !cfg_.host;
  auto keeper = keeper_;
  c.phones = [keeper] {
    std::vector<relay::Phone> out;
    for (const auto& d : keeper->relay_phones()) out.push_back({d.key_hash, d.role, d.trusted});
    return out;
  };
  c.log = logger_;
  c.mac_key = mac_key;
  if (mac_key) {
    c.phone_key = [keeper](const std::string& key_hash) -> std::optional<e2e::PublicKey> {
      auto text = keeper->e2e_for(key_hash);
      if (!text) return std::nullopt;
      auto k = e2e::parse_public_b64(*text);
      if (!k) return std::nullopt;
      return *k;
    };
  }
  c.version = std::string(kVersion);
  c.channel_secret = secret;
  c.on_push_gone = [keeper, logger = logger_, api = api_.get()](const std::string& token) {
    if (keeper->drop_push_token(token)) logger->info("push", {{"result", "token gone"}});
    if (api->groups.streams) api->groups.streams->rouse();
  };
  c.invites = [keeper] { return keeper->invite_hashes(); };
  c.grants = discovery_grants(keeper, cfg_.host);
  c.environ = proc::current_env();
  c.join.join_psk = [keeper](const std::string& hash) { return keeper->join_psk(hash); };
  c.join.join_failed = [api = api_.get()](const std::string& hash) {
    if (api->groups.joins) api->groups.joins->fail_join(hash);
  };
  c.join.join_shook = [api = api_.get()](const std::string& hash, const std::string& key) {
    return api->groups.joins && api->groups.joins->join_handshake(hash, key);
  };
  if (recorder_) c.reports = recorder_->queue();
  c.dial = relay::websocket_dialer();
  relay_ = std::make_shared<relay::Agent>(std::move(c));
  // Weak: the agent holds the queue, so a strong hold back would keep both alive for ever.
  if (recorder_) {
    recorder_->queue()->on_add([w = std::weak_ptr<relay::Agent>(relay_)] {
      if (auto relay = w.lock()) relay->reports_added();
    });
  }
  return {};
}

// Without an identity the bridge makes no pushes and sends no feedback.
void Service::load_computer() {
  send_pairbox_ = [relay = relay_](const std::string& pairing, const std::string& sealed) {
    return relay->send_pairbox(pairing, sealed);
  };
  auto computer = relay::load_computer(dir_, log_);
  if (!computer) return;
  computer_id_ = computer->id;
  current_computer_id_ = [dir = dir_, id = computer->id, logger = logger_] {
    auto now = relay::load_computer(dir, *logger);
    return now ? now->id : id;
  };
  notifier_ = std::make_shared<notify::Notifier>();
  notifier_->computer_id = computer->id;
  notifier_->id = current_computer_id_;
  // ioreg gets only what it needs of this process's environment.
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG"}) env.push_back(std::string(name) + "=" + confdir::getenv(name));
  notifier_->present = [env] { return notify::present(env); };
  send_push_ = [relay = relay_](const notify::Push& p) { return relay->send_push(p); };
  send_activity_ = [relay = relay_](const std::string& token, const std::string& env,
                                    const std::map<std::string, int64_t>& state,
                                    int64_t stale) { return relay->send_activity(token, env, state, stale); };
  if (cfg_.host) return;
  std::vector<std::string> origins;
  if (!str::trim(relay_origin_).empty()) origins = {relay_origin_, relay_fallback_};
  send_feedback_ = [origins, c = *computer](const Context& ctx, std::string_view report) {
    return relay::post_feedback_via(ctx, {}, origins, c, report);
  };
}

void Service::make_host_tools() {
  relay_account_ = [dir = dir_] { return relay::load_account_info(dir); };
  adopt_relay_account_ = [dir = dir_](std::string_view account, std::string_view by) {
    return relay::adopt_account(dir, account, by);
  };
  not_built("host-tools");  // installer, SSH terminals
}

// The phone routes, with the relay link's hooks where there is one.
void Service::set_relay_hooks() {
  httpapi::Phones::Deps d;
  d.server = api_.get();
  d.keeper = keeper_;
  d.log = logger_;
  d.e2e_public = e2e_public_;
  d.guest_replies = guest_replies_;
  d.host_mode = cfg_.host;
  d.computer_id = computer_id_;
  d.current_computer_id = current_computer_id_;
  d.computer_name = [this] { return name_ ? name_() : std::string(); };
  d.relay_origin = relay_origin_;
  d.relay_account = relay_account_;
  if (adopt_relay_account_) {
    d.adopt_relay_account = [adopt = adopt_relay_account_](const std::string& account, const std::string& by) {
      return adopt(account, by);
    };
  }
  d.send_pairbox = send_pairbox_;
  if (notifier_) {
    d.test_push = [n = notifier_](const httpapi::PushPhone& p, const std::string& name) { return n->test(p, name); };
  }
  d.send_push = send_push_;
  d.rouse = [api = api_.get()] {
    if (api->groups.streams) api->groups.streams->rouse();
  };
  if (auto relay = relay_) {
    d.on_link = [relay](const std::string& kh, const std::string& role) { relay->link(kh, role); };
    d.on_unlink = [relay](const std::string& kh) { relay->unlink(kh); };
    d.remote_state = [relay] { return relay->state(); };
    d.remote_on = [dir = dir_] { return relay::remote_on(dir); };
    if (!e2e_public_.empty()) {
      d.direct = [relay](const Context& ctx, std::unique_ptr<net::WebSocket> ws, const std::string& kh,
                         std::function<void()> replied, std::function<void()> proved) {
        return static_cast<int>(relay->serve_direct(ctx, relay::from_websocket(std::move(ws)), kh,
                                                    relay::DirectHooks{std::move(replied), std::move(proved)}));
      };
    }
  }
  api_->groups.phones = std::make_shared<httpapi::Phones>(std::move(d));
}

// Joining by invite over the relay, and the owners' decisions.
void Service::make_joins() {
  // An invite's pre-shared key comes from its link secret, as the phone derives it.
  keeper_->set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
    auto psk = TRY(e2e::invite_psk(secret, id));
    return std::string(psk.begin(), psk.end());
  });
  httpapi::Joins::Deps d;
  d.server = api_.get();
  d.keeper = keeper_;
  d.phones = api_->groups.phones;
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
  d.invite_origin = std::string(relay::kDefaultOrigin);
  d.guest_replies = guest_replies_;
  d.host_mode = cfg_.host;
  if (auto starts = api_->groups.starts) d.acp_projects = [starts] { return starts->acp_project_rows(); };
  if (auto rows = rows_) d.acp_threads = [rows] { return rows->acp_rows(); };
  if (auto sessions = api_->groups.sessions) {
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
  api_->groups.joins = std::make_shared<httpapi::Joins>(std::move(d));
}

// The companion's loopback routes, over the relay's files, the recorder's queue and feedback.
void Service::make_companion() {
  httpapi::Companion::Deps d;
  d.server = api_.get();
  d.keeper = keeper_;
  d.phones = api_->groups.phones;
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
  api_->groups.companion = std::make_shared<httpapi::Companion>(std::move(d));
}

// The Mac's own door: tickets, launchers, the setup page and owner setup codes.
void Service::make_setup() {
  httpapi::Setup::Deps d;
  d.server = api_.get();
  d.keeper = keeper_;
  d.phones = api_->groups.phones;
  d.joins = api_->groups.joins;
  d.log = logger_;
  d.setup_dir = dir_;
  d.home = user_home();
  d.setup_port = api_->setup_port.empty() ? port_ : api_->setup_port;
  d.open_setup = api_->open_setup;
  d.standalone = api_->standalone;
  d.host_mode = cfg_.host;
  d.version = std::string(kVersion);
  d.lan = lan_;
  d.e2e_public = e2e_public_;
  d.invite_origin = std::string(relay::kDefaultOrigin);
  if (auto relay = relay_) d.on_invites = [relay] { relay->invites_changed(); };
  if (notifier_) {
    d.notice_push = [n = notifier_](const httpapi::PushPhone& p, std::string_view title, std::string_view text,
                                    std::string_view collapse) { return n->notice(p, title, text, collapse); };
  }
  d.send_push = send_push_;
  d.base = service_;
  api_->groups.setup = std::make_shared<httpapi::Setup>(std::move(d));
  // Codes of an earlier run can no longer be drawn: end them before anyone sees them.
  if (auto st = api_->groups.setup->end_orphan_setup_codes(); !st) {
    log_.warn("phones", {{"result", "earlier setup codes not ended"}, {"err", st.error()}});
  }
}

// The reach paths: the own-domain and the quick tunnel to the tunnel door, and Tailscale.
void Service::make_paths() {
  auto m = std::make_shared<paths::Manager>();
  m->dir = dir_;
  m->tokens = accounts::tunnel_token_for_os(accounts::kBuildOs, dir_);
  m->listen = main_door_->address();
  if (tunnel_door_) m->origin = "http://" + tunnel_door_->address();
  m->environ = proc::current_env();
  m->tailscale = std::make_shared<paths::Tailscale>();
  m->tailscale->environ = m->environ;
  m->remote_on = [dir = dir_] { return relay::remote_on(dir); };
  m->force_quick = cfg_.tunnel;
  if (cfg_.tunnel && !quiet_) m->on_quick_url = [](const std::string& url) { print_tunnel(url, std::cout); };
  m->log = logger_;
  paths_ = m;
  httpapi::Server* api = api_.get();
  api_->groups.paths = std::make_shared<httpapi::Paths>(httpapi::Paths::Deps{
      .lan = lan_,
      .tunnel = {},
      .manager = m,
      .setup_guard = [api](net::ResponseWriter& w, const net::Request& r) { return api->setup_guard(w, r); },
  });
}

void Service::make_screen() { not_built("screen"); }

void Service::make_sandboxes() { not_built("sandboxes"); }

void Service::make_remotes() { not_built("remotes"); }

void Service::make_servers() {
  net::ServerOptions opt;
  opt.read_header_timeout = kReadHeaderTimeout;
  main_server_ = std::make_unique<net::Server>(guarded_handler(api_->front()), opt);
  if (tunnel_door_) tunnel_server_ = std::make_unique<net::Server>(guarded_handler(api_->tunnel_port()), opt);
}

// ---- the running life ----

Status Service::live() {
  signals_ = TRY(SignalWatch::start(service_));

  // Terminals that outlived the last run: kept for live threads, ended for the others.
  if (auto starts = api_->groups.starts) starts->adopt_thread_terms(service_);
  start_tasks();
  // Phones that want pushes, and queues left from the last run, start the hub's loop.
  if (auto streams = api_->groups.streams) streams->rouse();
  if (cfg_.awake) {
    if (auto s = keep_awake(); !s) {
      service_.cancel();
      return s;
    }
  }
  if (!quiet_ && !cfg_.host && api_->setup_port.empty()) api_->setup_port = port_;
  serve_doors();
  if (!quiet_ && !cfg_.host) open_setup_page();
  if (cfg_.tunnel) {
    auto keeper = keeper_;
    tasks_.go("key watch", [ctx = service_, keeper] { every(ctx, kKeyWatchPeriod, [&] { keeper->reload(); }); });
  }

  bool stopped_by_itself = serve_end_.wait(service_);
  return shut_down(!stopped_by_itself);
}

void Service::start_tasks() {
  tasks_.go("relay", [relay = relay_, ctx = service_] { relay->run(ctx); });
  // With no reach paths (a host) there is nothing to wait for at shutdown.
  if (paths_) {
    tasks_.go("reach paths", [this, m = paths_] {
      m->run(service_);
      paths_done_.fire();
    });
  } else {
    paths_done_.fire();
  }
  start_sweep();
  tasks_.go("guest sweep", [ctx = service_, guests = api_->groups.guests] {
    guests->sweep_guests(ctx, httpapi::kGuestSweepEvery);
  });
  tasks_.go("owner watch", [ctx = service_, setup = api_->groups.setup] { setup->watch_owners(ctx, kOwnerWatchPeriod); });
  not_built("host-sync");
  if (cfg_.host) {
    tasks_.go("account watch", [ctx = service_, dir = dir_, logger = logger_] {
      watch_account(ctx, dir, *logger, kAccountWatchPeriod,
                    [&dir] { return !relay::load_account_info(dir).account.empty(); });
    });
  }
}

// Tool servers, left-over sandboxes and remote-desktop gateways, sandbox preload, and the
// sandbox reaper every 60 s.
void Service::start_sweep() { not_built("start-sweep"); }

Status Service::keep_awake() {
  if (cfg_.host) {
    log_.info("awake", {{"result", "skipped on a host"}});
    return {};
  }
  awake_ = TRY(awake::start(service_));
  return {};
}

void Service::serve_doors() {
  tasks_.go(
      "main door",
      [this] {
        auto s = main_server_->serve(*main_door_);
        serve_end_.put(s ? std::nullopt : std::optional<Error>(s.error()));
      },
      /*guarded=*/false);  // each request is
  if (tunnel_server_) {
    tasks_.go("tunnel door", [this] {
      auto s = tunnel_server_->serve(*tunnel_door_);
      if (!s) log_.warn("tunnel", {{"result", "tunnel port stopped"}, {"err", s.error()}});
    });
  }
}

// The setup page's launcher file, opened in the browser 300 ms after the doors serve.
void Service::open_setup_page() {
  auto setup = api_->groups.setup;
  if (!setup) return;
  tasks_.go("setup page", [ctx = service_, setup, port = api_->setup_port] {
    if (ctx.wait_for(kSetupOpenDelay)) return;
    auto path = setup->setup_launcher(port);
    if (path) std::ignore = open_in_browser(*path);  // a failure only skips the opening
  });
}

Status Service::shut_down(bool by_signal) {
  Status result;
  if (!by_signal) {
    service_.cancel();
    if (tunnel_server_) tunnel_server_->close();
    paths_done_.wait_for(kPathsWait);
    if (auto e = serve_end_.error()) result = fail(*e);
    // Its open requests are not waited for: they end with the process.
    left_running_ = true;
  } else {
    // One deadline for both doors.
    auto deadline = Context::background().with_timeout(kShutdownWait);
    // The tunnel door's result is not the service's, but its late requests are let go too.
    if (tunnel_server_ && !tunnel_server_->shutdown(deadline)) left_running_ = true;
    result = main_server_->shutdown(deadline);
    paths_done_.wait_for(kPathsWait);
    // Requests still running past the deadline are not waited for.
    if (!result) left_running_ = true;
  }
  return result;
}

// ---- releases ----

void Service::release_guarded() {
  if (signals_) signals_->stop();
  service_.cancel();
  awake_.reset();
  if (api_->groups.setup) api_->groups.setup->stop();
  if (api_->groups.joins) api_->groups.joins->stop();
  if (api_->groups.phones) api_->groups.phones->stop();
  // Remote desktops, sandboxes (within a fresh 30 s), the Mac screen, the agent runtime and
  // the terminals are released here, in that order, once they are built.
  if (auto streams = api_->groups.streams) streams->stop();
  // Boots and model probes in flight end first: a probe's agent is no thread of the runtime.
  if (auto starts = api_->groups.starts) starts->close();
  if (acp_) acp_->close();  // every thread stopped, every agent's group ended
  bins_.reset();  // ends adapter checks in flight, npm's process group with them
  tasks_.join();
  if (requests_) std::ignore = requests_->close();  // a log that cannot close has nothing left to tell
}

void Service::release_rest() {
  if (recorder_) recorder_->close();
  if (!left_running_) {
    // Destroying a server closes what is left and waits for it; with requests let go there
    // is nothing to wait for, and the servers stay until the process ends.
    main_server_.reset();
    tunnel_server_.reset();
  }
  if (tunnel_door_) tunnel_door_->close();
  if (main_door_) main_door_->close();
  log_.close();  // what is queued is written before serve returns or the process ends
}

}  // namespace

Status serve(const ServeConfig& cfg) {
  // Before any thread starts: the end signals are taken by the signal watch alone.
  EndSignals signals;
  Service s(cfg);
  Status result = s.run();
  if (s.left_running()) {
    // A request thread let go at shutdown may still use the API object, its stores and the
    // program's static objects, so none of them is destroyed: the failure is told as the
    // entry tells it and the process ends here, with the same status.
    if (!result) std::cerr << result.error().message() << "\n";
    std::cerr << std::flush;
    std::cout << std::flush;
    std::fflush(nullptr);
    std::_Exit(result ? 0 : 1);
  }
  return result;
}

}  // namespace tolvo::cli
