#include "tolvo-screen/tests/observer.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <atomic>
#include <cstdlib>

#include "lib/testing/testing.hpp"

namespace tolvo::helper::test {

struct Observer::Impl {
  xcb_connection_t* c = nullptr;
  xcb_key_symbols_t* syms = nullptr;
  std::atomic<bool> stop{false};
};

Observer::Observer(const std::string& display) : impl_(new Impl) {
  impl_->c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(impl_->c) != 0) return;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(impl_->c)).data;
  xcb_window_t w = xcb_generate_id(impl_->c);
  const uint32_t values[] = {1, XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS |
                                    XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                    XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_MOTION};
  xcb_create_window(impl_->c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(impl_->c, w);
  xcb_set_input_focus(impl_->c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));  // a round trip
  impl_->syms = xcb_key_symbols_alloc(impl_->c);
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

Observer::~Observer() {
  impl_->stop = true;
  if (thread_.joinable()) thread_.join();
  if (impl_->syms != nullptr) xcb_key_symbols_free(impl_->syms);
  xcb_disconnect(impl_->c);
  delete impl_;
}

void Observer::run() {
  auto* c = impl_->c;
  while (!impl_->stop) {
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, 50);
    while (auto* ev = xcb_poll_for_event(c)) {
      const uint8_t t = ev->response_type & 0x7F;
      XEvent e{};
      bool keep = true;
      if (t == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
        e = {XEvent::Motion, m->root_x, m->root_y, 0, m->state, 0};
      } else if (t == XCB_BUTTON_PRESS || t == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        e = {t == XCB_BUTTON_PRESS ? XEvent::Press : XEvent::Release, b->root_x, b->root_y, b->detail, b->state, 0};
      } else if (t == XCB_KEY_PRESS || t == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        const int col = (k->state & XCB_MOD_MASK_SHIFT) != 0 ? 1 : 0;
        uint32_t sym = xcb_key_symbols_get_keysym(impl_->syms, k->detail, col);
        if (sym == 0 && col == 1) sym = xcb_key_symbols_get_keysym(impl_->syms, k->detail, 0);
        e = {t == XCB_KEY_PRESS ? XEvent::KeyDown : XEvent::KeyUp, k->root_x, k->root_y, 0, k->state, sym};
      } else if (t == XCB_MAPPING_NOTIFY) {
        xcb_refresh_keyboard_mapping(impl_->syms, reinterpret_cast<xcb_mapping_notify_event_t*>(ev));
        keep = false;
      } else {
        keep = false;
      }
      std::free(ev);
      if (keep) {
        std::lock_guard l(mu_);
        events_.push_back(e);
      }
    }
    if (xcb_connection_has_error(c) != 0) return;
  }
}

std::vector<XEvent> Observer::events() {
  std::lock_guard l(mu_);
  return events_;
}

void Observer::clear() {
  std::lock_guard l(mu_);
  events_.clear();
}

bool Observer::wait_count(size_t n) {
  return testing::wait_until([&] { return events().size() >= n; }, testing::slack(std::chrono::milliseconds(10000)));
}

}  // namespace tolvo::helper::test
