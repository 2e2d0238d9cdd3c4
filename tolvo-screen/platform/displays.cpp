// Displays through XCB: RandR 1.5 monitors, the root window without them; the grants by trying
// a shared-memory grab and asking for XTEST.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

#include "tolvo-screen/display.hpp"
#include "tolvo-screen/platform/x11.hpp"

namespace tolvo::helper {
namespace {

std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
  XReply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
  if (!r) return "";
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

std::vector<Display> monitors(xcb_connection_t* c, xcb_screen_t* s) {
  std::vector<Display> out;
  XReply<xcb_randr_query_version_reply_t> v(
      has_extension(c, &xcb_randr_id) ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr)
                                      : nullptr);
  if (v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5))) {
    XReply<xcb_randr_get_monitors_reply_t> m(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, s->root, 1), nullptr));
    if (m) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const auto* mi = it.data;
        if (mi->width == 0 || mi->height == 0) continue;
        out.push_back({.id = mi->name, .name = atom_name(c, mi->name), .x = mi->x, .y = mi->y,
                       .w = mi->width, .h = mi->height, .main = mi->primary != 0});
        if (out.back().name.empty()) out.back().name = "Display " + std::to_string(mi->name);
      }
    }
  }
  if (out.empty()) {
    out.push_back({.id = 0, .name = "Display 0", .x = 0, .y = 0, .w = s->width_in_pixels,
                   .h = s->height_in_pixels, .main = true});
  }
  return out;
}

}  // namespace

bool shm_grab_works(xcb_connection_t* c, xcb_screen_t* s) {
  if (!has_extension(c, &xcb_shm_id)) return false;
  XReply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!v) return false;
  Shm shm;
  if (!shm.open(c, 4)) return false;
  XReply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
      c, xcb_shm_get_image(c, s->root, 0, 0, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm.seg, 0), nullptr));
  return static_cast<bool>(img);
}

bool has_xtest(xcb_connection_t* c) {
  if (!has_extension(c, &xcb_test_id)) return false;
  XReply<xcb_test_get_version_reply_t> v(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  return static_cast<bool>(v);
}

Screen look(const char* display_name) {
  Screen out;
  XConn x(display_name);
  if (!x) return out;
  out.displays = monitors(x.c, x.screen);
  out.grants.screen = x.screen->root_depth == 24 && shm_grab_works(x.c, x.screen);
  out.grants.input = has_xtest(x.c);
  return out;
}

}  // namespace tolvo::helper
