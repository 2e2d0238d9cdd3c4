#pragma once
// The X CLIPBOARD selection shared with the phone: "clip" takes ownership of it with the
// phone's text; while the watch is on, each new owner's plain text goes out as a "C" frame,
// unless it marks itself private.
#include <memory>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "tolvo-screen/loop.hpp"

namespace tolvo::helper {

inline constexpr size_t kClipMost = 49152;

// The longest prefix of whole scalars whose UTF-8 fits in most bytes.
std::string_view cut_scalars(std::string_view utf8, size_t most = kClipMost);

class Clipboard {
 public:
  Clipboard(Loop& loop, xcb_connection_t* c, xcb_screen_t* s);
  ~Clipboard();
  void write(std::string text);
  void sync(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::helper
