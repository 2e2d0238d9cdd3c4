#pragma once
// A VNC server for the cases no real one makes: it accepts one connection on a loopback port
// and runs a script over it, written from the protocol's text, not from the client's code.
#include <functional>
#include <string>
#include <thread>

namespace tolvo::helper::test {

class FakeRfb {
 public:
  struct Conn {
    int fd;
    bool failed = false;
    // Exactly n bytes, or what came before the connection ended or 10 s passed.
    std::string read(size_t n);
    void write(const std::string& b);
  };
  explicit FakeRfb(std::function<void(Conn&)> script);
  ~FakeRfb();
  int port() const { return port_; }
  void join();

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Big-endian fields for scripts.
std::string be16(unsigned v);
std::string be32(unsigned v);
// A ServerInit: the size, a pixel format of 16 zero bytes, the name.
std::string server_init(unsigned w, unsigned h, const std::string& name);

}  // namespace tolvo::helper::test
