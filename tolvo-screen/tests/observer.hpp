#pragma once
// A window over the whole X screen that records the pointer, buttons and keys that reach it,
// keys as keysyms, as a program of the display's user would see them.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::helper::test {

struct XEvent {
  enum Type { Motion, Press, Release, KeyDown, KeyUp } type;
  int x = 0, y = 0;
  int button = 0;      // Press, Release
  uint16_t state = 0;  // modifier and button mask before the event
  uint32_t keysym = 0;
};

class Observer {
 public:
  explicit Observer(const std::string& display);
  ~Observer();
  bool ok() const { return ok_; }
  std::vector<XEvent> events();
  void clear();
  // Waits until at least n events were recorded.
  bool wait_count(size_t n);

 private:
  void run();
  struct Impl;
  Impl* impl_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<XEvent> events_;
  std::thread thread_;
};

}  // namespace tolvo::helper::test
