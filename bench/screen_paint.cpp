// Repaints an X display 60 times a second with moving content for the screen benchmarks:
// coloured bands that scroll, and blocks of many colours that wander over them.
//   screen_paint DISPLAY [seconds]
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: screen_paint DISPLAY [seconds]\n", stderr);
    return 2;
  }
  const double secs = argc > 2 ? std::atof(argv[2]) : 1e9;
  xcb_connection_t* c = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(c) != 0) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int W = s->width_in_pixels, H = s->height_in_pixels;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, s->root, 0, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (uint32_t frame = 0;; ++frame) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > secs) break;
    for (int band = 0; band < 24; ++band) {
      const uint32_t colour = ((band * 37 + frame) & 0xFF) << 16 | ((band * 91 + frame * 3) & 0xFF) << 8 | (band * 53 & 0xFF);
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const int16_t y = static_cast<int16_t>((band * H / 24 + frame * 4) % H);
      xcb_rectangle_t r{0, y, static_cast<uint16_t>(W), static_cast<uint16_t>(H / 24 + 1)};
      xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
    }
    for (int b = 0; b < 200; ++b) {
      const uint32_t colour = (b * 2654435761u + frame * 40503u) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const int16_t x = static_cast<int16_t>((b * 97 + frame * (b % 7 + 1) * 3) % W);
      const int16_t y = static_cast<int16_t>((b * 53 + frame * (b % 5 + 1) * 2) % H);
      xcb_rectangle_t r{x, y, static_cast<uint16_t>(20 + b % 60), static_cast<uint16_t>(12 + b % 40)};
      xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
    }
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // paced by the server
    if (xcb_connection_has_error(c) != 0) return 1;
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
