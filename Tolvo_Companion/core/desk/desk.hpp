#pragma once
// The desk window's records: the elements of its one column in order and when each shows, the
// texts of the rows and alerts. Views read these; nothing here knows Qt.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/people/words.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/people/people.hpp"

namespace tolvo::companion::desk {

using Time = std::chrono::system_clock::time_point;

// The column's elements, top to bottom; the numbers are their places.
enum class Element {
  name_row = 1, rename_note, name_help, status_line, tile, reach_help, phones_heading, phones, phone_note,
  joined, owner_notices, dismiss, join_requests, invite, owner_setup, connections, screen, files, sandboxes,
  accounts, auto_resume, folders, computers, remotes, environments, appearance, login, lid, privacy, updates,
  version
};
inline constexpr int kElements = 31;

// The place of a registered card, by its name; absent for a name the column has no place for
// (such cards follow the appearance card, by their order).
std::optional<Element> place_of(std::string_view card_name);

// What the column shows for one state, in order. name_note and phone_note are the texts the
// desk shows (the desk hides the rename note once "Rename" is pressed).
struct ColumnInput {
  const PeopleState& s;
  std::string_view name_note;
  std::string_view phone_note;
};
std::vector<Element> column(const ColumnInput& in);

namespace RemoteWords {
inline constexpr std::string_view reach =
    "This Mac has to stay awake. Your iPhone finds it on this Wi-Fi and away from it, with no address to type and "
    "nothing to sign in to.";
std::string_view help(bool on);
inline std::string_view state(bool on) { return on ? "On" : "Off"; }
}  // namespace RemoteWords

namespace DeskWords {
inline constexpr std::string_view title = "Remote control";
inline constexpr std::string_view name_help = "Your iPhone uses this name.";
inline constexpr std::string_view rename_help = "The name your iPhone shows for this Mac.";
inline constexpr std::string_view name_placeholder = "Name this Mac";
inline constexpr std::string_view no_phone = "No phone yet. Open Tolvo Mobile on your iPhone.";
inline constexpr std::string_view intro =
    "From the phone, Tolvo runs the coding agents on this Mac and the computers it adds: Claude Code, Codex, Gemini, "
    "Grok, Cursor and Amazon Bedrock, and Pelk's sessions too, over SSH and in sandbox desktops.";
inline constexpr std::string_view login_title = "Open when you log in";
inline constexpr std::string_view login_help =
    "Opens Tolvo Companion when you log in to this Mac, so your phone can reach it without a visit.";
inline constexpr std::string_view login_fallback = "The Mac is ready before you open this window.";
inline constexpr std::string_view lid_title = "Stay on when closed";
inline constexpr std::string_view lid_help =
    "Keeps this Mac running with the lid closed while Tolvo Companion is open, so agents keep working. It lets go "
    "when the battery runs low.";
inline constexpr std::string_view updates_note =
    "A newer release asks on its own, about every four hours. Check now looks right away.";
inline constexpr std::string_view update_help =
    "Installs the newer version and reopens the companion. Phones disconnect for a moment.";
inline constexpr std::string_view check_help = "Looks for a newer version on the Tolvo download server now.";
inline constexpr std::string_view review_help = "Opens the request, with its code, Approve and Deny.";
inline constexpr std::string_view extend_help =
    "Moves this guest's end date later: from the end, or from now if it has passed.";
inline constexpr std::string_view remove_help =
    "Takes this device's approval away. A new invite, or for an owner the owner setup code, brings it back.";
inline constexpr std::string_view owner_help =
    "Lets this device see the screen, use the terminal, files and accounts, and invite and remove members.";
inline constexpr std::string_view member_help =
    "Takes the owner's rights away; the device stays approved as a member.";
inline constexpr std::string_view last_owner_help =
    "This is the only owner. Make another device an owner first.";
inline constexpr std::string_view notice_tail = " Not expected? Remove it above.";
// "Someone is waiting to join." or "3 people are waiting to join."
std::string join_line(const std::vector<JoinRequest>& joins);
std::string login_note(std::string_view note);
// "Version 1.2 replaces this copy. …"
std::string update_message(std::string_view version);
// A completed join or a new owner, with the tail that asks to remove it when not expected.
std::string notice(const JoinedNotice& n, Time now, const Calendar& calendar, std::string_view locale);
std::string notice(const OwnerNotice& n, Time now, const Calendar& calendar, std::string_view locale);
}  // namespace DeskWords

// One phone row: what it says, which controls it has and whether they act.
struct PhoneRow {
  std::string id, name, role;
  bool extend = false, make_owner = false, make_member = false;
  bool enabled = true;          // Extend, Make owner, Remove
  bool member_enabled = true;   // Make member
  bool member_dim = false;      // the only owner
  std::string member_help;
  static PhoneRow of(const CompanionPhone& p, const std::vector<CompanionPhone>& phones, bool busy);
};

}  // namespace tolvo::companion::desk
