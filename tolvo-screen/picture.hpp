#pragma once
// One picture for the encoder: planar 4:2:0 (I420), the chroma planes half the size each way.
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvo::helper {

struct Picture {
  Picture(int width, int height)
      : w(width), h(height), data(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2)) {}
  int w, h;
  std::vector<uint8_t> data;

  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + static_cast<size_t>(w) * h; }
  uint8_t* v() { return u() + static_cast<size_t>(w / 2) * (h / 2); }
};
using PicturePtr = std::shared_ptr<Picture>;

}  // namespace tolvo::helper
