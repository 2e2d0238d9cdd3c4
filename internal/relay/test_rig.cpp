#include "internal/relay/test_rig.hpp"

namespace tolvo::relay::test {

Api::Api() {
  auto l = net::Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  l_.emplace(std::move(*l));
  port_ = l_->port();
  srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { handle(w, r); });
  th_ = std::thread([this] { std::ignore = srv_->serve(*l_); });
}

Api::~Api() {
  srv_->close();
  th_.join();
}

std::vector<Seen> Api::seen() {
  std::lock_guard l(mu_);
  return seen_;
}

void Api::handle(net::ResponseWriter& w, net::Request& r) {
  Seen s{r.method, r.target, "", r.headers, r.remote_addr.substr(0, r.remote_addr.rfind(':'))};
  if (auto b = r.body.read_all(8 << 20); b) s.body = *b;
  {
    std::lock_guard l(mu_);
    seen_.push_back(s);
  }
  if (r.path == "/healthz") {
    w.header().set("Content-Type", "application/json");
    w.write("{\"ok\":true}\n");
  } else if (r.path == "/api/big") {
    w.header().set("Content-Type", "text/plain");
    w.write(std::string(100'000, 'x'));
  } else if (r.path == "/api/sized") {
    w.header().set("Content-Type", "text/plain");
    w.write(std::string(std::stoul(r.query("n")), 'y'));
  } else if (r.path == "/api/echo") {
    w.header().set("Content-Type", "text/plain");
    w.write(s.body);
  } else if (r.path == "/api/redirect") {
    w.header().set("Location", "/api/elsewhere");
    w.write_header(302);
  } else if (r.path == "/api/slow") {
    running++;
    r.ctx.wait_for(r.has_query("ms") ? std::chrono::milliseconds(std::stoi(r.query("ms"))) : 10s);
    running--;
  } else if (r.path == "/api/bye") {
    w.header().set("X-Pelk-Unlink-After", "1");
    w.header().set("Content-Type", "application/json");
    w.write("{\"removed\":true}\n");
  } else if (r.path == "/api/empty") {
    w.write_header(204);
  } else {
    w.write_header(404);
  }
}

RelayEnd::RelayEnd(std::shared_ptr<Socket> s) : sock(std::move(s)) {
  th_ = std::thread([this] {
    for (;;) {
      auto m = sock->read(stop_);
      if (!m) {
        std::lock_guard l(mu_);
        end_ = m.error();
        ended_ = true;
        texts_.close();
        bins_.close();
        return;
      }
      if (m->binary) {
        std::ignore = bins_.try_push(std::move(m->data));
        continue;
      }
      auto j = nlohmann::json::parse(m->data);
      {
        std::lock_guard l(mu_);
        all_.push_back(j);
      }
      std::ignore = texts_.try_push(std::move(j));
    }
  });
}

RelayEnd::~RelayEnd() {
  stop_.cancel();
  sock->drop();
  th_.join();
}

nlohmann::json RelayEnd::text(std::string_view t, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (auto j = texts_.pop(Context::background(), until)) {
    if ((*j)["t"] == t) return *j;
  }
  return nullptr;
}

std::optional<std::string> RelayEnd::binary(std::chrono::milliseconds wait) {
  return bins_.pop(Context::background(), std::chrono::steady_clock::now() + wait);
}

std::vector<nlohmann::json> RelayEnd::frames() {
  std::lock_guard l(mu_);
  return all_;
}

std::optional<CloseInfo> RelayEnd::closed() {
  if (!testing::wait_until([&] { return ended_.load(); }, 3000ms)) return std::nullopt;
  std::lock_guard l(mu_);
  if (const auto* c = close_of(*end_)) return *c;
  return CloseInfo{0, ""};
}

Rig::Rig(bool in_process) {
  cfg.origin = "http://127.0.0.1:9";
  cfg.loopback = "http://127.0.0.1:" + std::to_string(api.port());
  if (in_process) {
    local->serve_with(api.handler(), {});
    cfg.local = local;
  }
  cfg.log = log.logger();
  cfg.version = "0.21.0";
  cfg.channel_secret = kSecret;
  cfg.mac_key = mac_key();
  cfg.name = [] { return std::string("Desk"); };
  cfg.phones = [this] {
    std::lock_guard l(phones_mu);
    return phones;
  };
  cfg.phone_key = [this](const std::string& kh) -> std::optional<e2e::PublicKey> {
    std::lock_guard l(phones_mu);
    auto it = keys.find(kh);
    if (it == keys.end()) return std::nullopt;
    return e2e::parse_public(it->second).value();
  };
  cfg.files.load_computer = [] { return Result<Files::Computer>(Files::Computer{std::string(64, 'a'), kSecret}); };
  cfg.files.stored_account = [] { return std::string("acct-1"); };
  cfg.dial = [this](const Context&, const std::string& url) -> Result<std::shared_ptr<Socket>> {
    {
      std::lock_guard l(urls_mu);
      dial_urls.push_back(url);
    }
    auto [mine, theirs] = memory_pair();
    std::ignore = dialed.try_push(std::make_shared<RelayEnd>(theirs));
    return mine;
  };
  // A phone enrolled with its key; tests add others.
  PhoneOn p;
  keys[p.key_hash] = p.phone.pub();
}

Rig::~Rig() {
  ctx.cancel();
  if (runner.joinable()) runner.join();
  agent.reset();
}

void Rig::start() {
  if (!agent) make();
  runner = std::thread([this] { agent->run(ctx); });
}

std::shared_ptr<RelayEnd> Rig::next(std::chrono::milliseconds wait) {
  return dialed.pop(Context::background(), std::chrono::steady_clock::now() + wait).value_or(nullptr);
}

void Rig::open(RelayEnd& r, PhoneOn& p, const std::string& ch) {
  p.ch = ch;
  r.send({{"t", "open"}, {"ch", ch}, {"keyHash", p.key_hash}});
  r.send_binary(fakephone::wrap(ch, p.phone.hello()));
  auto reply = r.binary();
  ASSERT_TRUE(reply) << "no reply";
  auto un = fakephone::unwrap(*reply);
  ASSERT_TRUE(un);
  ASSERT_TRUE(p.phone.finish(e2e_phone::public_of(kMacPriv), un->second)) << "the reply does not check";
}

fakephone::Answer Rig::call(RelayEnd& r, PhoneOn& p, const nlohmann::json& req) {
  r.send_binary(fakephone::wrap(p.ch, p.phone.seal(req)));
  return collect(r, p, req.value("id", int64_t{0}));
}

fakephone::Answer Rig::collect(RelayEnd& r, PhoneOn& p, int64_t id, std::chrono::milliseconds wait) {
  std::map<int64_t, fakephone::Answer> answers;
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto b = r.binary(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!b) break;
    auto un = fakephone::unwrap(*b);
    if (!un) continue;
    auto f = p.phone.open(un->second);
    if (!f) {
      ADD_FAILURE() << "a frame did not open";
      break;
    }
    if (fakephone::Phone::take(*f, answers) && f->value("id", int64_t{0}) == id) break;
  }
  return answers[id];
}

}  // namespace tolvo::relay::test
