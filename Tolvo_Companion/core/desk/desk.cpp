#include "Tolvo_Companion/core/desk/desk.hpp"

#include <array>

#include "Tolvo_Companion/core/people/words.hpp"
#include "lib/base/time.hpp"

namespace tolvo::companion::desk {

std::optional<Element> place_of(std::string_view card_name) {
  static constexpr std::array<std::pair<std::string_view, Element>, 13> places{{
      {"People", Element::invite},
      {"Connections", Element::connections},
      {"Screen", Element::screen},
      {"Files access", Element::files},
      {"Sandboxes", Element::sandboxes},
      {"Accounts", Element::accounts},
      {"Auto-resume", Element::auto_resume},
      {"Folders", Element::folders},
      {"Computers", Element::computers},
      {"Remote desktops", Element::remotes},
      {"Environments", Element::environments},
      {"Appearance", Element::appearance},
      {"Privacy", Element::privacy},
  }};
  for (const auto& [name, e] : places)
    if (name == card_name) return e;
  return std::nullopt;
}

std::vector<Element> column(const ColumnInput& in) {
  std::vector<Element> out;
  out.reserve(kElements);
  for (int i = 1; i <= kElements; ++i) {
    auto e = Element(i);
    switch (e) {
      case Element::rename_note:
        if (in.name_note.empty()) continue;
        break;
      case Element::phone_note:
        if (in.phone_note.empty()) continue;
        break;
      case Element::joined:
        if (in.s.joined.empty()) continue;
        break;
      case Element::owner_notices:
      case Element::dismiss:
        if (in.s.owner_notices.empty()) continue;
        break;
      case Element::join_requests:
        if (in.s.joins.empty()) continue;
        break;
      default: break;
    }
    out.push_back(e);
  }
  return out;
}

namespace RemoteWords {
std::string_view help(bool on) {
  return on ? "Your approved phones can reach this Mac from anywhere. Click to turn that off; Wi-Fi still works."
            : "Click to let your approved phones reach this Mac from anywhere, through the relay.";
}
}  // namespace RemoteWords

namespace DeskWords {

std::string join_line(const std::vector<JoinRequest>& joins) {
  if (joins.size() == 1) return JoinWords::who(joins.front().name) + " is waiting to join.";
  return std::to_string(joins.size()) + " people are waiting to join.";
}

std::string login_note(std::string_view note) { return std::string(note.empty() ? login_fallback : note); }

std::string update_message(std::string_view version) {
  return "Version " + std::string(version) +
         " replaces this copy. Phones disconnect for a moment, then the companion reopens.";
}

std::string notice(const JoinedNotice& n, Time now, const Calendar& calendar, std::string_view locale) {
  return n.line(now, calendar, locale) + std::string(notice_tail);
}

std::string notice(const OwnerNotice& n, Time now, const Calendar& calendar, std::string_view locale) {
  return n.line(now, calendar, locale) + std::string(notice_tail);
}

}  // namespace DeskWords

PhoneRow PhoneRow::of(const CompanionPhone& p, const std::vector<CompanionPhone>& phones, bool busy) {
  PhoneRow r;
  r.id = p.id;
  r.name = PhoneWords::shown(p);
  r.role = PhoneWords::role(p, std::chrono::system_clock::now());
  r.extend = PhoneWords::is_guest(p);
  r.make_owner = PhoneWords::can_make_owner(p);
  r.make_member = PhoneWords::can_make_member(p);
  bool last = PhoneWords::last_owner(p, phones);
  r.enabled = !busy;
  r.member_enabled = !busy && !last;
  r.member_dim = last;
  r.member_help = std::string(last ? PhoneWords::last_owner_help : PhoneWords::member_help);
  return r;
}

}  // namespace tolvo::companion::desk
