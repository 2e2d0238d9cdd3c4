#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/relay/account.hpp"
#include "internal/relay/agent_impl.hpp"
#include "internal/relay/computer.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

std::string hash_key(std::string_view text) { return crypto::sha256_hex(text); }

bool proxy_path(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "POST") return false;
  if (path == "/healthz") return true;
  if (!path.starts_with("/api/")) return false;
  return path.find("..") == std::string_view::npos && path.find('\\') == std::string_view::npos &&
         path.find("//") == std::string_view::npos;
}

namespace {

bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(h, ec);
  return !ec && a.is_loopback();
}

}  // namespace

std::string_view default_origin() { return TOLVO_RELAY_DEFAULT_ORIGIN; }

std::string origin_in_use(std::string_view setting, std::string_view built_in) {
  return std::string(setting.empty() ? built_in : setting);
}

namespace {

// The origin's scheme ("https", or "http" for a loopback host) and its host and port as given.
Result<std::pair<std::string, std::string>> dialled(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return fail(Error::with_detail("relay: the relay origin does not parse", std::string("parse")));
  std::string scheme(u->scheme());
  std::string host(u->encoded_host_address());
  bool http_ok = scheme == "http" && loopback_host(host);
  if ((scheme != "https" && !http_ok) || host.empty()) return fail(ErrBadOrigin);
  if (u->has_port()) host += ":" + std::string(u->port());
  return std::pair{scheme, host};
}

}  // namespace

Result<std::string> socket_url(std::string_view origin) {
  auto [scheme, host] = TRY(dialled(origin));
  return (scheme == "https" ? "wss://" : "ws://") + host + "/mac";
}

Result<std::string> join_origin(std::string_view origin) {
  auto [scheme, host] = TRY(dialled(origin));
  return scheme + "://" + host;
}

std::string browser_client_url(std::string_view origin) {
  if (origin.find('#') != std::string_view::npos) return "";
  auto u = boost::urls::parse_uri(origin);
  if (!u || u->scheme() != "https" || u->encoded_host_address().empty()) return "";
  if (u->has_userinfo() || u->has_query() || u->has_fragment() || !u->has_authority()) return "";
  if (auto p = u->encoded_path(); !p.empty() && p != "/") return "";
  std::string host(u->encoded_host_address());
  if (u->has_port()) host += ":" + std::string(u->port());
  return "https://" + host + "/app/";
}

Agent::Impl::Impl(Config c) : cfg(std::move(c)) {
  logger = cfg.log ? cfg.log : log::default_logger();
  if (!cfg.name) cfg.name = [] { return std::string("Mac"); };
  if (!cfg.dir.empty()) {
    std::filesystem::path dir = cfg.dir;
    auto& f = cfg.files;
    if (!f.remote_on) f.remote_on = [dir] { return remote_on(dir); };
    if (!f.load_computer) {
      f.load_computer = [dir, lg = logger]() -> Result<Files::Computer> {
        auto c = TRY(load_computer(dir, *lg));
        return Files::Computer{c.id, c.secret};
      };
    }
    if (!f.ensure_account) {
      f.ensure_account = [dir, lg = logger]() -> Result<Files::Ensured> {
        auto e = TRY(ensure_account(dir, *lg));
        return Files::Ensured{e.account, e.made};
      };
    }
    if (!f.stored_account) f.stored_account = [dir] { return load_account_info(dir).account; };
    if (!f.new_computer) {
      f.new_computer = [dir]() -> Result<std::string> { return TRY(new_computer(dir)).id; };
    }
  }
  reports = std::make_unique<Reports>(cfg.reports, cfg.clock);
  bool on = !cfg.files.remote_on || cfg.files.remote_on();
  state_word = on ? "local" : "off";
}

Status Agent::Impl::write(const Context& ctx, Socket& ws, const nlohmann::ordered_json& frame) {
  std::string text = json::text(frame);
  std::lock_guard l(write_mu);
  return ws.send(ctx, false, text);
}

Status Agent::Impl::write_text(const Context& ctx, Socket& ws, std::string_view text) {
  std::lock_guard l(write_mu);
  return ws.send(ctx, false, text);
}

bool Agent::Impl::send_live(const std::function<std::string(const std::string& computer_id)>& build) {
  std::shared_ptr<Socket> ws;
  std::string id;
  {
    std::lock_guard l(mu);
    ws = live;
    id = live_computer;
  }
  if (!ws) return false;
  return write_text(Context::background().with_timeout(cfg.timing.close_wait), *ws, build(id)).has_value();
}

Status Agent::Impl::write_binary(const Context& ctx, Socket& ws, std::string_view bytes) {
  std::lock_guard l(write_mu);
  return ws.send(ctx, true, bytes);
}

Agent::Agent(Config cfg) : impl_(std::make_shared<Impl>(std::move(cfg))) {}

Agent::~Agent() {
  impl_->life.cancel();
  impl_->close_channels();
  impl_->tasks.join();
}

void Agent::run(const Context& ctx) { impl_->run(ctx); }

std::string Agent::state() const {
  std::lock_guard l(impl_->mu);
  return impl_->state_word;
}

void Agent::invites_changed() { impl_->kick(); }
void Agent::reports_added() { impl_->kick(); }

std::string Agent::live_computer() const {
  std::lock_guard l(impl_->mu);
  return impl_->live ? impl_->live_computer : std::string();
}

Status Agent::send_frame(const Context& ctx, std::string_view frame) {
  std::shared_ptr<Socket> ws;
  {
    std::lock_guard l(impl_->mu);
    ws = impl_->live;
  }
  if (!ws) return fail(ErrNotUp);
  return impl_->write_text(ctx, *ws, frame);
}

bool Agent::send_push(const notify::Push& push) {
  std::string frame = notify::push_frame(push);
  return impl_->send_live([&](const std::string&) { return frame; });
}

bool Agent::send_activity(const std::string& token, const std::string& env,
                          const std::map<std::string, int64_t>& state, int64_t stale) {
  return impl_->send_live(
      [&](const std::string& id) { return notify::activity_frame(token, env, state, id, stale); });
}

Status Agent::send_pairbox(const std::string& pairing, const std::string& sealed) {
  auto& a = *impl_;
  std::lock_guard l(a.push_mu);
  std::shared_ptr<Socket> ws;
  {
    std::lock_guard lm(a.mu);
    ws = a.live;
  }
  auto ctx = Context::background().with_timeout(a.cfg.timing.close_wait);
  PairboxWay way{
      .up = [&] { return ws != nullptr; },
      .flush =
          [&]() -> Status {
        TRY_STATUS(a.push_links_locked(ctx, *ws));
        return a.sync_phones_locked(ctx, *ws);
      },
      .send = [&](const nlohmann::json& f) { return a.write_text(ctx, *ws, json::text(f)); },
  };
  return relay::send_pairbox(pairing, sealed, way);
}

}  // namespace tolvo::relay
