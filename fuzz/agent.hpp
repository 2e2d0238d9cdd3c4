#pragma once
// The relay agent as the outer and channel targets drive it: its state made afresh for every
// input, a log that goes nowhere, and a loopback API that answers every replayed call.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "fuzz/fuzz.hpp"
#include "internal/relay/agent_impl.hpp"
#include "lib/net/server.hpp"

namespace tolvo::fuzz {

// Lives for the whole run; a call's answer is its method, path and body length.
class Bridge {
 public:
  Bridge() : log_(std::make_shared<log::Logger>(::open("/dev/null", O_WRONLY | O_CLOEXEC), log::Level::Error)) {
    auto l = net::Listener::listen("127.0.0.1:0");
    if (!l) broken("no loopback port");
    listener_.emplace(std::move(*l));
    port_ = listener_->port();
    server_ = std::make_unique<net::Server>([](net::ResponseWriter& w, net::Request& r) {
      auto body = r.body.read_all(1 << 20);
      w.header().set("Content-Type", "text/plain");
      w.write(r.method + " " + r.path + " " + std::to_string(body ? body->size() : 0));
    });
    thread_ = std::thread([this] { std::ignore = server_->serve(*listener_); });
  }
  ~Bridge() {
    server_->close();
    thread_.join();
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  static Bridge& get() {
    static Bridge b;
    return b;
  }

  // An agent that knows the enrolled phone, replays on the loopback API and lets timers pass at
  // once, so every task an input starts ends without waiting.
  std::shared_ptr<relay::Agent::Impl> agent() const {
    relay::Config cfg;
    cfg.log = log_;
    cfg.loopback = "http://127.0.0.1:" + std::to_string(port_);
    cfg.port = port_;
    cfg.mac_key = priv(kMacPriv);
    cfg.phone_key = [](const std::string& key_hash) -> std::optional<e2e::PublicKey> {
      if (key_hash != kKeyHash) return std::nullopt;
      return priv(kPhonePriv).public_key();
    };
    cfg.on_push_gone = [](const std::string&) {};
    cfg.join.join_psk = [](const std::string& hash) -> std::optional<std::string> {
      auto psk = e2e::invite_psk(kInviteSecret, kInviteId);
      if (hash != kJoinHash || !psk) return std::nullopt;
      return text(*psk);
    };
    cfg.join.join_failed = [](const std::string&) {};
    cfg.join.join_shook = [](const std::string&, const std::string&) { return true; };
    cfg.sleep = [](const Context& ctx, std::chrono::steady_clock::duration) { return !ctx.done(); };
    return std::make_shared<relay::Agent::Impl>(std::move(cfg));
  }

 private:
  std::shared_ptr<log::Logger> log_;
  std::optional<net::Listener> listener_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Ends what an input started: channels finish the frames they hold, then the agent's own
// tasks (plain calls, timers) are joined.
inline void settle(relay::Agent::Impl& a) {
  std::vector<std::shared_ptr<relay::Channel>> open;
  {
    std::lock_guard l(a.mu);
    for (auto& [key, ch] : a.chans) open.push_back(ch);
  }
  for (auto& ch : open) ch->in.close();
  a.tasks.join();
  a.life.cancel();
  a.close_channels();
  a.tasks.join();
}

}  // namespace tolvo::fuzz
