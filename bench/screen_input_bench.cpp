// An input stream's way in: one line of a long chunked POST on loopback, through the HTTP
// server, the input-stream handler and the desktop, to the helper's command line. Measures the
// time from the client's write to the helper's send, against the same line written to a
// plain loopback socket and read by one thread (the reference).
//   build/bench/screen_input_bench [lines]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/latency.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "internal/screen/screen.hpp"
#include "lib/net/server.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo {
namespace {

using Clock = std::chrono::steady_clock;

// The time each command line reached the helper.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  int lines = 0;
  Clock::time_point last{};
  void note() {
    std::lock_guard lk(mu);
    ++lines;
    last = Clock::now();
    cv.notify_all();
  }
  Clock::time_point wait(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return lines >= n; });
    return last;
  }
};

// A helper in this process: frames from a pipe nobody writes, lines noted as they come.
class NoteHelper : public screen::Helper {
 public:
  NoteHelper(int rfd, int wfd, Arrivals* a) : reader_(rfd), rfd_(rfd), wfd_(wfd), a_(a) {}
  Status close() override {
    if (wfd_ >= 0) ::close(wfd_);
    wfd_ = -1;
    return {};
  }
  screen::ByteReader& frames() override { return reader_; }
  Status send(std::string_view line) override {
    if (line.find("\"move\"") != std::string_view::npos) a_->note();
    return {};
  }
  ~NoteHelper() override { ::close(rfd_); }

 private:
  screen::FdReader reader_;
  int rfd_, wfd_;
  Arrivals* a_;
};

void send_all(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += size_t(n);
  }
}

std::string chunk(const std::string& line) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", line.size() + 1);
  return size + line + "\n\r\n";
}

const std::string kLine = R"({"events":[{"t":"move","x":0.5,"y":0.5}],"seq":1})";

bench::Stats reference(int count) {
  int l = testing::listen_loopback(0, nullptr);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  Arrivals arr;
  std::thread reader([&] {
    int c = ::accept(l, nullptr, nullptr);
    std::string buf;
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      buf.append(b, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        buf.erase(0, nl + 1);
        arr.note();
      }
    }
    ::close(c);
  });
  int fd = testing::connect_loopback(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> lat;
  for (int i = 1; i <= count; ++i) {
    auto t = Clock::now();
    send_all(fd, "{\"t\":\"move\",\"x\":0.5,\"y\":0.5}\n");
    lat.push_back(bench::micros(arr.wait(i) - t));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::close(fd);
  reader.join();
  ::close(l);
  return bench::stats(lat);
}

bench::Stats through_the_stream(int count) {
  Arrivals arr;
  screen::Desktop::Config c;
  c.name = "bench";
  c.start = [&arr](const Context&, const std::string&) -> Result<std::shared_ptr<screen::Helper>> {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    return std::shared_ptr<screen::Helper>(std::make_shared<NoteHelper>(p[0], p[1], &arr));
  };
  c.log = std::make_shared<log::Logger>(::open("/dev/null", O_WRONLY));
  auto desk = screen::Desktop::make(c);
  auto viewer = desk->watch(Context::background(), "phone", "Phone", "", {});
  if (!viewer || !desk->claim("phone", "Phone", true)) std::abort();
  httpapi::Screens g(httpapi::Screens::Deps{});
  pair::Identity who;
  who.id = "phone";
  who.name = "Phone";
  who.role = "owner";
  net::Server server([&](net::ResponseWriter& w, net::Request& r) { g.input_stream(w, r, *desk, who, false); });
  auto listener = net::Listener::listen("127.0.0.1:0");
  if (!listener) std::abort();
  int port = listener->port();
  std::thread serving([&] { std::ignore = server.serve(*listener); });

  int fd = testing::connect_loopback(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  send_all(fd, "POST /in HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
               "Content-Type: application/x-ndjson\r\n\r\n");
  std::vector<double> lat;
  char sink[65536];
  for (int i = 1; i <= count; ++i) {
    auto t = Clock::now();
    send_all(fd, chunk(kLine));
    lat.push_back(bench::micros(arr.wait(i) - t));
    // The answer lines are read as a phone reads them.
    std::ignore = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  send_all(fd, "0\r\n\r\n");
  ::close(fd);
  std::ignore = server.shutdown(Context::background().with_timeout(std::chrono::seconds(3)));
  serving.join();
  (*viewer)->close();
  desk->close();
  return bench::stats(lat);
}

}  // namespace
}  // namespace tolvo

int main(int argc, char** argv) {
  using namespace tolvo;
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  auto ref = reference(count);
  auto got = through_the_stream(count);
  std::printf("lines: %d, one at a time\n", count);
  std::printf("reference, a plain loopback socket to one reader: median %.0f us, p99 %.0f us\n", ref.median_us,
              ref.p99_us);
  std::printf("input stream, client write to the helper's line: median %.0f us, p99 %.0f us\n", got.median_us,
              got.p99_us);
  std::printf("added: median %.0f us (limit 500 us for the whole way: %.0f us)\n", got.median_us - ref.median_us,
              got.median_us);
  bool ok = got.median_us <= 500;
  std::printf("%s\n", ok ? "ok" : "OUT OF BOUNDS");
  return ok ? 0 : 1;
}
