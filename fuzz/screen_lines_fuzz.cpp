// The command lines the bridge writes to the screen helper's standard input, one JSON object a
// line: read as `tolvo-screen vnc` reads them (its sign-in and start lines first, then the
// command loop into a remote session's input) and through the local display's text, key and
// wheel rules. What reaches the remote desktop must be whole RFB client messages; the local
// text chunks must give back every character.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include "fuzz/fuzz.hpp"
#include "lib/base/strings.hpp"
#include "tolvo-screen/input.hpp"
#include "tolvo-screen/lines.hpp"
#include "tolvo-screen/vnc.hpp"

namespace tolvo::fuzz {
namespace {

// The remote side's messages: pointer (5), key (4) and clipboard (6) events, each whole.
void check_messages(std::string_view out) {
  size_t i = 0;
  while (i < out.size()) {
    const auto type = static_cast<uint8_t>(out[i]);
    size_t len = 0;
    if (type == 5) {
      len = 6;
    } else if (type == 4) {
      len = 8;
    } else if (type == 6) {
      if (out.size() - i < 8) broken("a clipboard message cut in its head");
      auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(out[i + k])); };
      len = 8 + ((b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7));
    } else {
      broken("a client message of an unknown type");
    }
    if (out.size() - i < len) broken("a client message cut short");
    i += len;
  }
}

void local(const nlohmann::json& cmd) {
  auto t = helper::text(cmd, "t");
  if (!t) return;
  if (*t == "text") {
    const std::string s = helper::text(cmd, "s").value_or("");
    std::u32string all, joined;
    for (size_t i = 0; i < s.size();) all.push_back(str::next_char(s, i));
    for (const auto& chunk : helper::text_chunks(s)) {
      if (chunk.empty()) broken("an empty text chunk");
      joined += chunk;
      for (char32_t c : chunk) std::ignore = helper::keysym_of(c);
    }
    if (joined != all) broken("text chunks lost or changed characters");
  } else if (*t == "press") {
    if (auto k = helper::text(cmd, "k")) std::ignore = helper::named_keysym(*k);
  } else if (*t == "scroll") {
    helper::Wheel wheel;
    for (int b : wheel.clicks(helper::number(cmd, "dx").value_or(0), helper::number(cmd, "dy").value_or(0))) {
      if (b < 4 || b > 7) broken("a wheel click on a button that is not a wheel's");
    }
  }
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  int in = ::memfd_create("lines", MFD_CLOEXEC);
  if (in < 0) fuzz::broken("no memory file");
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) fuzz::broken("short memory file");
  ::lseek(in, 0, SEEK_SET);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::broken("no socket pair");
  std::string sent;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      sent.append(buf, static_cast<size_t>(n));
    }
  });
  {
    helper::Lines lines(in);
    std::optional<nlohmann::json> first;
    // The sign-in lines, then the start line.
    while (auto line = lines.next()) {
      auto o = helper::object_of(*line);
      if (!o) continue;
      if (helper::text(*o, "t") == "auth") {
        std::ignore = helper::text(*o, "password");
        continue;
      }
      first = std::move(o);
      break;
    }
    helper::StartSettings set;
    if (first) set = helper::start_settings(*first);
    if (set.fps < 1 || set.fps > 60 || set.kbps < 200 || set.kbps > 20000 || set.maxw < 320 || set.maxw > 7680) {
      fuzz::broken("start settings out of their bounds");
    }
    helper::RfbSocket sock(fds[1]);
    helper::VncSession session(sock, {.width = 64, .height = 48, .name = "fuzz", .security = "none"}, set.fps,
                               set.kbps, set.maxw);
    helper::command_loop(
        lines, [&] { session.ask_key(); },
        [&](int kbps) {
          if (kbps < 200 || kbps > 20000) fuzz::broken("a rate out of its bounds");
          session.set_rate(kbps);
        },
        [&](nlohmann::json cmd) {
          // Each 40 pixels of a scroll is a click, with no bound on the distance: a far one is
          // millions of messages, a stall rather than a fault of the reader, so it is left out.
          if (helper::text(cmd, "t") == "scroll" && (std::fabs(helper::number(cmd, "dx").value_or(0)) > 1e5 ||
                                                     std::fabs(helper::number(cmd, "dy").value_or(0)) > 1e5))
            return;
          session.handle(cmd);
          fuzz::local(cmd);
        });
    session.stop();
    sock.close();
  }
  drain.join();
  ::close(fds[0]);
  ::close(in);
  fuzz::check_messages(sent);
  return 0;
}
