#pragma once
// Screen sharing's two grants (capturing the screen, posting input): the verdict for each from
// the live checks, the screen helper's report and the history of asking; the record that keeps
// that history and the copy's identity across runs; and the words the screen card shows.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/link/status.hpp"

namespace tolvo::companion {

enum class AccessKind { screen, input };
inline constexpr AccessKind kAccessKinds[] = {AccessKind::screen, AccessKind::input};
std::string_view raw(AccessKind k);
// Exactly "screen" or "input".
std::optional<AccessKind> access_kind(std::string_view raw);
// "Screen Recording" or "Accessibility".
std::string_view pane(AccessKind k);
std::string_view settings_url(AccessKind k);
// The privacy services whose entries make up the grant.
std::vector<std::string_view> services(AccessKind k);
std::optional<bool> allows(const HelperPermissions& p, AccessKind k);
// The grants in what `tolvo-screen info` prints ({"screen": bool, "input": bool, ...}); a key
// missing or not a truth value is unknown; nothing when the text is not such an object.
std::optional<HelperPermissions> read_helper_info(std::string_view out);

enum class AccessState { allowed, ask, reopen, stale, elsewhere };
using AccessMap = std::map<AccessKind, AccessState>;

namespace AccessDecision {
AccessState state(bool app, std::optional<bool> helper, bool bridge_owned, const std::optional<std::string>& sent_by,
                  const std::string& launch, bool back);
}

// What this run of the app did about the grants.
struct AccessTrail {
  AccessTrail() = default;
  explicit AccessTrail(std::string launch, std::map<AccessKind, std::string> sent = {})
      : launch(std::move(launch)), sent(std::move(sent)) {}
  std::string launch;
  std::map<AccessKind, std::string> sent;
  std::set<AccessKind> away, back;
  bool operator==(const AccessTrail&) const = default;

  void asked(AccessKind k);
  void resigned();
  void activated();
  // True when the kind had a sent entry (the record must be written again).
  bool settle(AccessKind k);
  AccessState state(AccessKind k, bool app, std::optional<bool> helper, bool bridge_owned) const;
  std::map<std::string, std::string> saved() const;
  static std::map<AccessKind, std::string> marks(const std::optional<std::map<std::string, std::string>>& m);
};

// A fresh launch id: a random UUID in upper case.
std::string new_launch_id();

struct CompanionMark {
  std::string bundle;
  std::optional<std::string> team;
  std::optional<std::string> requirement;
  bool operator==(const CompanionMark&) const = default;
};

// permissions.json.
struct AccessRecord {
  std::optional<CompanionMark> mark;
  std::optional<std::map<std::string, std::string>> sent;
  bool operator==(const AccessRecord&) const = default;
  // Never fails: no bytes, or bytes that do not decode as a whole, give an empty record.
  static AccessRecord read(const std::optional<std::string>& bytes);
  std::string encode() const;
};

namespace AccessStore {
// "<support>/permissions.json".
std::string file(const std::string& support_dir);
AccessRecord read(const std::string& file);
// The folder is made, the bytes written atomically with mode 0600; failures are ignored.
void write(const std::string& file, const AccessRecord& record);
}  // namespace AccessStore

struct MarkChange {
  enum class Kind { bundle, signature } kind;
  std::string from;  // the earlier bundle identifier, for a bundle change
  bool operator==(const MarkChange&) const = default;
};

namespace MarkCheck {
inline constexpr std::string_view earlier_bundles[] = {"pelk.companion"};
std::optional<MarkChange> change(const std::optional<CompanionMark>& last, const CompanionMark& current,
                                 const std::vector<std::string>& earlier);
}  // namespace MarkCheck

namespace AccessWords {
inline constexpr std::string_view reopen_button = "Quit and reopen Tolvo Companion";
std::string reopen(const std::vector<AccessKind>& kinds);
std::string stale(AccessKind k, bool lines);
std::string elsewhere(AccessKind k);
std::string open(AccessKind k);
// The command lines that reset the kind's entries; none for a bundle identifier that is empty,
// starts with "-" or holds anything but ASCII letters, digits, "-" and ".".
std::vector<std::string> lines(AccessKind k, std::string_view bundle);
std::string note(const MarkChange& change, std::string_view bundle);
}  // namespace AccessWords

// The sentences of screen sharing.
namespace SharingWords {
// The floating bar's line; absent: no bar.
std::optional<std::string> bar(const CompanionScreen& s);
// The bar's second line, about Phone first.
std::optional<std::string> first(const CompanionScreen& s);
// Who watches or controls, for the screen card.
std::string watching(const CompanionScreen& s);
}  // namespace SharingWords

}  // namespace tolvo::companion
