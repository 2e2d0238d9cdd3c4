// `tolvo-screen vnc` and `vnc-test`: a remote desktop over RFB, shown the way `stream` shows
// the local display.
#include "tolvo-screen/vnc.hpp"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "tolvo-screen/clipboard.hpp"
#include "tolvo-screen/commands.hpp"
#include "tolvo-screen/lines.hpp"
#include "tolvo-screen/out.hpp"

namespace tolvo::helper {

namespace {
constexpr int32_t kRaw = 0, kCopyRect = 1, kZrle = 16, kDesktopSize = -223;
constexpr uint32_t kZrleMost = 67108864, kCutMost = 4194304;
}  // namespace

std::pair<int, int> vnc_video_size(int w, int h, int maxw) {
  const double w0 = std::min(maxw, w);
  const double scale = w0 / w;
  int vw = 2 * static_cast<int>(w0 * 0.5), vh = 2 * static_cast<int>(h * scale * 0.5);
  return {std::max(vw, 2), std::max(vh, 2)};
}

VncTarget vnc_arguments(const std::vector<std::string>& rest) {
  VncTarget t;
  for (size_t i = 0; i + 1 < rest.size(); i += 2) {
    if (rest[i] == "--host") {
      t.host = rest[i + 1];
    } else if (rest[i] == "--port") {
      const std::string& v = rest[i + 1];
      size_t digits = v.starts_with('+') || v.starts_with('-') ? 1 : 0;
      bool ok = v.size() > digits && v.size() - digits <= 9 &&
                v.find_first_not_of("0123456789", digits) == std::string::npos;
      t.port = ok ? std::atoi(v.c_str() + (v[0] == '+' ? 1 : 0)) : 5900;
    }
  }
  return t;
}

VncSession::VncSession(RfbSocket& sock, const RfbServer& server, int fps, int kbps, int maxw)
    : sock_(sock), fb_(server.width, server.height), name_(server.name), fps_(fps), kbps_(kbps), maxw_(maxw),
      px_(server.width / 2), py_(server.height / 2) {}

VncSession::~VncSession() = default;

bool VncSession::announce() {
  int W, H;
  {
    std::lock_guard l(fb_.lock);
    W = fb_.width;
    H = fb_.height;
  }
  auto [w, h] = vnc_video_size(W, H, maxw_);
  bool made = false;
  encode_queue_.sync([&, w = w, h = h] {
    if (encoder_) encoder_->stop();
    encoder_ = Encoder::make(w, h, fps_, kbps_);
    out_size_ = {w, h};
    made = encoder_ != nullptr;
  });
  nlohmann::json display = {{"id", "1"}, {"name", name_.empty() ? "Remote desktop" : name_}, {"w", W}, {"h", H}, {"main", true}};
  emit_json(kInfo, {{"w", w}, {"h", h}, {"display", "1"}, {"displays", nlohmann::json::array({display})},
                    {"screen", true}, {"input", true}});
  return made;
}

Status VncSession::request(bool incremental) {
  std::string m = {3, static_cast<char>(incremental ? 1 : 0)};
  put16(m, 0);
  put16(m, 0);
  {
    std::lock_guard l(fb_.lock);
    put16(m, static_cast<uint16_t>(fb_.width));
    put16(m, static_cast<uint16_t>(fb_.height));
  }
  return sock_.write(m);
}

Status VncSession::rectangle(bool& resized) {
  const int x = TRY(sock_.u16()), y = TRY(sock_.u16()), w = TRY(sock_.u16()), h = TRY(sock_.u16());
  const int32_t enc = TRY(sock_.i32());
  if (enc == kRaw || enc == kCopyRect || enc == kZrle) {
    std::lock_guard l(fb_.lock);
    if (!fb_.clipped(x, y, w, h)) return fail(broken("The remote desktop sent pixels outside its screen."));
  }
  switch (enc) {
    case kRaw: {
      std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
      TRY_STATUS(sock_.read_into(px.data(), px.size()));
      std::lock_guard l(fb_.lock);
      fb_.put(x, y, w, h, px.data(), px.size());
      return {};
    }
    case kCopyRect: {
      const int sx = TRY(sock_.u16()), sy = TRY(sock_.u16());
      std::lock_guard l(fb_.lock);
      fb_.copy(sx, sy, x, y, w, h);
      return {};
    }
    case kZrle: {
      const uint32_t len = TRY(sock_.u32());
      if (len > kZrleMost) return fail(broken("The remote desktop sent ZRLE data too large."));
      const std::string data = TRY(sock_.bytes(len));
      const size_t n = TRY(inflater_.inflate(data, static_cast<size_t>(w) * h * 4, inflated_));
      TRY_STATUS(zrle_decode(inflated_.data(), n, w, h, decoded_));
      std::lock_guard l(fb_.lock);
      fb_.take(x, y, w, h, decoded_);
      return {};
    }
    case kDesktopSize:
      if (w >= 1 && w <= 8192 && h >= 1 && h <= 8192) {
        fb_.resize(w, h);
        resized = true;
      }
      return {};
    default:
      return fail(broken(fmt::format(
          "The remote desktop sent pixels in an encoding this client did not ask for ({}).", enc)));
  }
}

Error VncSession::run() {
  auto loop = [&]() -> Status {
    TRY_STATUS(request(false));
    for (;;) {
      const uint8_t type = TRY(sock_.u8());
      if (type == 0) {
        TRY_STATUS(sock_.skip(1));
        const uint16_t n = TRY(sock_.u16());
        bool resized = false;
        for (uint16_t i = 0; i < n; ++i) TRY_STATUS(rectangle(resized));
        if (resized) {
          std::ignore = announce();  // without an encoder the loop goes on; a later size may make one
          ask_key();
        }
        changed();
        TRY_STATUS(request(true));
      } else if (type == 1) {
        TRY_STATUS(sock_.skip(1));
        TRY_STATUS(sock_.skip(2));
        const uint16_t n = TRY(sock_.u16());
        TRY_STATUS(sock_.skip(static_cast<size_t>(n) * 6));
      } else if (type == 2) {
      } else if (type == 3) {
        TRY_STATUS(sock_.skip(3));
        const uint32_t len = TRY(sock_.u32());
        if (len > kCutMost) return fail(broken("The remote desktop sent a clipboard too large."));
        const std::string latin1 = TRY(sock_.bytes(len));
        bool on;
        {
          std::lock_guard l(state_mu_);
          on = clipsync_;
        }
        if (on) {
          std::string text;
          for (unsigned char c : latin1) str::append_utf8(text, c);
          // Cut on a scalar boundary: the bridge drops clipboard frames that are not UTF-8.
          emit(kClip, std::string(cut_scalars(text)));
        }
      } else {
        return fail(broken(fmt::format("The remote desktop sent a message this client does not read ({}).", type)));
      }
    }
  };
  auto st = loop();
  return st ? broken("The remote desktop closed the connection.") : st.error();
}

void VncSession::changed() {
  double delay;
  {
    std::lock_guard l(state_mu_);
    if (pending_) return;
    pending_ = true;
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_encode_).count();
    delay = std::max(0.0, 1.0 / fps_ - since);
  }
  encode_queue_.post_after(std::chrono::duration<double>(delay), [this] { encode(); });
}

void VncSession::encode() {
  {
    std::lock_guard l(state_mu_);
    pending_ = false;
    last_encode_ = std::chrono::steady_clock::now();
  }
  if (!encoder_) return;
  PicturePtr pic;
  {
    std::lock_guard l(fb_.lock);
    // Made again for a new picture size or a new video size: an encode may come between a
    // resize and the announcement that follows it.
    const std::array<int, 4> sizes{fb_.width, fb_.height, out_size_.first, out_size_.second};
    if (!scaler_ || scaler_sizes_ != sizes) {
      scaler_ = std::make_unique<Scaler>(sizes[0], sizes[1], sizes[2], sizes[3]);
      scaler_sizes_ = sizes;
    }
    // Scaled straight out of the picture: one pass over it, under its lock.
    pic = scaler_->scale(fb_.pixels.data(), fb_.width * 4);
  }
  if (pic) encoder_->encode(std::move(pic), now_us());
}

void VncSession::ask_key() {
  encode_queue_.post([this] {
    if (encoder_) encoder_->ask_key();
  });
}

void VncSession::set_rate(int kbps) {
  encode_queue_.post([this, k = clamp_rate(kbps)] {
    kbps_ = k;
    if (encoder_) encoder_->set_rate(k);
  });
}

bool VncSession::stopping() {
  std::lock_guard l(state_mu_);
  return stopping_;
}

void VncSession::stop() {
  {
    std::lock_guard l(state_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  encode_queue_.sync([this] {
    if (encoder_) encoder_->stop();
  });
  sock_.close();
}

void VncSession::pointer_event() {
  std::string m = {5, static_cast<char>(buttons_)};
  put16(m, static_cast<uint16_t>(px_));
  put16(m, static_cast<uint16_t>(py_));
  std::ignore = sock_.write(m);  // a broken connection shows in the socket thread's next read
}

void VncSession::key(uint32_t keysym, bool down) {
  std::string m = {4, static_cast<char>(down ? 1 : 0), 0, 0};
  put32(m, keysym);
  std::ignore = sock_.write(m);  // as pointer_event
}

void VncSession::handle(const nlohmann::json& cmd) {
  auto t = text(cmd, "t");
  if (!t) return;
  auto mask = [&]() -> uint8_t {
    const auto b = text(cmd, "b").value_or("left");
    return b == "left" ? 1 : b == "middle" ? 2 : b == "right" ? 4 : 0;
  };
  if (*t == "move") {
    auto frac = [&](const char* k) {
      auto v = number(cmd, k);
      if (!v) return 0.5;
      return *v > 1 ? 1.0 : *v > 0 ? *v : 0.0;
    };
    const double fx = frac("x"), fy = frac("y");
    int W, H;
    {
      std::lock_guard l(fb_.lock);
      W = fb_.width;
      H = fb_.height;
    }
    px_ = static_cast<int>(fx * (W - 1));
    py_ = static_cast<int>(fy * (H - 1));
    pointer_event();
  } else if (*t == "down" || *t == "up" || *t == "click") {
    const uint8_t bit = mask();
    if (bit == 0) return;
    if (*t != "up") {
      buttons_ |= bit;
      pointer_event();
    }
    if (*t != "down") {
      buttons_ &= static_cast<uint8_t>(~bit);
      pointer_event();
    }
  } else if (*t == "scroll") {
    for (int b : wheel_.clicks(number(cmd, "dx").value_or(0), number(cmd, "dy").value_or(0))) {
      const uint8_t bit = static_cast<uint8_t>(1 << (b - 1));
      buttons_ |= bit;
      pointer_event();
      buttons_ &= static_cast<uint8_t>(~bit);
      pointer_event();
    }
  } else if (*t == "press") {
    auto k = text(cmd, "k");
    if (!k) return;
    std::vector<uint32_t> mods;
    if (auto it = cmd.find("mods"); it != cmd.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (!m.is_string()) continue;
        const auto& n = m.get_ref<const std::string&>();
        if (n == "shift") mods.push_back(0xFFE1);
        else if (n == "ctrl") mods.push_back(0xFFE3);
        else if (n == "option") mods.push_back(0xFFE9);
        else if (n == "cmd") mods.push_back(0xFFEB);
      }
    }
    uint32_t code = named_keysym(*k);
    if (code == 0) {
      size_t i = 0;
      const char32_t c = str::next_char(*k, i);
      if (k->empty() || i != k->size()) return;
      code = keysym_of(c);
    }
    for (uint32_t m : mods) key(m, true);
    key(code, true);
    key(code, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
  } else if (*t == "text") {
    auto s = text(cmd, "s");
    if (!s) return;
    size_t i = 0;
    for (int n = 0; n < 2000 && i < s->size(); ++n) {
      const uint32_t sym = keysym_of(str::next_char(*s, i));
      key(sym, true);
      key(sym, false);
    }
  } else if (*t == "clip") {
    const std::string s = text(cmd, "s").value_or("");
    std::string latin1;
    size_t i = 0;
    for (size_t n = 0; n < kClipMost && i < s.size(); ++n) {
      const char32_t c = str::next_char(s, i);
      latin1.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    std::string m = {6, 0, 0, 0};
    put32(m, static_cast<uint32_t>(latin1.size()));
    m += latin1;
    std::ignore = sock_.write(m);  // as pointer_event
  } else if (*t == "clipsync") {
    std::lock_guard l(state_mu_);
    clipsync_ = boolean(cmd, "on").value_or(false);
  }
}

namespace {

struct Auth {
  std::optional<std::string> password;
  std::optional<nlohmann::json> next;
};

Auth read_auth(Lines& lines) {
  Auth a;
  for (;;) {
    auto line = lines.next();
    if (!line) return a;
    auto o = object_of(*line);
    if (!o) continue;
    if (text(*o, "t") != "auth") {
      a.next = std::move(*o);
      return a;
    }
    a.password = text(*o, "password");
  }
}

nlohmann::json failure(const Error& e) {
  return {{"ok", false}, {"error", rfb_code_word(e)}, {"message", e.message()}};
}

}  // namespace

void vnc_test_command(const std::vector<std::string>& rest) {
  const auto target = vnc_arguments(rest);
  Lines lines;
  auto auth = read_auth(lines);
  nlohmann::json answer;
  auto sock = RfbSocket::connect(target.host, target.port);
  if (!sock) {
    answer = failure(sock.error());
  } else {
    auto server = rfb_handshake(**sock, auth.password);
    (*sock)->close();
    if (server) {
      answer = {{"ok", true}, {"name", server->name}, {"w", server->width}, {"h", server->height},
                {"security", server->security}};
    } else {
      answer = failure(server.error());
    }
  }
  const std::string out = dump(answer);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void vnc_stream_command(const std::vector<std::string>& rest) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto target = vnc_arguments(rest);
  Lines lines;
  auto auth = read_auth(lines);
  if (!auth.next || text(*auth.next, "t") != "start") std::_Exit(0);
  const auto set = start_settings(*auth.next);
  auto report = [](const Error& e) {
    problem(rfb_code_word(e), e.message());
    flush_and_exit();
  };
  auto sock = RfbSocket::connect(target.host, target.port);
  if (!sock) report(sock.error());
  auto server = rfb_handshake(**sock, auth.password);
  if (!server) report(server.error());
  if (auto st = rfb_setup(**sock); !st) report(st.error());
  VncSession session(**sock, *server, set.fps, set.kbps, set.maxw);
  if (!session.announce()) {
    problem("encoder", "This Mac could not start its video encoder.");
    flush_and_exit();
  }
  std::jthread socket_thread([&] {
    Error e = session.run();
    if (!session.stopping()) problem(rfb_code_word(e), e.message());
    session.stop();
    flush_and_exit();
  });
  std::jthread reader([&] {
    command_loop(
        lines, [&] { session.ask_key(); }, [&](int k) { session.set_rate(k); },
        [&](nlohmann::json cmd) { session.handle(cmd); });
    session.stop();
    flush_and_exit();
  });
  for (;;) pause();
}

}  // namespace tolvo::helper
