#pragma once
// The relay agent's test rig: an agent whose relay is the other end of an in-memory socket, a
// recording loopback API for the calls it replays, and phones from tests/fakephone.
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "internal/relay/chan.hpp"
#include "internal/relay/relay.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/local.hpp"
#include "lib/net/server.hpp"
#include "lib/testing/testing.hpp"
#include "tests/fakephone/fakephone.hpp"

namespace tolvo::relay::test {

using namespace std::chrono_literals;

inline const std::string kMacPriv(32, '\x11');
inline const std::string kPhonePriv(32, '\x22');
inline const std::string kSecret = std::string(64, 'c');

inline e2e::PrivateKey mac_key() {
  e2e::PrivateKey k;
  std::copy_n(reinterpret_cast<const uint8_t*>(kMacPriv.data()), 32, k.bytes.begin());
  return k;
}

// One request as the loopback API saw it.
struct Seen {
  std::string method, target, body;
  net::Headers headers;
  std::string peer;  // the caller's address without its port
};

// The bridge's API stand-in: answers by path and records every call.
class Api {
 public:
  Api();
  ~Api();
  int port() const { return port_; }
  // The handler behind the port, for calls made in-process.
  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) { handle(w, r); };
  }
  std::vector<Seen> seen();
  std::atomic<int> running{0};  // calls of /api/slow still open

 private:
  void handle(net::ResponseWriter& w, net::Request& r);
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::optional<net::Listener> l_;
  std::unique_ptr<net::Server> srv_;
  std::thread th_;
  int port_ = 0;
};

// The relay's end of the agent's connections.
class RelayEnd {
 public:
  explicit RelayEnd(std::shared_ptr<Socket> s);
  ~RelayEnd();
  // The next text frame whose "t" is t (others are kept in frames()); null on time-out. The
  // default wait is a bound only, stretched in slow builds.
  nlohmann::json text(std::string_view t, std::chrono::milliseconds wait = tolvo::testing::slack(3s));
  // The next binary message; nullopt on time-out.
  std::optional<std::string> binary(std::chrono::milliseconds wait = tolvo::testing::slack(3s));
  std::vector<nlohmann::json> frames();
  void send(const nlohmann::json& j) { ASSERT_TRUE(sock->send(Context::background(), false, j.dump())); }
  void send_binary(std::string_view b) { ASSERT_TRUE(sock->send(Context::background(), true, b)); }
  // Why the reading ended (the agent closed or dropped the connection).
  std::optional<CloseInfo> closed();

  std::shared_ptr<Socket> sock;

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> all_;
  Chan<nlohmann::json> texts_{4096};
  Chan<std::string> bins_{4096};
  std::optional<Error> end_;
  std::atomic<bool> ended_{false};
  Context stop_ = Context::background().child();
  std::thread th_;
};

struct Rig {
  // in_process: the channels call the API's handler directly, as the bridge's do; else they
  // replay each call on its port.
  explicit Rig(bool in_process = true);
  ~Rig();
  // Makes the agent (when not made yet) and runs its loop on a thread of its own.
  void make() { agent = std::make_unique<Agent>(cfg); }
  void start();
  // The relay end of the next connection the agent dials.
  std::shared_ptr<RelayEnd> next(std::chrono::milliseconds wait = 3s);

  // A phone with its token and the channel id the relay gave it.
  struct PhoneOn {
    fakephone::Phone phone{kPhonePriv};
    std::string token = "tok-A";
    std::string key_hash = hash_key("tok-A");
    std::string ch;
  };
  // Opens a channel for p on relay r and runs the handshake.
  void open(RelayEnd& r, PhoneOn& p, const std::string& ch);
  // Sends one inner frame and reads the phone's frames until call id ends.
  fakephone::Answer call(RelayEnd& r, PhoneOn& p, const nlohmann::json& req);
  // Every inner frame until call id ended.
  fakephone::Answer collect(RelayEnd& r, PhoneOn& p, int64_t id, std::chrono::milliseconds wait = 5s);

  Api api;
  std::shared_ptr<net::LocalServer> local = std::make_shared<net::LocalServer>();
  testing::LogFile log;
  Config cfg;
  std::vector<Phone> phones;  // what the Phones hook answers
  std::mutex phones_mu;
  std::map<std::string, std::string> keys;  // key hash to the phone's raw public key
  Chan<std::shared_ptr<RelayEnd>> dialed{16};
  std::vector<std::string> urls() {
    std::lock_guard l(urls_mu);
    return dial_urls;
  }
  std::mutex urls_mu;
  std::vector<std::string> dial_urls;
  std::unique_ptr<Agent> agent;
  Context ctx = Context::background().child();
  std::thread runner;
};

}  // namespace tolvo::relay::test
