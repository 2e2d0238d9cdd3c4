// `tolvo serve`'s relay link, this computer's identity, the phone routes and the reach paths.
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/identity.hpp"
#include "cmd/tolvo/qr.hpp"
#include "cmd/tolvo/serve_parts.hpp"
#include "cmd/tolvo/serve_tasks.hpp"
#include "internal/accounts/keys.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/pair.hpp"
#include "internal/paths/paths.hpp"
#include "internal/relay/account.hpp"
#include "internal/relay/computer.hpp"
#include "internal/relay/feedback.hpp"
#include "internal/relay/names.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/ws_socket.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::cli::detail {

void Service::make_relay_account() {
  auto r = relay::ensure_account(dir_, log_);
  if (!r) {
    log_.warn("relay", {{"result", "no account"}, {"err", r.error()}});
  } else if (r->made) {
    log_.info("relay", {{"result", "account made"}});
  }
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
  c.local = relay_local_;
  c.port = main_door_->port();
  c.name = name_;
  c.make_account = !cfg_.host;
  auto keeper = keeper_;
  c.phones = [keeper] {
    std::vector<relay::Phone> out;
    for (const auto& d : keeper->device_store().relay_phones()) out.push_back({d.key_hash, d.role, d.trusted});
    return out;
  };
  c.log = logger_;
  c.mac_key = mac_key;
  if (mac_key) {
    c.phone_key = [keeper](const std::string& key_hash) -> std::optional<e2e::PublicKey> {
      auto text = keeper->device_store().e2e_for(key_hash);
      if (!text) return std::nullopt;
      auto k = e2e::parse_public_b64(*text);
      if (!k) return std::nullopt;
      return *k;
    };
  }
  c.version = std::string(kVersion);
  c.channel_secret = secret;
  c.on_push_gone = [keeper, logger = logger_, live = live_](const std::string& token) {
    if (keeper->push_store().drop_push_token(token)) logger->info("push", {{"result", "token gone"}});
    live->rouse();
  };
  c.invites = [keeper] { return keeper->invite_store().invite_hashes(); };
  c.grants = discovery_grants(keeper, cfg_.host);
  c.environ = proc::current_env();
  c.join.join_psk = [keeper](const std::string& hash) { return keeper->invite_store().join_psk(hash); };
  c.join.join_failed = [api = api_.get()](const std::string& hash) {
    if (api->groups.get<httpapi::Joins>()) api->groups.get<httpapi::Joins>()->fail_join(hash);
  };
  c.join.join_shook = [api = api_.get()](const std::string& hash, const std::string& key) {
    return api->groups.get<httpapi::Joins>() && api->groups.get<httpapi::Joins>()->join_handshake(hash, key);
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

Status Service::make_host_tools() {
  if (!cfg_.host) {
    relay_account_ = [dir = dir_] { return relay::load_account_info(dir); };
    adopt_relay_account_ = [dir = dir_](std::string_view account, std::string_view by) {
      return relay::adopt_account(dir, account, by);
    };
    auto agents = TRY(hosts::agent_sources([](const char* name) { return confdir::getenv(name); }));
    installer_ = std::make_shared<hosts::Installer>(hosts::Config{
        .dir = dir_, .bin = bin_dir(), .self = self_path(), .home = user_home(), .log = logger_, .agents = agents});
  }
  make_hosts();
  return {};
}

// The phone routes, with the relay link's hooks where there is one.
void Service::set_relay_hooks() {
  httpapi::Phones::Deps d;
  d.guards = api_.get();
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
  // The hosts group is made before this one (make_host_tools), for the life of the API object.
  d.phones_changed = [hosts = api_->groups.made<httpapi::Hosts>("phones")] { hosts->phones_changed(); };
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
  d.rouse = [live = live_] { live->rouse(); };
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
  api_->groups.set(std::make_shared<httpapi::Phones>(std::move(d)));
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
  api_->groups.set(std::make_shared<httpapi::Paths>(httpapi::Paths::Deps{
      .lan = lan_,
      .tunnel = {},
      .manager = m,
      .guards = api,
  }));
}
}  // namespace tolvo::cli::detail
