// Capture through XCB: XDamage says when the screen changed, XShm grabs it, XFixes gives the
// cursor to draw in (a grab does not hold it), libswscale scales and converts.
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tolvo-screen/capture.hpp"
#include "tolvo-screen/platform/x11.hpp"
#include "tolvo-screen/queue.hpp"
#include "tolvo-screen/scale.hpp"

namespace tolvo::helper {

struct Capture::Impl {
  Display d;
  Encoder* enc = nullptr;
  int fps = 30;
  std::function<void()> on_stop;
  XConn x;
  Shm shm;
  uint8_t damage_event = 0;
  bool cursor = false;  // XFixes is there to give the cursor
  xcb_damage_damage_t damage = 0;
  std::unique_ptr<Scaler> scaler;
  // Encoding runs beside the next grab; at most two pictures wait, a newer grab is skipped.
  std::atomic<int> in_flight{0};
  Queue encoding;
  std::jthread thread;

  Impl(const Display& disp) : d(disp) {}

  bool open() {
    if (!x) return false;
    if (!shm_grab_works(x.c, x.screen)) return false;
    if (!has_extension(x.c, &xcb_damage_id)) return false;
    damage_event = xcb_get_extension_data(x.c, &xcb_damage_id)->first_event;
    cursor = has_extension(x.c, &xcb_xfixes_id);
    XReply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(x.c, xcb_damage_query_version(x.c, 1, 1), nullptr));
    XReply<xcb_xfixes_query_version_reply_t> fv(
        cursor ? xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 4, 0), nullptr) : nullptr);
    if (!dv) return false;
    damage = xcb_generate_id(x.c);
    xcb_damage_create(x.c, damage, x.screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (!shm.open(x.c, static_cast<size_t>(d.w) * d.h * 4)) return false;
    scaler = std::make_unique<Scaler>(d.w, d.h, enc->width(), enc->height());
    xcb_flush(x.c);
    return static_cast<bool>(*scaler);
  }

  bool touches(const xcb_rectangle_t& a) const {
    return a.x < d.x + d.w && a.x + a.width > d.x && a.y < d.y + d.h && a.y + a.height > d.y;
  }

  // The cursor image of XFixes (premultiplied ARGB) over the grab.
  void draw_cursor() {
    if (!cursor) return;
    XReply<xcb_xfixes_get_cursor_image_reply_t> cur(
        xcb_xfixes_get_cursor_image_reply(x.c, xcb_xfixes_get_cursor_image(x.c), nullptr));
    if (!cur) return;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(cur.get());
    const int cx = cur->x - cur->xhot - d.x, cy = cur->y - cur->yhot - d.y;
    for (int r = 0; r < cur->height; ++r) {
      const int y = cy + r;
      if (y < 0 || y >= d.h) continue;
      for (int c = 0; c < cur->width; ++c) {
        const int xx = cx + c;
        if (xx < 0 || xx >= d.w) continue;
        const uint32_t p = px[r * cur->width + c];
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* dst = shm.data + (static_cast<size_t>(y) * d.w + xx) * 4;
        for (int k = 0; k < 3; ++k) {
          const uint32_t s = (p >> (8 * k)) & 0xFF;
          dst[k] = static_cast<uint8_t>(s + dst[k] * (255 - a) / 255);
        }
      }
    }
  }

  std::pair<int, int> pointer() {
    XReply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(x.c, xcb_query_pointer(x.c, x.screen->root), nullptr));
    if (!p) return {-1, -1};
    return {p->root_x, p->root_y};
  }

  bool grab() {
    XReply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
        x.c,
        xcb_shm_get_image(x.c, x.screen->root, static_cast<int16_t>(d.x), static_cast<int16_t>(d.y),
                          static_cast<uint16_t>(d.w), static_cast<uint16_t>(d.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          shm.seg, 0),
        nullptr));
    if (!img) return false;
    draw_cursor();
    if (in_flight.load() >= 2) return true;
    auto pic = scaler->scale(shm.data, d.w * 4);
    if (!pic) return true;
    ++in_flight;
    encoding.post([this, pic = std::move(pic), at = now_us()]() mutable {
      enc->captured(std::move(pic), at);
      --in_flight;
    });
    return true;
  }

  void run(std::stop_token st) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::microseconds(1000000 / fps);
    auto next = Clock::now();
    bool dirty = true;  // the first picture goes at once
    auto last_ptr = pointer();
    const int fd = xcb_get_file_descriptor(x.c);
    while (!st.stop_requested()) {
      while (auto* ev = xcb_poll_for_event(x.c)) {
        if ((ev->response_type & 0x7F) == damage_event + XCB_DAMAGE_NOTIFY) {
          auto* dn = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
          if (touches(dn->area)) dirty = true;
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(x.c) != 0) break;
      const auto now = Clock::now();
      if (now >= next) {
        auto p = pointer();
        if (p != last_ptr) {
          dirty = true;
          last_ptr = p;
        }
        if (dirty) {
          // The region is emptied before the grab, so a change during it reports again.
          xcb_damage_subtract(x.c, damage, XCB_NONE, XCB_NONE);
          dirty = false;
          if (!grab()) break;
          next = now + interval;
        } else {
          next = now + interval;
        }
      }
      pollfd pfd{fd, POLLIN, 0};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(wait + 1, 1, 1000)));
    }
    if (!st.stop_requested() && on_stop) on_stop();
  }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Capture::~Capture() {
  if (impl_ && impl_->thread.joinable()) {
    impl_->thread.request_stop();
    impl_->thread.join();
  }
}

std::unique_ptr<Capture> Capture::start(const Display& d, Encoder& enc, int fps, std::function<void()> on_stop) {
  auto impl = std::make_unique<Impl>(d);
  impl->enc = &enc;
  impl->fps = std::clamp(fps, 1, 60);
  impl->on_stop = std::move(on_stop);
  if (!impl->open()) return nullptr;
  Impl* p = impl.get();
  p->thread = std::jthread([p](std::stop_token st) { p->run(st); });
  return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

}  // namespace tolvo::helper
