#pragma once
// Test helpers: a server on a loopback port and a raw socket client that reads answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/strings.hpp"
#include "lib/net/server.hpp"

namespace tolvo::net::testing {

using namespace std::chrono_literals;

struct TestServer {
  std::optional<Listener> listener;
  std::unique_ptr<Server> server;
  std::thread thread;
  Status served;
  int port = 0;

  explicit TestServer(Handler h, ServerOptions opt = {}) {
    auto l = Listener::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error().message();
    listener.emplace(std::move(*l));
    port = listener->port();
    server = std::make_unique<Server>(std::move(h), std::move(opt));
    thread = std::thread([this] { served = server->serve(*listener); });
  }
  ~TestServer() {
    server->close();
    if (thread.joinable()) thread.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::vector<std::string> chunks;  // as framed on the wire, when chunked
  bool ok = false;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  int local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
  // Reads more into the buffer; false on end of stream or time-out.
  bool fill(std::chrono::milliseconds timeout = 5000ms) {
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
  // True when the server closes the connection within the time.
  bool closed_within(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!fill(left) && !eof_) return false;
    }
    return true;
  }
  // Waits until the buffer holds at least n bytes past what was consumed.
  bool need(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    while (buf_.size() < n) {
      if (!fill(timeout)) return false;
    }
    return true;
  }
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  std::string& buffer() { return buf_; }

  // Reads one whole answer (no body for HEAD).
  Answer read_answer(bool head = false) {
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

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace tolvo::net::testing
