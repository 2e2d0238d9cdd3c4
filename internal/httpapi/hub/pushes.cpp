// Pushes and live activity: which phones get an event of a row change, and the counts each
// phone's live activity shows.
#include "internal/httpapi/hub/hub.hpp"

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/hub/hub_internal.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

using detail::text_of;
using detail::true_at;

ActivityCounts count_rows(const RowSet& rows, std::chrono::system_clock::time_point now) {
  ActivityCounts c;
  for (const auto& row : rows) {
    int64_t f = flags_of(row);
    if ((f & kFlagInput) || row.contains("prompt")) {
      c.needs++;
    } else if (f & kFlagWorking) {
      c.working++;
    } else if ((f & kFlagDone) && !true_at(row, "settled")) {
      auto at = row_activity(row);
      if (at && *at >= now - std::chrono::hours(24)) c.done++;
    }
  }
  return c;
}

std::vector<PushTarget> phones_for(const std::vector<PushTarget>& phones, const PushEvent& e, const std::string& project,
                                  std::chrono::system_clock::time_point now) {
  std::vector<PushTarget> out;
  for (const auto& p : phones) {
    const auto& g = p.reg.guest;
    if (g && (e.kind == "needs" || now >= g->ends || !guest_has(&*g, text_of(e.row, "id"), project))) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<PushTarget> Hub::push_phones() const {
  std::vector<PushTarget> out;
  if (!deps_.fresh_pushes) return out;
  for (auto& reg : deps_.fresh_pushes()) {
    if (!reg.decides && !reg.action) continue;
    auto key = crypto::base64_decode(reg.key);
    if (!key || key->size() != 32) continue;  // a phone without a usable key gets no pushes
    out.push_back(PushTarget{reg, *key});
  }
  return out;
}

void Hub::alert(const std::vector<PushEvent>& events) {
  if (events.empty() || !deps_.send_push) return;
  auto phones = push_phones();
  if (phones.empty()) return;
  std::map<std::string, std::string> projects;
  {
    std::lock_guard l(mu_);
    for (const auto& e : events) projects[text_of(e.row, "id")] = row_project(text_of(e.row, "id"));
  }
  const auto t = now();
  for (const auto& e : events) {
    int sent = deps_.send_push(e, phones_for(phones, e, projects[text_of(e.row, "id")], t));
    logger().info("push", {{"kind", e.kind}, {"sent", std::to_string(sent)}});
  }
}

void Hub::live_activity(const RowSet& set, Clock::time_point t) {
  if (!deps_.send_activity || !deps_.pushes) return;
  auto with_token = [](std::vector<pair::Push> regs) {
    std::erase_if(regs, [](const pair::Push& p) { return p.activity.empty(); });
    return regs;
  };
  auto regs = with_token(deps_.pushes());
  if (!regs.empty() && deps_.fresh_pushes) regs = with_token(deps_.fresh_pushes());
  if (regs.empty()) {
    activity_.clear();
    return;
  }
  const ActivityCounts all = count_rows(set, t);
  const auto wall = now();
  std::map<std::string, Sent> next;
  for (const auto& reg : regs) {
    ActivityCounts c = all;
    if (reg.guest) {
      if (wall >= reg.guest->ends) continue;
      RowSet seen;
      for (const auto& row : set) {
        if (guest_sees(&*reg.guest, row)) seen.push_back(row);
      }
      c = count_rows(seen, t);
    }
    auto old = activity_.find(reg.activity);
    bool due = old == activity_.end() || !(old->second.counts == c) ||
               (c.any() && t - old->second.at >= std::chrono::seconds(600));
    if (due && old != activity_.end() && t - old->second.at < std::chrono::seconds(15)) due = false;
    bool took = false;
    if (due) {
      nlohmann::json state{{"needs", c.needs}, {"working", c.working}, {"done", c.done}};
      int64_t stale = std::chrono::duration_cast<std::chrono::seconds>((t + std::chrono::seconds(900)).time_since_epoch()).count();
      took = deps_.send_activity(reg.activity, reg.env, state, stale);
    }
    if (took) {
      next[reg.activity] = Sent{c, t};
    } else if (old != activity_.end()) {
      next[reg.activity] = old->second;
    }
  }
  activity_ = std::move(next);
}

}  // namespace tolvo::httpapi
