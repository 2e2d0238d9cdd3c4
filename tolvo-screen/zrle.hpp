#pragma once
// The pixel side of the VNC client: the remote picture (4 bytes a pixel: blue, green, red, a
// fourth byte), the connection's one zlib stream, and ZRLE rectangles.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::helper {

struct Framebuffer {
  Framebuffer(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {}
  int width, height;
  std::vector<uint8_t> pixels;
  std::mutex lock;

  void resize(int w, int h);  // takes lock itself
  bool clipped(int x, int y, int w, int h) const;  // the rectangle lies wholly inside
  // The caller holds lock; a block that does not fit changes nothing.
  void put(int x, int y, int w, int h, const uint8_t* px, size_t len);
  void copy(int from_x, int from_y, int x, int y, int w, int h);
  // As put; a block of the whole picture trades places with it instead of being copied.
  void take(int x, int y, int w, int h, std::vector<uint8_t>& px);
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  // One rectangle's compressed bytes through the stream; at most expect + 64 KiB come out.
  Result<std::vector<uint8_t>> inflate(std::string_view data, size_t expect);
  // The same into the front of out, whose memory is reused from rectangle to rectangle (it only
  // grows); the number of bytes that came out.
  Result<size_t> inflate(std::string_view data, size_t expect, std::vector<uint8_t>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// width × height pixels of a rectangle's inflated ZRLE data.
Result<std::vector<uint8_t>> zrle_decode(const std::vector<uint8_t>& data, int width, int height);
// The same from n bytes at data into out, whose memory is reused: every pixel of a rectangle that
// decodes is written.
Status zrle_decode(const uint8_t* data, size_t n, int width, int height, std::vector<uint8_t>& out);

}  // namespace tolvo::helper
