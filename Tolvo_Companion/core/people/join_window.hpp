#pragma once
// The join window's content as data: one block per waiting request with its texts, the
// arming that holds Approve back for a second after each change of the list, and the names of
// this computer's projects and sessions for wording a guest's scope.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/people/joins.hpp"

namespace tolvo::companion {

class JoinApproval {
 public:
  static constexpr std::chrono::seconds arm_after{1};
  static constexpr int width = 460;

  // The scope names come through the bridge link.
  explicit JoinApproval(People& people);
  JoinApproval(const JoinApproval&) = delete;
  JoinApproval& operator=(const JoinApproval&) = delete;

  // Given the published requests after each change; restarts arming and the names read.
  void set_joins(const std::vector<JoinRequest>& joins);
  bool armed() const { return armed_; }
  const ScopeNames& names() const { return names_; }
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

  struct Line {
    std::string text;
    bool danger = false;  // the reply warning; every other line is dim
    bool operator==(const Line&) const = default;
  };
  struct Block {
    std::string id;
    std::string title;
    std::string platform;  // empty: no platform line
    std::string code;
    std::string code_label;  // "Code 0 0 4 2"
    std::string check;
    std::vector<Line> sees;
    bool deny = false;     // enabled
    bool approve = false;  // enabled
    bool deny_default = false;
    bool operator==(const Block&) const = default;
  };
  struct View {
    std::vector<Block> blocks;
    std::string empty;  // "Nobody is waiting to join." when there are no blocks
    std::string note;
  };
  View view(const std::vector<JoinRequest>& joins, std::string_view mac, bool busy, std::string_view note, Time now,
            const Calendar& calendar, std::string_view locale) const;

 private:
  Task<void> read_names();
  void changed();

  People& people_;
  std::vector<std::string> shown_, ids_;
  bool armed_ = false;
  bool any_guest_ = false;
  unsigned long generation_ = 0;
  ScopeNames names_;
  std::function<void()> on_change_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<Scope> names_task_;
};

// Takes over the people model's join hooks: its answer of the join list read as the people records,
// and each new list through one JoinQueue, whose step (open, close, stay) goes to `step`.
void attach_joins(People& people, std::function<void(JoinStep)> step);

}  // namespace tolvo::companion
