#pragma once
// H.264 for the bridge: pictures in, "V" frames out (a key flag, 8 bytes of presentation time in
// microseconds, then Annex-B with the parameter sets before every key frame). A picture is
// encoded again 0.3 s and 1.2 s later when none follows, and 0.15 s after a key-frame request
// when none came since, so a still screen still answers with pictures.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tolvo-screen/picture.hpp"
#include "tolvo-screen/queue.hpp"

namespace tolvo::helper {

// Microseconds of the monotonic clock.
uint64_t now_us();
// kbit/s limited to 200 through 20000.
int clamp_rate(int kbps);

// Appends the units of a buffer of 4-byte big-endian lengths and units as 00 00 00 01 and the
// unit; stops at a length of 0 or one past the end, keeping the units before it.
void append_annexb(std::string_view units, std::string& out);

class Encoder {
 public:
  using Sink = std::function<void(std::string payload)>;
  // nullptr when the encoder cannot be opened for the size. sink gets each "V" payload; by
  // default it is emitted.
  static std::unique_ptr<Encoder> make(int width, int height, int fps, int kbps, Sink sink = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // A captured picture: encoded now, and again later when nothing newer comes.
  void captured(PicturePtr pic, uint64_t at_us);
  // A picture of the VNC session: encoded now, nothing later.
  void encode(PicturePtr pic, uint64_t at_us);
  void ask_key();
  void set_rate(int kbps);
  // Writes the frames still inside the encoder and closes it; nothing is encoded afterwards.
  void stop();

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Impl;
  Encoder(int w, int h, Sink sink);
  void submit(const PicturePtr& pic, uint64_t at_us);  // mu_ held
  void output(const void* nals, int nnal, int size, bool key, int64_t pts);

  int width_, height_;
  Sink sink_;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // the x264 encoder, null after stop
  bool want_key_ = true;
  PicturePtr last_;
  uint64_t last_at_ = 0;
  bool any_ = false;
  uint64_t captures_ = 0;
  Queue later_;  // last: its delayed tasks touch the fields above, so it goes first
};

}  // namespace tolvo::helper
