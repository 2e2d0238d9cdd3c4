#include "Tolvo_Companion/core/accounts/rows.hpp"

#include <unordered_set>

#include "Tolvo_Companion/core/accounts/usage_words.hpp"

namespace tolvo::companion {

std::string AccountRowModel::title() const {
  if (account && !account->label.empty()) return account->label;
  return AccountProvider::name(provider);
}

namespace AccountsListing {

std::vector<AccountRowModel> rows(const std::vector<CompanionAccount>& accounts, const UsageList* usage) {
  std::vector<AccountRowModel> out;
  std::unordered_set<std::string> ids;
  for (const auto& a : accounts) {
    AccountRowModel r{a.id, a.provider, a.kind, a, std::nullopt};
    if (usage)
      if (const auto* u = usage->usage(a.id)) r.usage = *u;
    ids.insert(a.id);
    out.push_back(std::move(r));
  }
  if (usage)
    for (const auto& d : usage->defaults)
      if (!ids.contains(d.id)) out.push_back({d.id, d.provider, "login", std::nullopt, d});
  return out;
}

UsageReading reading(const AccountRowModel& row, Time now, const Calendar& calendar, std::string_view locale) {
  UsageReading r;
  if (row.usage) {
    if (auto m = UsageWords::fullest(row.usage->meters))
      r.headline = *m;
    else if (auto t = row.usage->day_tally())
      r.headline = *t;
    else if (row.usage->note)
      r.headline = *row.usage->note;
    r.checked = row.usage->checked;
  } else if (row.account && row.account->usage) {
    const auto& h = *row.account->usage;
    if (h.meter)
      r.headline = *h.meter;
    else if (h.tally)
      r.headline = *h.tally;
    else if (h.note)
      r.headline = *h.note;
    r.checked = h.checked;
  }
  r.freshness = ReadinessFreshness::freshness(r.checked, now);
  if (r.freshness != UsageFreshness::unknown) r.line = UsageWords::checked(r.checked, now, calendar, locale);
  return r;
}

UsageCounts week(const AccountRowModel& row) {
  if (row.usage) return row.usage->week;
  if (row.account && row.account->usage) return row.account->usage->week;
  return {};
}

std::optional<std::string> bare_note(const AccountRowModel& row) {
  if (!row.usage) return std::nullopt;  // a headline's week carries no ledger note
  const auto& w = row.usage->week;
  if (w.turns < 1 || w.tokens != 0) return std::nullopt;
  return row.usage->ledger_note;
}

bool is_ready(const AccountRowModel& row) { return row.account && row.account->status == "ready"; }

}  // namespace AccountsListing

}  // namespace tolvo::companion
