#pragma once
// Streams one display of the X server into the encoder: a shared-memory grab of the display's
// rectangle after the server reported damage there (or the pointer moved), at most fps a second,
// with the cursor drawn in, scaled to the encoder's size.
#include <functional>
#include <memory>

#include "tolvo-screen/display.hpp"
#include "tolvo-screen/encoder.hpp"

namespace tolvo::helper {

class Capture {
 public:
  // nullptr when the grab cannot start (no server, no XShm or XDamage). on_stop runs once, on
  // the capture's thread, when the X connection is lost.
  static std::unique_ptr<Capture> start(const Display& d, Encoder& enc, int fps, std::function<void()> on_stop);
  ~Capture();

 private:
  struct Impl;
  explicit Capture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::helper
