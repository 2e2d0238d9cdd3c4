#pragma once
// Test helpers: a server on a loopback port and a raw socket client that reads answers.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/net/server.hpp"

namespace tolvo::net::testing {

using namespace std::chrono_literals;

struct TestServer {
  std::optional<Listener> listener;
  std::unique_ptr<Server> server;
  std::thread thread;
  Status served;
  int port = 0;

  explicit TestServer(Handler h, ServerOptions opt = {});
  ~TestServer();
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
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  int local_port() const;
  bool send(std::string_view s);
  // Reads more into the buffer; false on end of stream or time-out.
  bool fill(std::chrono::milliseconds timeout = 5000ms);
  // True when the server closes the connection within the time.
  bool closed_within(std::chrono::milliseconds timeout);
  // Waits until the buffer holds at least n bytes past what was consumed.
  bool need(size_t n, std::chrono::milliseconds timeout = 5000ms);
  std::string take(size_t n);
  std::string& buffer() { return buf_; }

  // Reads one whole answer (no body for HEAD).
  Answer read_answer(bool head = false);

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace tolvo::net::testing
