// Input through XTEST on the helper's own X connection; idle time from MIT-SCREEN-SAVER.
#include <xcb/screensaver.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "lib/base/strings.hpp"
#include "tolvo-screen/input.hpp"
#include "tolvo-screen/lines.hpp"
#include "tolvo-screen/out.hpp"
#include "tolvo-screen/platform/x11.hpp"

namespace tolvo::helper {

namespace {
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
constexpr uint32_t kShiftL = 0xFFE1;
}  // namespace

struct Input::Impl {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* s = nullptr;
  Display d;
  bool xtest = false;
  bool saver = false;
  xcb_key_symbols_t* syms = nullptr;
  double px = 0, py = 0;
  std::set<std::string> held;
  Clock::time_point last_posted = Clock::time_point::min();
  Clock::time_point warned_local = Clock::time_point::min();
  bool warned_access = false;
  Wheel wheel;
  // Keysyms the keymap lacked, put on spare keycodes; the oldest is reused first.
  std::vector<xcb_keycode_t> spare;
  std::map<uint32_t, xcb_keycode_t> remapped;
  size_t next_spare = 0;

  ~Impl() {
    if (syms != nullptr) xcb_key_symbols_free(syms);
  }

  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? s->root : XCB_NONE, x, y, 0);
    last_posted = Clock::now();
  }

  double idle() {
    if (!saver) return 1e9;
    XReply<xcb_screensaver_query_info_reply_t> r(
        xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, s->root), nullptr));
    return r ? r->ms_since_user_input / 1000.0 : 1e9;
  }

  void find_spare() {
    const auto* setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    XReply<xcb_get_keyboard_mapping_reply_t> m(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)), nullptr));
    if (!m) return;
    const int per = m->keysyms_per_keycode;
    const xcb_keysym_t* ks = xcb_get_keyboard_mapping_keysyms(m.get());
    for (int k = 0; k < count; ++k) {
      bool empty = std::all_of(ks + k * per, ks + (k + 1) * per, [](xcb_keysym_t v) { return v == 0; });
      if (empty) spare.push_back(static_cast<xcb_keycode_t>(first + k));
    }
    // The last spare keycodes: the first ones are sometimes still read by layouts.
    std::reverse(spare.begin(), spare.end());
    if (spare.size() > 8) spare.resize(8);
  }

  // The keycode and whether Shift is needed for keysym; 0 when the keymap lacks it and no
  // keycode is spare.
  std::pair<xcb_keycode_t, bool> code_of(uint32_t keysym) {
    if (auto it = remapped.find(keysym); it != remapped.end()) return {it->second, false};
    const auto* setup = xcb_get_setup(c);
    for (int col = 0; col < 2; ++col) {
      for (int k = setup->min_keycode; k <= setup->max_keycode; ++k) {
        if (xcb_key_symbols_get_keysym(syms, static_cast<xcb_keycode_t>(k), col) == keysym) {
          return {static_cast<xcb_keycode_t>(k), col == 1};
        }
      }
    }
    if (spare.empty()) return {0, false};
    xcb_keycode_t kc = spare[next_spare++ % spare.size()];
    std::erase_if(remapped, [&](const auto& e) { return e.second == kc; });
    xcb_keysym_t both[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(c, 1, kc, 2, both);
    xcb_key_symbols_free(syms);
    syms = xcb_key_symbols_alloc(c);
    remapped[keysym] = kc;
    return {kc, false};
  }

  void key_event(uint32_t keysym, bool down) {
    auto [kc, shift] = code_of(keysym);
    if (kc != 0) fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc);
  }

  // One key, with Shift around it when its keysym sits on the shifted level.
  void tap(uint32_t keysym, bool shift_too) {
    auto [kc, shift] = code_of(keysym);
    if (kc == 0) return;
    shift = shift || shift_too;
    if (shift) key_event(kShiftL, true);
    fake(XCB_KEY_PRESS, kc);
    fake(XCB_KEY_RELEASE, kc);
    if (shift) key_event(kShiftL, false);
  }

  static uint8_t button(const std::string& b) {
    if (b == "right") return 3;
    if (b == "middle") return 2;
    return 1;
  }

  int16_t clip16(double v) { return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); }

  void type(std::string_view text, const std::vector<uint32_t>& mods) {
    for (uint32_t m : mods) key_event(m, true);
    for (const auto& chunk : text_chunks(text)) {
      for (char32_t ch : chunk) tap(keysym_of(ch), false);
    }
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key_event(*it, false);
  }

  void press(const std::string& k, const nlohmann::json& mods_json) {
    std::vector<uint32_t> mods;
    if (mods_json.is_array()) {
      for (const auto& m : mods_json) {
        if (!m.is_string()) continue;
        const auto& n = m.get_ref<const std::string&>();
        if (n == "shift") mods.push_back(kShiftL);
        else if (n == "ctrl") mods.push_back(0xFFE3);
        else if (n == "option") mods.push_back(0xFFE9);
        else if (n == "cmd") mods.push_back(0xFFEB);
      }
    }
    uint32_t sym = named_keysym(k);
    bool upper = false;
    if (sym == 0) {
      size_t i = 0;
      char32_t ch = str::next_char(k, i);
      if (i != k.size()) {
        // Not a key name and more than one character: typed as text.
        type(k, mods);
        return;
      }
      sym = keysym_of(ch);
      upper = ch >= 'A' && ch <= 'Z';
    }
    for (uint32_t m : mods) key_event(m, true);
    tap(sym, upper);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key_event(*it, false);
  }

  void dispatch(const std::string& t, const nlohmann::json& cmd) {
    if (t == "move") {
      const double fx = number(cmd, "x").value_or(0.5), fy = number(cmd, "y").value_or(0.5);
      px = d.x + (d.w - 1) * fx;
      py = d.y + (d.h - 1) * fy;
      fake(XCB_MOTION_NOTIFY, 0, clip16(px), clip16(py));
    } else if (t == "down" || t == "up") {
      const auto b = text(cmd, "b").value_or("left");
      if (t == "down") held.insert(b);
      else held.erase(b);
      fake(t == "down" ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button(b));
    } else if (t == "click") {
      const auto b = text(cmd, "b").value_or("left");
      const long long n = std::clamp<long long>(whole(cmd, "n").value_or(1), 1, 3);
      // X has no click count: a double click is two clicks in a row.
      for (long long i = 0; i < n; ++i) {
        fake(XCB_BUTTON_PRESS, button(b));
        fake(XCB_BUTTON_RELEASE, button(b));
      }
    } else if (t == "scroll") {
      for (int b : wheel.clicks(number(cmd, "dx").value_or(0), number(cmd, "dy").value_or(0))) {
        fake(XCB_BUTTON_PRESS, static_cast<uint8_t>(b));
        fake(XCB_BUTTON_RELEASE, static_cast<uint8_t>(b));
      }
    } else if (t == "press") {
      auto k = text(cmd, "k");
      if (!k) return;
      press(*k, cmd.contains("mods") ? cmd["mods"] : nlohmann::json());
    } else if (t == "text") {
      if (auto s = text(cmd, "s")) type(*s, {});
    }
  }
};

Input::Input(xcb_connection_t* c, xcb_screen_t* s, const Display& d) : impl_(std::make_unique<Impl>()) {
  impl_->c = c;
  impl_->s = s;
  impl_->d = d;
  impl_->px = d.x + d.w / 2.0;
  impl_->py = d.y + d.h / 2.0;
  if (c == nullptr || s == nullptr) return;
  impl_->xtest = has_xtest(c);
  XReply<xcb_screensaver_query_version_reply_t> v(
      has_extension(c, &xcb_screensaver_id)
          ? xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr)
          : nullptr);
  impl_->saver = static_cast<bool>(v);
  impl_->syms = xcb_key_symbols_alloc(c);
  impl_->find_spare();
}

Input::~Input() = default;

void Input::handle(const nlohmann::json& command) {
  auto t = text(command, "t");
  if (!t) return;
  auto& m = *impl_;
  if (!m.xtest) {
    if (!m.warned_access) {
      m.warned_access = true;
      problem("input_permission", "Allow Tolvo Companion under Accessibility in System Settings on this Mac.");
    }
    return;
  }
  const double since_local = m.idle();
  const double since_posted = m.last_posted == Clock::time_point::min() ? 1e9 : seconds_since(m.last_posted);
  if (LocalUse::ignores_phone(since_local, since_posted, phone_first)) {
    const double since_warned = m.warned_local == Clock::time_point::min() ? 1e9 : seconds_since(m.warned_local);
    if (LocalUse::warns(since_warned)) {
      m.warned_local = Clock::now();
      problem("local_input", "Someone is using this Mac, so it ignores the phone for a moment.");
    }
    return;
  }
  m.dispatch(*t, command);
  xcb_flush(m.c);
}

}  // namespace tolvo::helper
