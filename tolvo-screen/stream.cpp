// `tolvo-screen stream`: shares one display of the X server with the bridge.
#include <csignal>
#include <thread>

#include "tolvo-screen/capture.hpp"
#include "tolvo-screen/clipboard.hpp"
#include "tolvo-screen/commands.hpp"
#include "tolvo-screen/display.hpp"
#include "tolvo-screen/encoder.hpp"
#include "tolvo-screen/input.hpp"
#include "tolvo-screen/lines.hpp"
#include "tolvo-screen/loop.hpp"
#include "tolvo-screen/out.hpp"
#include "tolvo-screen/platform/x11.hpp"
#include "tolvo-screen/stream.hpp"

namespace tolvo::helper {

void info_command() {
  auto s = look();
  std::string out = dump(info_object(s));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::pair<int, int> picture_size(int display_w, int display_h, int maxw) {
  // A point is a pixel here, so the scale of the display is 1.
  const double bw = display_w, bh = display_h;
  const double width = std::min<double>(display_w, maxw);
  const double factor = width / std::max(bw, 1.0);
  const double height = bh * factor;
  auto even = [](double v) { return 2 * static_cast<int>(v / 2); };
  return {even(width), even(height)};
}

void stream_command(const std::string* display_arg) {
  std::signal(SIGPIPE, SIG_IGN);
  auto screen = look();
  if (screen.displays.empty()) {
    problem("no_display", "This Mac has no display to share.");
    flush_and_exit();
  }
  const Display display = pick(screen.displays, display_arg);

  Lines lines;
  auto first = lines.next();
  if (!first) std::_Exit(0);
  auto start = object_of(*first);
  if (!start || text(*start, "t") != "start") std::_Exit(0);
  const auto set = start_settings(*start);
  auto [w, h] = picture_size(display.w, display.h, set.maxw);

  nlohmann::json displays = nlohmann::json::array();
  for (const auto& d : screen.displays) displays.push_back(d.json());
  emit_json(kInfo, {{"w", w}, {"h", h}, {"display", std::to_string(display.id)}, {"displays", displays},
                    {"screen", screen.grants.screen}, {"input", screen.grants.input}});
  if (!screen.grants.screen) {
    problem("screen_permission", "Allow Tolvo Companion under Screen Recording in System Settings on this Mac.");
    flush_and_exit();
  }
  auto encoder = Encoder::make(w, h, set.fps, set.kbps);
  if (!encoder) {
    problem("encoder", "This Mac could not start its video encoder.");
    flush_and_exit();
  }
  auto capture = Capture::start(display, *encoder, set.fps, [] {
    problem("capture", "The Mac stopped sharing its screen.");
    exit_after_frames();
  });
  if (!capture) {
    problem("capture", "The Mac did not start sharing its screen.");
    flush_and_exit();
  }

  XConn x;
  Loop loop(x ? x.c : nullptr);
  Input input(x.c, x.screen, display);
  Clipboard clipboard(loop, x.c, x.screen);

  // The command thread: key frames and rates at once, the rest in order on the main loop.
  std::jthread commands([&] {
    command_loop(
        lines, [&] { encoder->ask_key(); }, [&](int k) { encoder->set_rate(k); },
        [&](nlohmann::json cmd) {
          auto t = text(cmd, "t");
          if (t == "clip") {
            loop.post([&clipboard, s = text(cmd, "s").value_or("")] { clipboard.write(s); });
          } else if (t == "clipsync") {
            loop.post([&clipboard, on = boolean(cmd, "on").value_or(false)] { clipboard.sync(on); });
          } else if (t == "first") {
            loop.post([&input, on = boolean(cmd, "on").value_or(false)] { input.phone_first = on; });
          } else {
            loop.post([&input, c = std::move(cmd)] { input.handle(c); });
          }
        });
    encoder->stop();
    flush_and_exit();
  });
  loop.run({});
}

}  // namespace tolvo::helper
