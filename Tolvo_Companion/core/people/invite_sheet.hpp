#pragma once
// The invite sheet's model: the draft the form edits, making an invite and reading its code
// or link, the live invites polled every 5 s while the sheet shows, cancelling one, and this
// computer's projects and sessions for a guest. Lives on the executor's thread.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/core/people/invites.hpp"
#include "Tolvo_Companion/core/people/owner_setup_model.hpp"

namespace tolvo::companion {

struct InviteSheetState {
  InviteDraft draft;
  Time day{};
  std::optional<ScopeList> scope;
  std::string scope_note;
  std::optional<MadeInvite> made;
  InviteKind made_kind = InviteKind::qr;
  std::optional<std::string> code;  // PNG bytes of a made QR invite
  bool busy = false;
  std::string note;
  bool copied = false;
  std::set<std::string> before;
  std::vector<LiveInvite> live;
  bool live_busy = false;
  bool operator==(const InviteSheetState&) const = default;
};

class InviteSheet {
 public:
  static constexpr std::chrono::seconds poll_every{5};
  static const std::string_view not_made, older_bridge, link_unread, code_unread, not_cancelled, scope_unread;

  InviteSheet(People& people, PictureCheck decodes, WallClock wall = wall_now, Calendar calendar = Calendar::current());
  InviteSheet(const InviteSheet&) = delete;
  InviteSheet& operator=(const InviteSheet&) = delete;

  const InviteSheetState& state() const { return s_; }
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

  // While the sheet shows: the live poll (first read at once) and the role's scope read.
  void appear();
  void disappear();

  // The form's edits.
  void set_name(std::string name);
  void set_role(InviteRole role);
  void pick(bool project, const std::string& id, bool on);
  // The "Ends after" picker: "1", "7", "30" or "date".
  std::string end_tag() const;
  void choose_end(std::string_view tag);
  void set_day(Time day);

  std::optional<std::string> problem() const;
  bool can_make() const;
  void make(InviteKind kind);
  void cancel(const LiveInvite& invite);
  void invite_someone_else();
  void mark_copied();
  // The link to hand over, when a made link invite has one that can be shared.
  std::optional<std::string> shareable_link() const;
  // " joined this Mac." line of the phone that joined through a shown QR code, if one did.
  std::optional<std::string> joined_line() const;

  // The scope picker's height in points.
  static int picker_height(const ScopeList& scope);

  Task<void> load_live();
  Task<void> load_scope();

 private:
  Task<void> poll();
  Task<void> run_make(InviteKind kind);
  Task<void> run_cancel(LiveInvite invite);
  Task<void> role_task(InviteRole role);
  void changed();

  People& people_;
  Bridge& bridge_;
  PictureCheck decodes_;
  WallClock wall_;
  Calendar calendar_;
  InviteSheetState s_;
  std::function<void()> on_change_;
  Scope tasks_;
  std::unique_ptr<Scope> poll_, role_;
};

}  // namespace tolvo::companion
