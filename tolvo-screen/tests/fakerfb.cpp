#include "tolvo-screen/tests/fakerfb.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/testing/testing.hpp"

namespace tolvo::helper::test {

std::string FakeRfb::Conn::read(size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000 * testing::kSlowness) <= 0) break;
    char b[65536];
    ssize_t got = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (got <= 0) break;
    out.append(b, static_cast<size_t>(got));
  }
  failed = failed || out.size() < n;
  return out;
}

void FakeRfb::Conn::write(const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      failed = true;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

FakeRfb::FakeRfb(std::function<void(Conn&)> script) {
  listen_fd_ = testing::listen_loopback(0, &port_);
  thread_ = std::thread([this, script = std::move(script)] {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000 * testing::kSlowness) <= 0) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    Conn c{fd};
    script(c);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  });
}

FakeRfb::~FakeRfb() {
  join();
  ::close(listen_fd_);
}

void FakeRfb::join() {
  if (thread_.joinable()) thread_.join();
}

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }

std::string server_init(unsigned w, unsigned h, const std::string& name) {
  return be16(w) + be16(h) + std::string(16, '\0') + be32(static_cast<unsigned>(name.size())) + name;
}

}  // namespace tolvo::helper::test
