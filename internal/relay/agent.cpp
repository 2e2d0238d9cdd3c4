#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/relay/agent_impl.hpp"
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

Result<std::string> socket_url(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return fail(Error::with_detail("relay: the relay origin does not parse", std::string("parse")));
  std::string scheme(u->scheme());
  std::string host(u->encoded_host_address());
  bool http_ok = scheme == "http" && loopback_host(host);
  if ((scheme != "https" && !http_ok) || host.empty()) return fail(ErrBadOrigin);
  std::string out = (scheme == "https" ? "wss://" : "ws://") + host;
  if (u->has_port()) out += ":" + std::string(u->port());
  return out + "/mac";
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
  if (!cfg.replay) cfg.replay = loopback_replay();
  bool on = !cfg.files.remote_on || cfg.files.remote_on();
  state_word = on ? "local" : "off";
}

Status Agent::Impl::write(const Context& ctx, Socket& ws, const nlohmann::ordered_json& frame) {
  std::string text = json::text(frame);
  std::lock_guard l(write_mu);
  return ws.send(ctx, false, text);
}

Status Agent::Impl::write_binary(const Context& ctx, Socket& ws, std::string_view bytes) {
  std::lock_guard l(write_mu);
  return ws.send(ctx, true, bytes);
}

Agent::Agent(Config cfg) : impl_(std::make_shared<Impl>(std::move(cfg))) {}

Agent::~Agent() {
  impl_->life.cancel();
  impl_->close_channels();
  impl_->tasks.join_all();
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

Status Agent::send_frame(const Context& ctx, const nlohmann::ordered_json& frame) {
  std::shared_ptr<Socket> ws;
  {
    std::lock_guard l(impl_->mu);
    ws = impl_->live;
  }
  if (!ws) return fail(ErrNotUp);
  return impl_->write(ctx, *ws, frame);
}

Status Agent::send_binary(const Context& ctx, std::string_view bytes) {
  std::shared_ptr<Socket> ws;
  {
    std::lock_guard l(impl_->mu);
    ws = impl_->live;
  }
  if (!ws) return fail(ErrNotUp);
  return impl_->write_binary(ctx, *ws, bytes);
}

}  // namespace tolvo::relay
