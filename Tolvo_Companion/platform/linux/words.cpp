#include "Tolvo_Companion/platform/linux/words.hpp"

#include <nlohmann/json.hpp>

namespace tolvo::companion::xdg {

ScreenFound ScreenFound::read(std::string_view out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  ScreenFound f;
  if (!j.is_object()) return f;
  f.ran = true;
  auto displays = j.find("displays");
  f.display = displays != j.end() && displays->is_array() && !displays->empty();
  if (auto p = read_helper_info(out)) {
    f.screen = p->screen;
    f.input = p->input;
  }
  return f;
}

namespace ScreenWords {

std::string_view name(AccessKind k) { return k == AccessKind::screen ? "Screen capture" : "Mouse and keyboard"; }

std::string_view help(AccessKind k) {
  return k == AccessKind::screen
             ? "Lets the companion capture this screen for your iPhone, through the X server's shared-memory grab (XShm)."
             : "Lets the iPhone move the pointer and type after you take control there, through the X server's XTEST "
               "extension. Watching works without it.";
}

std::string missing(AccessKind k, const ScreenFound& found) {
  if (!found.ran)
    return "tolvo-screen, beside the bridge program, did not report on this display, so whether " +
           std::string(k == AccessKind::screen ? "the screen can be captured" : "the pointer and keys can be sent") +
           " is not known.";
  if (!found.display)
    return "tolvo-screen found no X display. Run the companion in an X11 session, or set DISPLAY to a running X "
           "server such as Xorg, Xvfb or Xvnc.";
  if (k == AccessKind::screen)
    return "This X display has no working shared-memory grab: tolvo-screen needs the XShm extension and a 24-bit "
           "screen. Start the X server with both, for example Xvfb -screen 0 1920x1080x24.";
  return "This X display has no XTEST extension, so your iPhone can watch but not move the pointer or type. Start the "
         "X server with XTEST, which Xorg, Xvfb and Xvnc turn on unless told otherwise.";
}

std::string elsewhere(AccessKind k) {
  return "Tolvo Companion did not start the bridge sharing this screen, so that bridge's own X display decides " +
         std::string(name(k)) +
         ", not the companion's. Stop that bridge (tolvo down, if tolvo up started it), then quit and reopen Tolvo "
         "Companion so it starts its own.";
}

std::string mark_note(const MarkChange& change, std::string_view bundle) {
  constexpr std::string_view same =
      " Nothing needs allowing again: on this system screen sharing depends on the X display, not on the "
      "companion's identity.";
  if (change.kind == MarkChange::Kind::bundle)
    return "This version of Tolvo Companion has a new bundle ID, " + std::string(bundle) + ", in place of " +
           change.from + "." + std::string(same);
  return "This version of Tolvo Companion is signed differently from the copy that ran here before." +
         std::string(same);
}

}  // namespace ScreenWords

namespace LoginWords {
std::string refused(std::string_view autostart_dir) {
  return "Tolvo Companion could not write its autostart entry in " + std::string(autostart_dir) +
         ". Make that folder writable, then turn this on.";
}
}  // namespace LoginWords

}  // namespace tolvo::companion::xdg
