#pragma once
// What the files of `tolvo serve` share: the service with its steps and the state they pass
// on. serve.cpp holds the step list, the early steps and the running life; serve_agents.cpp the
// agents, threads, sessions and accounts; serve_relay.cpp the relay, the phones and the reach
// paths; serve_groups.cpp the guests, joins, companion and setup groups; serve_screens.cpp the
// shared desktops.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/serve_tasks.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "internal/accounts/ledger.hpp"
#include "internal/accounts/meters.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/bins.hpp"
#include "internal/acp/runtime.hpp"
#include "internal/awake/awake.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/link.hpp"
#include "internal/diag/diag.hpp"
#include "internal/hosts/hosts.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/machine.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/threads/queue.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/inbox/inbox.hpp"
#include "internal/limits/limits.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/pair.hpp"
#include "internal/paths/paths.hpp"
#include "internal/queue/queue.hpp"
#include "internal/relay/account.hpp"
#include "internal/relay/feedback.hpp"
#include "internal/relay/relay.hpp"
#include "internal/remote/remote.hpp"
#include "internal/reqlog/reqlog.hpp"
#include "internal/review/review.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "internal/screen/screen.hpp"
#include "internal/term/term.hpp"
#include "internal/transfer/transfer.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/event.hpp"
#include "lib/log/log.hpp"
#include "lib/net/local.hpp"
#include "lib/net/server.hpp"

namespace tolvo::filepins {
class Store;
}
namespace tolvo::transfer {
class Slots;
}
namespace tolvo::confirm {
class Store;
}

namespace tolvo::cli::detail {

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
  void make_workspace();
  void make_terminals();
  void make_desk();
  void make_accounts();
  Status make_bedrock();
  std::shared_ptr<accounts::Meters> make_meters();
  Status make_relay();
  void load_computer();
  Status make_host_tools();
  void make_hosts();  // the computers group, also on a host (where it has no installer)
  void set_relay_hooks();
  void make_joins();
  void make_companion();
  void make_setup();
  void make_paths();
  void make_screen();
  void make_sandboxes();
  void make_remotes();
  void make_screens();
  void make_sandbox_routes();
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

  // Home and the data folder as the folder rules take them.
  folders::Places places() const;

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
  SetupHooks setup_hooks_;  // standalone mode's, or none
  std::shared_ptr<limits::Prefs> limits_;
  std::shared_ptr<acp::Runtime> acp_;
  std::shared_ptr<acp::Bins> bins_;
  std::shared_ptr<term::Manager> terms_;
  std::shared_ptr<term::Manager> ssh_terms_;  // unset on a host
  std::shared_ptr<hosts::Installer> installer_;  // unset on a host
  std::shared_ptr<httpapi::Rows> rows_;
  // Shared by the groups, made before them (make_threads).
  std::shared_ptr<httpapi::ThreadQueue> queues_;
  std::shared_ptr<httpapi::LiveHub> live_;
  std::shared_ptr<accounts::Store> accounts_;
  std::shared_ptr<accounts::Ledger> usage_;
  std::shared_ptr<accounts::Meters> meters_;
  std::shared_ptr<queue::Store> queue_;
  std::shared_ptr<inbox::Store> inbox_;
  std::shared_ptr<review::Store> review_;
  // The one store of confirmation tokens of the threads, sessions and workspace groups.
  std::shared_ptr<confirm::Store> confirms_;
  std::shared_ptr<filepins::Store> pins_;
  // The two file transfers that may run at once, uploads and the screen's alike.
  std::shared_ptr<transfer::Slots> transfers_;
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
  // The main door's handler for the relay's channels, which call it in-process.
  std::shared_ptr<net::LocalServer> relay_local_ = std::make_shared<net::LocalServer>();
  std::shared_ptr<paths::Manager> paths_;
  // The shared desktops (serve_screens.cpp): the screen helper found ("" for none), this
  // computer's screen, the saved remote desktops, and the two transfer slots of the bridge.
  std::string screen_helper_;
  std::shared_ptr<screen::Desktop> screen_;
  std::shared_ptr<remote::Store> remote_store_;
  std::shared_ptr<remote::Manager> remotes_;
  // The one sandbox manager (serve_screens.cpp).
  std::shared_ptr<sandbox::Manager> sandboxes_;
  std::unique_ptr<net::Server> main_server_;
  std::unique_ptr<net::Server> tunnel_server_;

  Context service_ = Context::background().child();
  std::unique_ptr<SignalWatch> signals_;
  TaskGroup tasks_{run_guarded};
  Event paths_done_;
  ServeEnd serve_end_;
  std::unique_ptr<awake::Keeper> awake_;
  // A request may still run on a thread the main door let go (it outlived the shutdown
  // deadline, or the door stopped by itself and closed its connections): nothing it reads may
  // be destroyed, so the process ends without unwinding.
  bool left_running_ = false;
};

}  // namespace tolvo::cli::detail
