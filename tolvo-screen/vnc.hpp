#pragma once
// One live connection of `tolvo-screen vnc`: the socket thread reads the server's updates into
// the framebuffer, an encode queue turns the picture into video at most fps times a second, and
// the reader thread turns the phone's commands into RFB input messages.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvo-screen/encoder.hpp"
#include "tolvo-screen/input.hpp"
#include "tolvo-screen/queue.hpp"
#include "tolvo-screen/rfb.hpp"
#include "tolvo-screen/scale.hpp"
#include "tolvo-screen/zrle.hpp"

namespace tolvo::helper {

// The video size for a remote screen: at most maxw wide, even sides of at least 2.
std::pair<int, int> vnc_video_size(int w, int h, int maxw);

// "--host" and "--port" read in pairs from the arguments after the command word.
struct VncTarget {
  std::string host;
  int port = 5900;
};
VncTarget vnc_arguments(const std::vector<std::string>& rest);

class VncSession {
 public:
  VncSession(RfbSocket& sock, const RfbServer& server, int fps, int kbps, int maxw);
  ~VncSession();
  bool announce();
  // Reads the server's messages until a failure ends it.
  Error run();
  void handle(const nlohmann::json& command);
  void ask_key();
  void set_rate(int kbps);
  void stop();
  bool stopping();

 private:
  Status request(bool incremental);
  Status rectangle(bool& resized);
  void changed();
  void encode();
  void pointer_event();
  void key(uint32_t keysym, bool down);

  RfbSocket& sock_;
  Framebuffer fb_;
  std::string name_;
  int fps_, kbps_, maxw_;
  Inflater inflater_;
  std::vector<uint8_t> inflated_, decoded_;  // the socket thread's, kept between rectangles
  // On the encode queue only.
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<Scaler> scaler_;
  std::array<int, 4> scaler_sizes_{};  // picture and video sizes the scaler was made for
  std::pair<int, int> out_size_{0, 0};
  // Under state_mu_.
  std::mutex state_mu_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_encode_{};
  bool clipsync_ = false;
  bool stopping_ = false;
  // The reader thread's input state.
  uint8_t buttons_ = 0;
  int px_, py_;
  Wheel wheel_;
  Queue encode_queue_;  // last: its tasks use everything above
};

}  // namespace tolvo::helper
