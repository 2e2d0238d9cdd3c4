#pragma once
// The phone's pointer, wheel and keys on the shared display, injected through XTEST. While the
// display's own user is busy the phone is ignored for a moment, unless it comes first.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include "tolvo-screen/display.hpp"

namespace tolvo::helper {

// Local use: the phone is ignored while the display's own user was active within the last
// 2 s, except for input seen within 0.1 s of the helper's own (its echo).
struct LocalUse {
  static constexpr double kHold = 2.0, kEcho = 0.1, kWarnEvery = 2.0;
  static bool ignores_phone(double since_local, double since_posted, bool phone_first);
  static bool warns(double since_warned);
};

// Text in chunks of at most max_units UTF-16 units; a character is split only when it alone is
// longer, and then between its scalars. Each chunk is a list of scalars.
std::vector<std::u32string> text_chunks(std::string_view text, size_t max_units = 16);

// The X keysym for one Unicode scalar: line feed and tab as Return and Tab, Latin-1 as itself,
// the rest in the Unicode keysym range.
uint32_t keysym_of(char32_t c);
// The keysym of a named key ("return", "f5", ...), 0 for another name.
uint32_t named_keysym(std::string_view name);

// Scroll in 40-pixel wheel clicks with the remainder kept. Answers the clicks as X buttons
// (4 up, 5 down, 6 left, 7 right), or nothing for a distance that is not finite or out of range.
struct Wheel {
  double rest_x = 0, rest_y = 0;
  std::vector<int> clicks(double dx, double dy);
};

class Input {
 public:
  // The seconds since the display's own user last touched it, from the screen saver extension.
  using Idle = std::function<double()>;
  Input(xcb_connection_t* c, xcb_screen_t* s, const Display& d);
  ~Input();
  void handle(const nlohmann::json& command);
  bool phone_first = false;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::helper
