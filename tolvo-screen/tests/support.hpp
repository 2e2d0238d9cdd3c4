#pragma once
// What the helper's tests share: X servers of their own (Xvfb, or Xvnc where monitors or a VNC
// peer are needed), the helper run as the bridge runs it, and its frames as they arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"

namespace tolvo::helper::test {

using namespace std::chrono_literals;

// "" when every program is on PATH, else which is missing.
std::string missing(const std::vector<std::string>& programs);
bool in_ci();

// Under CI=true a missing tool fails the test; elsewhere it skips it.
#define REQUIRE_PROGRAMS(...)                                                              \
  do {                                                                                     \
    if (auto why = ::tolvo::helper::test::missing({__VA_ARGS__}); !why.empty()) {          \
      if (::tolvo::helper::test::in_ci()) FAIL() << why;                                   \
      GTEST_SKIP() << why;                                                                 \
    }                                                                                      \
  } while (0)

// An X server on a display of its own, no TCP; ended on destruction.
class XServer {
 public:
  struct Options {
    int w = 1920, h = 1080;
    bool vnc = false;           // Xvnc instead of Xvfb
    int rfb_port = 0;           // Xvnc: the loopback port for VNC clients (0: none)
    std::string passwd_file{};  // Xvnc: VNC authentication with this vncpasswd file
    std::string security{};     // Xvnc: -SecurityTypes (default None, or VncAuth with a file)
    std::vector<std::string> extra{};  // more arguments for the server
  };
  XServer() : XServer(Options{}) {}
  explicit XServer(const Options& o);
  ~XServer();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  std::string env() const { return "DISPLAY=" + display_; }
  // Runs a program against this display; its output.
  proc::Output run(std::vector<std::string> argv, std::string_view input = {}) const;

 private:
  std::optional<proc::Child> child_;
  std::string display_;
};

// One X server for every test of a suite; SetUp checks the programs and the server.
class XSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (missing({"Xvfb"}).empty()) x_ = new XServer();
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_PROGRAMS("Xvfb", "ffprobe", "xdotool", "xclip");
    ASSERT_TRUE(x_ != nullptr && x_->ok()) << "Xvfb did not start";
  }
  static inline XServer* x_ = nullptr;
};

struct Frame {
  char kind;
  std::string payload;
  std::chrono::steady_clock::time_point at;
  nlohmann::json json() const { return nlohmann::json::parse(payload, nullptr, false); }
  bool key() const { return kind == 'V' && !payload.empty() && (payload[0] & 1) != 0; }
  uint64_t pts() const;
  std::string_view h264() const { return std::string_view(payload).substr(9); }
};

// Appends the whole frames at the start of bytes; the number of bytes they took.
size_t take_frames(std::string_view bytes, std::vector<Frame>& out);

// tolvo-screen run as the bridge runs it: lines in, frames out, read as they come.
class Helper {
 public:
  Helper(std::vector<std::string> args, std::vector<std::string> env);
  ~Helper();
  void send(std::string_view line);
  void send(const nlohmann::json& j) { send(std::string_view(j.dump())); }
  void send(const char* line) { send(std::string_view(line)); }
  void send(const std::string& line) { send(std::string_view(line)); }
  void close_input();
  // Waits until a frame satisfies pred; its index, or -1 after timeout.
  int wait_for(const std::function<bool(const Frame&)>& pred, std::chrono::milliseconds timeout = 10s);
  int wait_kind(char kind, std::chrono::milliseconds timeout = 10s) {
    return wait_for([kind](const Frame& f) { return f.kind == kind; }, timeout);
  }
  // Waits for the process to end; its exit (code -1 after timeout).
  proc::Exit wait_exit(std::chrono::milliseconds timeout = 15s);
  std::vector<Frame> frames();
  bool clean_end();  // the output ended on a frame boundary

 private:
  std::optional<proc::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::string rest_;
  bool eof_ = false;
  std::thread reader_;
};

// Decodes Annex-B H.264 with ffprobe: width, height and the number of frames, or nullopt.
struct Probe {
  int w = 0, h = 0, frames = 0;
};
std::optional<Probe> probe_h264(std::string_view annexb);

// The NAL unit types in the order they appear in an Annex-B buffer.
std::vector<int> nal_types(std::string_view annexb);

}  // namespace tolvo::helper::test
