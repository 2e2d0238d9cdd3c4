#pragma once
// The displays of the X screen in DISPLAY: its RandR monitors, or the root window as one display.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::helper {

struct Display {
  uint32_t id = 0;  // the monitor's name atom
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;  // pixels, in root-window coordinates
  bool main = false;

  nlohmann::json json() const;
};

// What the helper may do on this X server: "screen" when a shared-memory grab works, "input"
// when the XTEST extension is there.
struct Grants {
  bool screen = false;
  bool input = false;
};

struct Screen {
  std::vector<Display> displays;
  Grants grants;
};

// The displays and grants of the X server named by display_name (nullptr: DISPLAY); empty
// when no server answers.
Screen look(const char* display_name = nullptr);

// {"screen", "input", "displays"}: the answer of `tolvo-screen info`.
nlohmann::json info_object(const Screen& s);

// The display to share: the one whose id is the decimal text arg, else the main one, else the
// first. displays must not be empty.
const Display& pick(const std::vector<Display>& displays, const std::string* arg);

}  // namespace tolvo::helper
