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
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/faults.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/qr.hpp"
#include "cmd/tolvo/serve_parts.hpp"
#include "cmd/tolvo/serve_tasks.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "internal/awake/awake.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/link.hpp"
#include "internal/diag/diag.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/machine.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/sandboxes/sandboxes.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/pair/pair.hpp"
#include "internal/relay/account.hpp"
#include "internal/reqlog/reqlog.hpp"
#include "internal/tunnel/tunnel.hpp"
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
constexpr auto kHostSyncEvery = std::chrono::minutes(10);
constexpr auto kSandboxCloseWait = 30s;  // every box ended at shutdown

}  // namespace

namespace detail {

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
void Service::extend_path() {
  std::string home = user_home();
  if (!home.empty()) ::setenv("PATH", hosts::agent_path(home, confdir::getenv("PATH")).c_str(), 1);
}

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
      // The screen is made later, where the same helper is found.
      .screen = !cfg_.host && !screen_helper().empty(),
      .screen_on = [this] { return !dir_.empty() && screen::on(dir_); },
      .edition = edition_,
      // The reach paths are made later, and not on a host.
      .tunnel = [this] { return paths_ ? paths_->tunnel() : std::string(); },
  });
  api_->groups.hooks_of("machine", machine_);
  return {};
}

Status Service::load_keeper() {
  TRY_STATUS(find_dir());
  keeper_ = TRY(pair::Keeper::load(dir_, key_setting_));
  // A host holds back phones no one here let in; start-up goes on when the mark cannot be written.
  if (cfg_.host) {
    if (Status st = keeper_->host_store().set_host(); !st) {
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
Status Service::local_key() {
  api_->local_key = TRY_WRAP(confdir::local_key(dir_), "the local key");
  // No launcher of an earlier run outlives a start; its tickets ended with that process.
  httpapi::sweep_launchers((std::filesystem::path(dir_) / "launch").string(), std::chrono::system_clock::now(), true);
  return {};
}

void Service::start_diagnostics() {
  // Every group's tasks run under the guard, also those of packages that do not know it.
  TaskGroup::guard_all(run_guarded);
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
  make_sessions();
  make_workspace();
  make_terminals();
  make_desk();
  TRY_STATUS(make_relay());
  load_computer();
  TRY_STATUS(make_host_tools());
  set_relay_hooks();
  make_joins();
  make_companion();
  make_setup();
  if (!cfg_.host) make_paths();
  if (!cfg_.host) make_screen();
  make_sandboxes();
  if (!cfg_.host) make_remotes();
  make_screens();
  make_sandbox_routes();
  // Every group is made, and every group another one's wiring reaches, and every hook the
  // wiring must set is set, before either door serves.
  TRY_STATUS(api_->groups.check_every());
  make_servers();
  return live();
}
void Service::open_request_log() {
  // Requests never wait on the disk for their log line.
  requests_ = reqlog::Log::open(dir_, log::Writes::Queued);
  api_->requests = requests_;
}
void Service::make_servers() {
  net::ServerOptions opt;
  opt.read_header_timeout = kReadHeaderTimeout;
#if TOLVO_TEST_HOOKS
  // Tests of clients that stop reading need not wait the whole write time-out.
  if (auto ms = confdir::getenv("TOLVO_TEST_WRITE_TIMEOUT_MS"); !ms.empty() && ms.size() < 7 &&
      ms.find_first_not_of("0123456789") == std::string::npos) {
    opt.write_timeout = std::chrono::milliseconds(std::stoi(ms));
  }
#endif
  net::Handler main = guarded_handler(api_->front());
  // The relay's channels reach the same handler in-process, under the same options.
  relay_local_->serve_with(main, opt);
  main_server_ = std::make_unique<net::Server>(std::move(main), opt);
  if (tunnel_door_) tunnel_server_ = std::make_unique<net::Server>(guarded_handler(api_->tunnel_port()), opt);
}

// ---- the running life ----

Status Service::live() {
  signals_ = TRY(SignalWatch::start(service_));

  // Terminals that outlived the last run: kept for live threads, ended for the others.
  if (auto starts = api_->groups.get<httpapi::Starts>()) starts->adopt_thread_terms(service_);
  start_tasks();
  // Phones that want pushes, and queues left from the last run, start the hub's loop.
  live_->rouse();
  if (cfg_.awake) {
    if (auto s = keep_awake(); !s) {
      service_.cancel();
      return s;
    }
  }
  if (!quiet_ && !cfg_.host && setup_hooks_.setup_port.empty()) setup_hooks_.setup_port = port_;
  serve_doors();
  if (!quiet_ && !cfg_.host) open_setup_page();
  if (cfg_.tunnel) {
    auto keeper = keeper_;
    tasks_.start("key watch", [ctx = service_, keeper] { every(ctx, kKeyWatchPeriod, [&] { keeper->reload(); }); });
  }

  bool stopped_by_itself = serve_end_.wait(service_);
  return shut_down(!stopped_by_itself);
}

void Service::start_tasks() {
  tasks_.start("relay", [relay = relay_, ctx = service_] { relay->run(ctx); });
  // With no reach paths (a host) there is nothing to wait for at shutdown.
  if (paths_) {
    tasks_.start("reach paths", [this, m = paths_] {
      m->run(service_);
      paths_done_.fire();
    });
  } else {
    paths_done_.fire();
  }
  start_sweep();
  tasks_.start("guest sweep", [ctx = service_, guests = api_->groups.get<httpapi::Guests>()] {
    guests->sweep_guests(ctx, httpapi::kGuestSweepEvery);
  });
  tasks_.start("owner watch", [ctx = service_, setup = api_->groups.get<httpapi::Setup>()] { setup->watch_owners(ctx, kOwnerWatchPeriod); });
  tasks_.start("host sync", [ctx = service_, g = api_->groups.get<httpapi::Hosts>()] {
    g->sync_hosts(ctx, kHostSyncEvery);
  });
  if (cfg_.host) {
    tasks_.start("account watch", [ctx = service_, dir = dir_, logger = logger_] {
      watch_account(ctx, dir, *logger, kAccountWatchPeriod,
                    [&dir] { return !relay::load_account_info(dir).account.empty(); });
    });
  }
}

// Tool servers, left-over sandboxes and remote-desktop gateways, sandbox preload, and the
// sandbox reaper every 60 s.
void Service::start_sweep() {
  auto remotes = remotes_;
  auto sandboxes = sandboxes_;
  auto screens = api_->groups.get<httpapi::Screens>();
  auto tools = api_->groups.get<httpapi::Sandboxes>();
  tasks_.start("start sweep", [this, ctx = service_, remotes, sandboxes, screens, tools] {
    if (tools) tools->move_tool_servers(ctx);
    if (sandboxes) sandboxes->clean(ctx);
    if (remotes) remotes->clean(ctx);
    // Nothing waits for the preload.
    if (sandboxes) tasks_.start("sandbox preload", [ctx, sandboxes] { sandboxes->preload(ctx); });
    if (screens) screens->reap_sandboxes(ctx);
  });
}

Status Service::keep_awake() {
  if (cfg_.host) {
    log_.info("awake", {{"result", "skipped on a host"}});
    return {};
  }
  awake_ = TRY(awake::start(service_));
  return {};
}

void Service::serve_doors() {
  // Unwrapped: each request is guarded on its own.
  tasks_.start_unwrapped("main door", [this] {
    auto s = main_server_->serve(*main_door_);
    serve_end_.put(s ? std::nullopt : std::optional<Error>(s.error()));
  });
  if (tunnel_server_) {
    tasks_.start("tunnel door", [this] {
      auto s = tunnel_server_->serve(*tunnel_door_);
      if (!s) log_.warn("tunnel", {{"result", "tunnel port stopped"}, {"err", s.error()}});
    });
  }
}

// The setup page's launcher file, opened in the browser 300 ms after the doors serve.
void Service::open_setup_page() {
  auto setup = api_->groups.get<httpapi::Setup>();
  if (!setup) return;
  tasks_.start("setup page", [ctx = service_, setup, port = setup_hooks_.setup_port] {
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
  if (api_->groups.get<httpapi::Setup>()) api_->groups.get<httpapi::Setup>()->stop();
  if (api_->groups.get<httpapi::Joins>()) api_->groups.get<httpapi::Joins>()->stop();
  if (api_->groups.get<httpapi::Phones>()) api_->groups.get<httpapi::Phones>()->stop();
  // Remote desktops, sandboxes (within a fresh 30 s, once they are built), the Mac screen,
  // then the agent runtime and the terminals below.
  if (remotes_) remotes_->close();
  if (sandboxes_) sandboxes_->close(Context::background().with_timeout(kSandboxCloseWait));
  if (screen_) screen_->close();
  if (auto streams = api_->groups.get<httpapi::Streams>()) streams->stop();
  // Boots and model probes in flight end first: a probe's agent is no thread of the runtime.
  if (auto starts = api_->groups.get<httpapi::Starts>()) starts->close();
  if (acp_) acp_->close();  // every thread stopped, every agent's group ended
  if (terms_) terms_->close_all();  // the attach clients; the sessions stay on their server
  bins_.reset();  // ends adapter checks in flight, npm's process group with them
  tasks_.join();
  if (requests_) std::ignore = requests_->close();  // a log that cannot close has nothing left to tell
}

void Service::release_rest() {
  relay_local_->stop();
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

}  // namespace detail

Status serve(const ServeConfig& cfg) {
  // Before any thread starts: the end signals are taken by the signal watch alone.
  EndSignals signals;
  detail::Service s(cfg);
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
