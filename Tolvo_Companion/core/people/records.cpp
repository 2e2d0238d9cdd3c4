#include "Tolvo_Companion/core/people/records.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/text/lossy.hpp"

namespace tolvo::companion {

OwnerNotices OwnerNotices::decode(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  OwnerNotices n;
  if (!j.is_object()) return n;
  auto st = j.find("seenThrough");
  if (st != j.end() && !st->is_null() && !st->is_number()) return {};
  if (st != j.end() && st->is_number()) n.seen_through = st->get<double>();
  auto seen = j.find("seen");
  if (seen == j.end() || !seen->is_object()) return {};
  for (const auto& [k, v] : seen->items()) {
    if (!v.is_string()) return {};
    n.seen[k] = v.get<std::string>();
  }
  return n;
}

std::string OwnerNotices::encode() const {
  nlohmann::json j = {{"seen", seen}};
  if (seen_through) j["seenThrough"] = *seen_through;
  return j.dump();
}

std::optional<CompanionPhone> PhoneInvite::joined(const std::vector<CompanionPhone>& phones,
                                                  const std::set<std::string>& before) {
  for (const auto& p : phones)
    if (!before.contains(p.id)) return p;
  return std::nullopt;
}

std::string OwnerNotice::line(Time now, const Calendar& calendar, std::string_view locale) const {
  return name + " became an owner of this Mac at " + AccountWords::time(at, now, calendar, locale) + ".";
}

double OwnerNotices::seconds(Time t) {
  constexpr int64_t k2001 = 978307200;  // Unix seconds of 2001-01-01T00:00:00Z
  return std::chrono::duration<double>(t.time_since_epoch()).count() - double(k2001);
}

OwnerNotices::Look OwnerNotices::look(const std::optional<std::vector<CompanionPhone>>& phones, Time now) const {
  Look out{{}, *this};
  if (!phones) return out;
  if (!seen_through) {
    // The first look on this computer: owners that exist now are never reported.
    out.next.seen_through = seconds(now);
    return out;
  }
  std::vector<const CompanionPhone*> owners;
  for (const auto& p : *phones)
    if (p.role == "owner") owners.push_back(&p);
  out.next.seen.clear();
  for (const auto& [id, since] : seen)
    for (const auto* o : owners)
      if (o->id == id && o->owner_since == since) {
        out.next.seen.emplace(id, since);
        break;
      }
  for (const auto* o : owners) {
    if (!o->owner_since) continue;
    auto at = AccountWords::date(*o->owner_since);
    if (!at || seconds(*at) < *seen_through) continue;
    if (auto it = seen.find(o->id); it != seen.end() && it->second == *o->owner_since) continue;
    std::string name = o->name && !o->name->empty() ? *o->name : "iPhone";
    out.notices.push_back({o->id, std::move(name), *o->owner_since, *at});
  }
  std::stable_sort(out.notices.begin(), out.notices.end(),
                   [](const OwnerNotice& a, const OwnerNotice& b) { return a.at < b.at; });
  return out;
}

OwnerNotices OwnerNotices::made_here(std::string_view id, const std::vector<CompanionPhone>& phones) const {
  for (const auto& p : phones) {
    if (p.id != id || p.role != "owner") continue;
    if (!p.owner_since) return *this;
    OwnerNotices n = *this;
    n.seen[p.id] = *p.owner_since;
    return n;
  }
  return *this;
}

OwnerNotices::Look OwnerNotices::note(std::set<std::string>& promoted_here,
                                      const std::optional<std::vector<CompanionPhone>>& phones, Time now) const {
  OwnerNotices store = *this;
  if (phones) {
    for (auto it = promoted_here.begin(); it != promoted_here.end();) {
      bool shown = false;
      for (const auto& p : *phones) shown = shown || (p.id == *it && p.owner_since);
      if (!shown) {
        ++it;  // not yet: a later poll marks it
        continue;
      }
      store = store.made_here(*it, *phones);
      it = promoted_here.erase(it);
    }
  }
  return store.look(phones, now);
}

OwnerNotices OwnerNotices::dismiss(const std::vector<OwnerNotice>& notices) const {
  OwnerNotices n = *this;
  for (const auto& o : notices) n.seen[o.id] = o.since;
  return n;
}

}  // namespace tolvo::companion
