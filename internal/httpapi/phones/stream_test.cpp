// The direct-link door on real sockets: a phone opens a WebSocket to GET /v1/stream, and a
// stand-in for the relay's direct serving acts as each test tells it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/testing.hpp"
#include "lib/net/server.hpp"
#include "lib/net/websocket.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;

// How the stand-in serves a link.
enum class Serve { Prove, Hold, Drop };

struct Direct {
  std::mutex mu;
  std::condition_variable cv;
  Serve how = Serve::Prove;
  int serving = 0, proved = 0, ended = 0;

  int run(const Context& ctx, std::unique_ptr<net::WebSocket> conn, const std::function<void()>& on_replied,
          const std::function<void()>& on_proved) {
    Serve h;
    {
      std::lock_guard l(mu);
      h = how;
      ++serving;
    }
    if (h == Serve::Drop) return finish(DirectEnd::Dropped);
    if (h == Serve::Prove) {
      on_replied();
      on_proved();
      std::lock_guard l(mu);
      ++proved;
      cv.notify_all();
    }
    // Until the bridge ends the link or the phone goes away.
    while (conn->read(ctx)) {
    }
    if (h == Serve::Prove) return finish(DirectEnd::Proved);
    return finish(ctx.done() ? DirectEnd::ClosedHere : DirectEnd::Dropped);
  }
  int finish(DirectEnd e) {
    std::lock_guard l(mu);
    ++ended;
    cv.notify_all();
    return static_cast<int>(e);
  }
  bool wait_for(std::function<bool()> cond, std::chrono::milliseconds d = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, cond);
  }
};

// One phone-side connection: the upgrade request sent raw, so it can name its stream.
struct Link {
  int fd = -1;
  int status = 0;
  std::string head;
  ~Link() {
    if (fd >= 0) ::close(fd);
  }
  // Whether the bridge closed the connection within d.
  bool closed_within(std::chrono::milliseconds d) const {
    pollfd p{fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 50) > 0) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }
};

std::unique_ptr<Link> open_link(int port, const std::string& name, const std::string& from = "127.0.0.1",
                                const std::string& extra = "") {
  auto link = std::make_unique<Link>();
  link->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &own.sin_addr);
  EXPECT_EQ(::bind(link->fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(link->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return link;
  std::string req = "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Protocol: pelk-stream.v1, pelk-keyhash." +
                    name + "\r\n" + extra + "\r\n";
  EXPECT_EQ(::send(link->fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char c;
  while (link->head.find("\r\n\r\n") == std::string::npos && ::recv(link->fd, &c, 1, 0) == 1) link->head += c;
  if (link->head.size() > 12) link->status = std::stoi(link->head.substr(9, 3));
  return link;
}

struct Door {
  Bridge b;
  std::shared_ptr<Direct> direct = std::make_shared<Direct>();
  std::shared_ptr<std::atomic<bool>> remote = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Phones> group;
  std::optional<net::Listener> main, tunnel;
  std::unique_ptr<net::Server> main_server, tunnel_server;
  std::vector<std::thread> serving;

  Door() {
    Server& s = *b.server;
    Phones::Deps d;
    d.guards = &s;
    d.keeper = s.keeper;
    d.recheck = 100ms;
    d.remote_on = [on = remote] { return on->load(); };
    d.direct = [dir = direct](const Context& ctx, std::unique_ptr<net::WebSocket> conn, const std::string&,
                              std::function<void()> replied, std::function<void()> proved) {
      return dir->run(ctx, std::move(conn), replied, proved);
    };
    group = std::make_shared<Phones>(std::move(d));
    s.groups.set(group);
    main.emplace(*net::Listener::listen("127.0.0.1:0"));
    tunnel.emplace(*net::Listener::listen("127.0.0.1:0"));
    main_server = std::make_unique<net::Server>(s.front());
    tunnel_server = std::make_unique<net::Server>(s.tunnel_port());
    serving.emplace_back([this] { std::ignore = main_server->serve(*main); });
    serving.emplace_back([this] { std::ignore = tunnel_server->serve(*tunnel); });
  }
  ~Door() {
    std::ignore = main_server->shutdown(Context::background().with_timeout(3s));
    std::ignore = tunnel_server->shutdown(Context::background().with_timeout(3s));
    for (auto& t : serving) t.join();
  }
  // A paired device with an end-to-end key; its stream name.
  std::pair<pair::Keeper::Added, std::string> device(const std::string& name) {
    auto a = b.server->keeper->device_store().add_device(name, "member");
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b.server->keeper->device_store().set_e2e(a->device.id, std::string(43, 'A') + "="));
    return {*a, pair::stream_name(relay_hash(a->token))};
  }
};

std::string from(int i) { return "127.0.0." + std::to_string(i); }

TEST(DirectDoor, EightProvedLinks) {
  Door door;
  auto [dev, name] = door.device("Pixel");
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < 8; ++i) {
    links.push_back(open_link(door.main->port(), name, from(2 + i)));
    ASSERT_EQ(links.back()->status, 101) << links.back()->head;
    ASSERT_TRUE(door.direct->wait_for([&] { return door.direct->proved == i + 1; }));
  }
  EXPECT_NE(links[0]->head.find("Sec-WebSocket-Protocol: pelk-stream.v1"), std::string::npos);
  auto ninth = open_link(door.main->port(), name, from(20));
  EXPECT_EQ(ninth->status, 429);
  for (auto& l : links) EXPECT_FALSE(l->closed_within(10ms)) << "nothing was evicted";
}

TEST(DirectDoor, EvictionAtSixteenSlots) {
  Door door;
  door.direct->how = Serve::Hold;
  auto [dev, name] = door.device("Pixel");
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < 16; ++i) {
    links.push_back(open_link(door.main->port(), name, from(2 + i / 2)));
    ASSERT_EQ(links.back()->status, 101) << i;
  }
  ASSERT_TRUE(door.direct->wait_for([&] { return door.direct->serving == 16; }));
  auto newcomer = open_link(door.main->port(), name, from(30));
  EXPECT_EQ(newcomer->status, 101);
  EXPECT_TRUE(links[0]->closed_within(2s)) << "the oldest slot of the most crowded source was closed";
  for (size_t i = 1; i < links.size(); ++i) EXPECT_FALSE(links[i]->closed_within(5ms)) << i;
}

TEST(DirectDoor, ChurnQuietsASource) {
  Door door;
  door.direct->how = Serve::Drop;
  auto [dev, name] = door.device("Pixel");
  for (int i = 0; i < 30; ++i) {
    auto l = open_link(door.main->port(), name, from(9));
    ASSERT_EQ(l->status, 101) << i << ": " << l->head;
    ASSERT_TRUE(l->closed_within(2s));
    // The door charges the drop, then gives the slot back, after the phone saw the close.
    ASSERT_TRUE(::tolvo::testing::wait_until([&] { return door.group->book().slots(relay_hash(dev.token)) == 0; }, 2s, 1ms));
  }
  auto quiet = open_link(door.main->port(), name, from(9));
  EXPECT_EQ(quiet->status, 429);
  EXPECT_NE(quiet->head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(open_link(door.main->port(), name, from(10))->status, 101) << "another source is not quieted";
}

TEST(DirectDoor, UnknownNamesThroughTheTunnelWaitInAFixedGate) {
  Door door;
  // A longer pause than the 400 ms default, so that all 64 are surely waiting at once; opening 64
  // links takes longer in slow builds, so the pause and the wait for them stretch together.
  const std::chrono::milliseconds pause = ::tolvo::testing::slack(2000ms);
  door.group->book().wait = pause;
  const std::string unknown(64, 'e');
  auto ask = [&](int i) {
    auto start = std::chrono::steady_clock::now();
    auto l = open_link(door.tunnel->port(), unknown, "127.0.0.1",
                       "CF-Connecting-IP: 203.0.113." + std::to_string(i) + "\r\n");
    return std::make_pair(l->status, std::chrono::steady_clock::now() - start);
  };
  std::vector<std::future<std::pair<int, std::chrono::steady_clock::duration>>> waiting;
  for (int i = 0; i < 64; ++i) waiting.push_back(std::async(std::launch::async, ask, i));
  ASSERT_TRUE(::tolvo::testing::wait_until([&] { return door.group->unknown_pause().free() == 0; }, pause * 3 / 4, 1ms));
  auto [status, took] = ask(64);
  EXPECT_EQ(status, 429);
  EXPECT_LT(took, pause / 2) << "the 65th is refused at once";
  for (auto& f : waiting) {
    auto [s, t] = f.get();
    EXPECT_EQ(s, 403);
    EXPECT_GE(t, pause);
  }
  EXPECT_EQ(door.group->unknown_pause().free(), 64);
  EXPECT_EQ(door.direct->serving, 0);
}

TEST(DirectDoor, RemovedDeviceLosesItsLink) {
  Door door;
  auto [dev, name] = door.device("Pixel");
  auto [other, other_name] = door.device("Other");
  auto gone = open_link(door.main->port(), name, from(2));
  auto kept = open_link(door.main->port(), other_name, from(3));
  ASSERT_EQ(gone->status, 101);
  ASSERT_EQ(kept->status, 101);
  ASSERT_TRUE(door.direct->wait_for([&] { return door.direct->proved == 2; }));
  ASSERT_TRUE(door.b.server->keeper->device_store().revoke_id(dev.device.id));
  EXPECT_TRUE(gone->closed_within(1s)) << "ended within a watch period";
  EXPECT_FALSE(kept->closed_within(300ms));

  // A name the bridge does not know, from the LAN door's side, is refused after the pause.
  auto start = std::chrono::steady_clock::now();
  auto unknown = open_link(door.main->port(), name, from(4));
  EXPECT_EQ(unknown->status, 403);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(DirectDoor, RemoteSwitchClosesTheOutsideDoor) {
  Door door;
  auto [dev, name] = door.device("Pixel");
  const std::string cf = "CF-Connecting-IP: 203.0.113.9\r\n";
  auto outside = open_link(door.tunnel->port(), name, "127.0.0.1", cf);
  auto inside = open_link(door.main->port(), name, from(2));
  ASSERT_EQ(outside->status, 101);
  ASSERT_EQ(inside->status, 101);
  *door.remote = false;
  EXPECT_TRUE(outside->closed_within(1s)) << "the outside link ends within a watch period";
  EXPECT_FALSE(inside->closed_within(300ms));
  EXPECT_EQ(open_link(door.tunnel->port(), name, "127.0.0.1", cf)->status, 404);
  EXPECT_EQ(open_link(door.main->port(), name, from(3))->status, 101);
}

}  // namespace
}  // namespace tolvo::httpapi
