#pragma once
// BGRX or BGRA pixels (4 bytes a pixel, blue first) to an I420 picture of another size.
#include <cstdint>
#include <memory>

#include "tolvo-screen/picture.hpp"

namespace tolvo::helper {

class Scaler {
 public:
  Scaler(int src_w, int src_h, int dst_w, int dst_h);
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  explicit operator bool() const { return ctx_ != nullptr; }
  // A new picture, or nullptr when the scaler could not be made.
  PicturePtr scale(const uint8_t* src, int stride);

 private:
  int dst_w_, dst_h_, src_h_;
  void* ctx_ = nullptr;
};

}  // namespace tolvo::helper
