#pragma once
// The people of this Mac as the companion shows them: the approved phones (guests' ends read
// from the device list), pending and completed joins, and owner notices. It takes its part of
// each status the link applies and runs the phone and join actions. Lives on the executor's
// thread; every change of its state is told to each follower.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/changes.hpp"
#include "Tolvo_Companion/core/people/records.hpp"

namespace tolvo::companion {

struct PeopleState {
  std::vector<CompanionPhone> phones;
  std::string phone_note;
  bool phone_busy = false;
  std::vector<JoinRequest> joins;
  std::vector<JoinedNotice> joined;
  std::vector<OwnerNotice> owner_notices;
  std::string join_note;
  bool join_busy = false;
  bool operator==(const PeopleState&) const = default;
};

class People {
 public:
  // Takes the link's people step for as long as it lives; the owner notices already reported
  // are kept in defaults under the link's bundle.
  People(Bridge& bridge, Defaults& defaults);
  ~People();
  People(const People&) = delete;
  People& operator=(const People&) = delete;

  const PeopleState& state() const { return state_; }
  [[nodiscard]] Changes::Follow follow(std::function<void()> f) { return changes_.follow(std::move(f)); }
  Bridge& bridge() const { return bridge_; }
  // Runs an action's task on the executor, owned by this model (views start them this way).
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }

  Task<void> refresh_joins();
  void show_joins();

  // A phone action and a join answer each run one at a time (their busy flag spans the
  // refresh after), set their note only on failure and always clear the flag.
  Task<void> set_role(std::string id, bool owner);
  Task<void> remove_phone(std::string id);
  Task<void> extend_guest(CompanionPhone phone, int days);
  // The phones with guests' missing end dates read from the device list; unchanged when
  // that read fails or none is missing.
  Task<std::vector<CompanionPhone>> with_guests(std::vector<CompanionPhone> phones);
  // After the phones of a status are published: owner notices due and the store saved when
  // it changed. A status without a phone list changes nothing.
  void note_owners();
  void dismiss_owner_notices();
  Task<void> answer_join(JoinRequest request, bool approve);
  // What an invite or a join may be limited to; nothing when it cannot be read.
  Task<std::optional<ScopeList>> scope();
  // The wall clock of guest ends and owner notices (tests set it).
  std::function<Time()> wall = [] { return std::chrono::system_clock::now(); };

  // The join area reads the join lists and runs the join window.
  struct JoinLists {
    std::vector<JoinRequest> pending;
    std::vector<JoinedNotice> joined;
  };
  std::function<std::optional<JoinLists>(std::string_view body)> read_joins = [](std::string_view) {
    return std::optional<JoinLists>();
  };
  // Each new pending list, for the join window to open, close or stay.
  std::function<void(const std::vector<JoinRequest>&)> joins_taken = [](const auto&) {};
  std::function<void()> on_show_joins;

  // For tests: what the model holds.
  const OwnerNotices& owners_seen() const { return owners_seen_; }
  const std::set<std::string>& promoted_here() const { return promoted_here_; }

 private:
  template <class T>
  void publish(T PeopleState::*field, T value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    changes_.tell();
  }
  // The people part of a status, run inside the link's status task: the link may outlive
  // this model, so every resumption checks `alive` before it touches the model.
  Task<void> take_status(std::optional<std::vector<CompanionPhone>> phones, std::function<bool()> current);
  void save_owners_seen();

  Bridge& bridge_;
  Defaults& defaults_;
  PeopleState state_;
  Changes changes_;
  OwnerNotices owners_seen_;
  std::set<std::string> promoted_here_;
  // The last status applied had a phone list.
  bool phones_listed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Scope scope_;  // last: its tasks end before the fields they use
};

}  // namespace tolvo::companion
