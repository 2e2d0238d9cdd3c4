#include "lib/net/testing/testutil.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "lib/base/strings.hpp"

namespace tolvo::net::testing {

TestServer::TestServer(Handler h, ServerOptions opt) {
  auto l = Listener::listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().message();
  listener.emplace(std::move(*l));
  port = listener->port();
  server = std::make_unique<Server>(std::move(h), std::move(opt));
  thread = std::thread([this] { served = server->serve(*listener); });
}

TestServer::~TestServer() {
  server->close();
  if (thread.joinable()) thread.join();
}

RawConn::RawConn(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

int RawConn::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool RawConn::send(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

bool RawConn::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, int(timeout.count())) <= 0) return false;
  char tmp[16384];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, size_t(n));
  return true;
}

bool RawConn::closed_within(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!fill(left) && !eof_) return false;
  }
  return true;
}

bool RawConn::need(size_t n, std::chrono::milliseconds timeout) {
  while (buf_.size() < n) {
    if (!fill(timeout)) return false;
  }
  return true;
}

std::string RawConn::take(size_t n) {
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

Answer RawConn::read_answer(bool head) {
  Answer a;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return a;
  }
  std::string head_text = take(end + 4);
  auto lines = str::split(head_text.substr(0, end), '\n');
  if (lines.empty() || lines[0].size() < 12) return a;
  a.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    a.headers[str::lower(str::trim(lines[i].substr(0, colon)))] = std::string(str::trim(lines[i].substr(colon + 1)));
  }
  if (head || a.status == 204 || a.status == 304 || a.status / 100 == 1) {
    a.ok = true;
    return a;
  }
  if (a.headers.count("content-length")) {
    size_t n = std::stoul(a.headers["content-length"]);
    if (!need(n)) return a;
    a.body = take(n);
  } else if (a.header("transfer-encoding") == "chunked") {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return a;
      }
      size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
      take(le + 2);
      if (!need(n + 2)) return a;
      std::string piece = take(n);
      take(2);
      if (n == 0) break;
      a.chunks.push_back(piece);
      a.body += piece;
    }
  } else {
    while (fill()) {
    }
    a.body = take(buf_.size());
  }
  a.ok = true;
  return a;
}

}  // namespace tolvo::net::testing
