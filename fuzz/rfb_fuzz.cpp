// What a VNC server sends the screen helper. The first byte picks the part:
//   'h' the handshake with no password, 'p' with one: the rest is the server's side of the
//       conversation, read from a socket as the helper reads it;
//   'z' ZRLE rectangles on one 64 × 64 picture, one per part of the rest: a part is x, y,
//       width and height (a byte each) and a byte whose low bit says the data goes through the
//       connection's zlib stream, then that data.
// A handshake that succeeds must give a screen of 1 to 8192 a side and a known security; a
// rectangle that decodes must write every pixel, and the stream never gives more than asked for
// and 64 KiB.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz/fuzz.hpp"
#include "tolvo-screen/rfb.hpp"
#include "tolvo-screen/zrle.hpp"

namespace tolvo::fuzz {
namespace {

// Server bytes past a socket buffer would block the writer; a handshake needs far fewer.
constexpr size_t kHandshakeMost = 32768;

void handshake(std::string_view server, bool with_password) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) broken("no socket pair");
  server = server.substr(0, kHandshakeMost);
  for (size_t done = 0; done < server.size();) {
    ssize_t n = ::write(fds[0], server.data() + done, server.size() - done);
    if (n <= 0) broken("the socket pair took less than a handshake");
    done += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  {
    helper::RfbSocket sock(fds[1]);
    auto r = helper::rfb_handshake(sock, with_password ? std::optional<std::string>("secret") : std::nullopt);
    if (r) {
      if (r->width < 1 || r->width > 8192 || r->height < 1 || r->height > 8192) broken("a screen out of bounds");
      if (r->security != "none" && r->security != "vnc") broken("an unknown security");
      if (r->security == "vnc" && !with_password) broken("vnc security without a password");
      std::ignore = helper::rfb_setup(sock);
    } else if (helper::rfb_code_word(r.error()).empty()) {
      broken("a failure without its code");
    }
  }
  ::close(fds[0]);
}

void rectangles(std::string_view rest) {
  helper::Framebuffer fb(64, 64);
  helper::Inflater inflater;
  std::vector<uint8_t> inflated, decoded;
  for (auto part : split(rest)) {
    if (part.size() < 5) continue;
    auto b = [&](size_t i) { return static_cast<uint8_t>(part[i]); };
    const int x = b(0) % 65, y = b(1) % 65, w = b(2) % 65, h = b(3) % 65;
    const bool packed = b(4) & 1;
    std::string_view body = part.substr(5);
    if (!fb.clipped(x, y, w, h)) continue;
    const size_t want = static_cast<size_t>(w) * h * 4;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body.data());
    size_t n = body.size();
    if (packed) {
      auto got = inflater.inflate(body, want, inflated);
      if (!got) continue;
      if (*got > want + 65536 || *got > inflated.size()) broken("the stream gave more than asked for");
      bytes = inflated.data();
      n = *got;
    }
    auto st = helper::zrle_decode(bytes, n, w, h, decoded);
    if (!st) continue;
    if (decoded.size() < want) broken("a decoded rectangle is short of its pixels");
    // Every pixel is written: the reused memory's old bytes never show.
    std::vector<uint8_t> fresh;
    if (!helper::zrle_decode(bytes, n, w, h, fresh) || fresh.size() < want ||
        !std::equal(fresh.begin(), fresh.begin() + static_cast<long>(want), decoded.begin())) {
      broken("a rectangle decodes differently into reused memory");
    }
    std::lock_guard l(fb.lock);
    fb.take(x, y, w, h, decoded);
    if (fb.pixels.size() != 64u * 64 * 4) broken("the picture changed size");
  }
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto picked = fuzz::pick(data, size);
  if (!picked) return 0;
  auto [kind, in] = *picked;
  if (kind == 'h' || kind == 'p') fuzz::handshake(in, kind == 'p');
  if (kind == 'z') fuzz::rectangles(in);
  return 0;
}
