#include "lib/net/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lib/base/errno.hpp"
#include "lib/net/server_internal.hpp"

namespace tolvo::net {

namespace detail {

// "ip:port", with IPv4-mapped IPv6 addresses shown as plain IPv4 and IPv6 in brackets.
std::string format_addr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

std::string sock_name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return format_addr(ss);
}

}  // namespace detail

using namespace detail;

// ---- Listener

Result<Listener> Listener::listen(const std::string& addr) {
  auto err = [&](std::string_view why) { return failf("net: listen tcp {}: {}", addr, why); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return err("missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port.push_back('0');  // not = "0": g++ 12 warns falsely (-Wrestrict) on that

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return err(gai_strerror(rc));
  }
  std::vector<addrinfo*> order;
  // Every address: IPv6 first, taking IPv4 too; a named host: IPv4 first, as most peers use it.
  for (auto* a = res; a; a = a->ai_next) {
    if (a->ai_family == (host.empty() ? AF_INET6 : AF_INET)) order.push_back(a);
  }
  for (auto* a = res; a; a = a->ai_next) {
    if (a->ai_family != (host.empty() ? AF_INET6 : AF_INET)) order.push_back(a);
  }
  int last_err = EADDRNOTAVAIL;
  Listener l;
  for (auto* a : order) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      ::close(fd);
      // An address in use stays the answer: another family would not free the port.
      if (last_err == EADDRINUSE) break;
      continue;
    }
    l.fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (l.fd_ < 0) return fail(errno_error("net: listen tcp", addr, last_err));
  return l;
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() { close(); }

int Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string Listener::address() const { return fd_ < 0 ? "" : sock_name(fd_, false); }

void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}


// ---- Server

struct Server::Impl {
  std::shared_ptr<Core> core;
  std::thread watcher;

  void stop_accepting() {
    {
      std::lock_guard lk(core->mu);
      core->stopping = true;
      core->shutting = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(core->wake_fd, &one, sizeof one);
  }

  // Shuts every owned socket, so blocked reads and writes fail, and ends every request context.
  void force_close() {
    {
      std::lock_guard lk(core->mu);
      for (auto& [id, c] : core->conns) {
        shut_if_parked(*c, false, 0);
        ::shutdown(c->fd(), SHUT_RDWR);
      }
    }
    core->base.cancel();
  }

  bool all_ended() const { return core->conns.empty() && core->taken.empty() && core->serving == 0; }

  // Waits until no connection is left (true) or until the time point (false).
  bool wait_ended(Clock::time_point until) {
    std::unique_lock lk(core->mu);
    return core->cv.wait_until(lk, until, [&] { return all_ended(); });
  }

  // Ends the workers (detaching any still stuck in a handler after grace) and closes what
  // no one holds any more.
  void end_workers(std::chrono::milliseconds grace) {
    core->stop_workers(grace);
    core->close_unheld();
  }
};

Server::Server(Handler h, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(h);
  core->opt = std::move(opt);
  core->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->watch_fd = epoll_create1(EPOLL_CLOEXEC);
  core->watch_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, core->watch_stop_fd, &ev);
  int n_loops = loops_for(usable_cores());
  for (int i = 0; i < n_loops; ++i) {
    auto l = std::make_unique<Loop>();
    l->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    ev.data.ptr = nullptr;
    epoll_ctl(l->poll_fd, EPOLL_CTL_ADD, core->stop_fd, &ev);  // level-triggered: wakes every worker
    core->loops.push_back(std::move(l));
  }
  core->poke_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ev.data.u64 = kPokeId;
  epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, core->poke_fd, &ev);
  core->first_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ev.data.u64 = kFirstId;
  epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, core->first_fd, &ev);
  size_t stack = std::max<size_t>(core->opt.thread_stack_bytes * kStackFactor, PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&core->attr, stack);
  impl_->core = core;
  impl_->watcher = std::thread(watch_main, core);
}

Server::~Server() {
  close();
  {
    std::unique_lock lk(impl_->core->mu);
    impl_->core->cv.wait(lk, [&] { return impl_->core->serving == 0; });
  }
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(impl_->core->watch_stop_fd, &one, sizeof one);
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

Status Server::serve(Listener& l) {
  auto core = impl_->core;
  {
    std::lock_guard lk(core->mu);
    if (core->stopping) {
      l.close();
      return {};
    }
    ++core->serving;
  }
  auto done = [&] {
    l.close();
    {
      std::lock_guard lk(core->mu);
      --core->serving;
    }
    core->cv.notify_all();
  };
  core->start_workers();
  int backoff_ms = 5;
  Status result;
  for (;;) {
    core->join_finished();
    pollfd pf[2] = {{l.fd(), POLLIN, 0}, {core->wake_fd, POLLIN, 0}};
    int pr = poll(pf, 2, 1000);
    {
      std::lock_guard lk(core->mu);
      if (core->stopping) break;
    }
    if (pr < 0 && errno != EINTR) {
      result = fail(errno_error("net: accept", "", errno));
      break;
    }
    if (pr <= 0 || !(pf[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(l.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait for connections to end rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = fail(errno_error("net: accept", "", e));
      break;
    }
    backoff_ms = 5;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (auto wt = core->opt.write_timeout; wt.count() > 0) {
      // A blocked send gives up after this long without progress (send_all then fails).
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(wt.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((wt.count() % 1000) * 1000);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // Handed over once: from here to its close the connection is its loop's alone.
    Loop* loop = core->loops[core->next_loop.fetch_add(1, std::memory_order_relaxed) % core->loops.size()].get();
    auto c = std::make_shared<Connection>(core.get(), loop, fd);
    c->accepted = Clock::now();
    c->remote_ = format_addr(ss);
    c->local_ = sock_name(fd, false);
    c->ctx = core->base.child();
    bool first;
    {
      std::lock_guard lk(core->mu);
      if (core->stopping) break;  // c closes the socket
      c->id = core->next_id++;
      first = core->conns.empty() && core->taken.empty();
      core->conns.emplace(c->id, c);
    }
    if (first) {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(core->first_fd, &one, sizeof one);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, fd, &ev);
    c->park();
  }
  done();
  return result;
}

Status Server::shutdown(const Context& ctx) {
  auto core = impl_->core;
  impl_->stop_accepting();
  std::vector<Context> taken;
  {
    std::lock_guard lk(core->mu);
    // Taken-over connections are the taker's to end; their context tells them to.
    for (auto& [id, c] : core->taken) taken.push_back(c->ctx);
  }
  core->close_all_parked();
  for (auto& c : taken) c.cancel();
  // Wake the wait below when ctx ends before the deadline (cancel).
  auto cb = ctx.on_done([core] {
    { std::lock_guard lk(core->mu); }
    core->cv.notify_all();
  });
  {
    std::unique_lock lk(core->mu);
    auto idle = [&] { return impl_->all_ended() || ctx.done(); };
    if (auto until = ctx.deadline()) {
      core->cv.wait_until(lk, *until, idle);
    } else {
      core->cv.wait(lk, idle);
    }
    if (impl_->all_ended()) {
      lk.unlock();
      impl_->end_workers(std::chrono::seconds(1));
      return {};
    }
  }
  cb.reset();
  impl_->force_close();
  impl_->wait_ended(Clock::now() + std::chrono::milliseconds(250));
  impl_->end_workers(std::chrono::milliseconds(50));
  return fail(ctx.err().value_or(ErrDeadline));
}

void Server::close() {
  impl_->stop_accepting();
  impl_->force_close();
  impl_->wait_ended(Clock::now() + std::chrono::seconds(1));
  impl_->end_workers(std::chrono::milliseconds(50));
}

size_t Server::active_connections() const {
  std::lock_guard lk(impl_->core->mu);
  return impl_->core->conns.size();
}

}  // namespace tolvo::net
