#include "Tolvo_Companion/core/people/join_window.hpp"

#include "Tolvo_Companion/core/people/words.hpp"

namespace tolvo::companion {

JoinApproval::JoinApproval(People& people) : people_(people) {}

void JoinApproval::changed() {
  if (on_change_) on_change_();
}

void JoinApproval::set_joins(const std::vector<JoinRequest>& joins) {
  std::vector<std::string> shown, ids;
  bool guest = false;
  for (const auto& r : joins) {
    shown.push_back(r.shown());
    ids.push_back(r.id);
    guest = guest || r.role == "guest";
  }
  if (shown != shown_ || generation_ == 0) {
    shown_ = std::move(shown);
    armed_ = false;
    auto g = ++generation_;
    std::weak_ptr<int> alive = alive_;
    people_.bridge().executor().post_after(arm_after, [this, alive, g] {
      if (alive.expired() || g != generation_) return;
      armed_ = true;
      changed();
    });
    changed();
  }
  if (ids != ids_ || !names_task_) {
    ids_ = std::move(ids);
    any_guest_ = guest;
    names_task_ = std::make_unique<Scope>(people_.bridge().executor());
    names_task_->spawn(read_names());
  }
}

Task<void> JoinApproval::read_names() {
  if (!any_guest_) co_return;
  auto l = co_await people_.scope();
  if (!l) co_return;
  names_ = l->names();
  changed();
}

void attach_joins(People& people, std::function<void(JoinStep)> step) {
  people.read_joins = [](std::string_view body) -> std::optional<People::JoinLists> {
    auto answer = nlohmann::json::parse(body, nullptr, false);
    auto pending = JoinRequest::list_of(answer);
    if (!pending) return std::nullopt;
    return People::JoinLists{std::move(*pending), JoinedNotice::list_of(answer)};
  };
  auto queue = std::make_shared<JoinQueue>();
  people.joins_taken = [queue, step = std::move(step)](const std::vector<JoinRequest>& joins) {
    auto s = queue->take(joins);
    if (step) step(s);
  };
}

JoinApproval::View JoinApproval::view(const std::vector<JoinRequest>& joins, std::string_view mac, bool busy,
                                      std::string_view note, Time now, const Calendar& calendar,
                                      std::string_view locale) const {
  View v;
  v.note = note;
  if (joins.empty()) v.empty = "Nobody is waiting to join.";
  for (const auto& r : joins) {
    Block b;
    b.id = r.id;
    b.title = JoinWords::title(r, mac);
    b.platform = JoinWords::platform(r);
    b.code = r.code;
    b.code_label = "Code";
    for (char c : r.code) b.code_label += std::string(" ") + c;
    b.check = JoinWords::check(r);
    for (auto& l : JoinWords::sees(r, names_, now, calendar, locale))
      b.sees.push_back({l, l == InviteWords::reply_warning});
    b.deny = !busy && r.answerable();
    b.approve = b.deny && armed_;
    b.deny_default = joins.size() == 1;
    v.blocks.push_back(std::move(b));
  }
  return v;
}

}  // namespace tolvo::companion
