#include "Tolvo_Companion/core/accounts/usage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

std::int64_t count(const json& v, std::string_view key) {
  return std::max<std::int64_t>(0, loose<std::int64_t>(v, key).value_or(0));
}

std::string text_or_empty(const json& v, std::string_view key) {
  auto t = loose<std::string>(v, key);
  return t ? *t : std::string();
}

// One entry per id: the first of an id stays, in the answer's order.
std::vector<LoginUsage> logins(const json& v, std::string_view key) {
  auto all = lossy_items<LoginUsage>(v, key, LoginUsage::read);
  std::vector<LoginUsage> out;
  std::unordered_set<std::string> seen;
  for (auto& u : all)
    if (seen.insert(u.id).second) out.push_back(std::move(u));
  return out;
}

}  // namespace

std::optional<std::string> trimmed_text(const json& obj, std::string_view key) {
  auto t = loose<std::string>(obj, key);
  if (!t) return std::nullopt;
  auto s = trim_space(*t);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

Result<PlanMeter> PlanMeter::read(const json& v) {
  auto used = loose<double>(v, "usedPercent");
  if (!used || !std::isfinite(*used)) return fail("a meter without a number");
  return PlanMeter{text_or_empty(v, "name"), *used, loose<std::string>(v, "resetsAt")};
}

UsageCounts UsageCounts::read(const json& v) {
  UsageCounts c;
  if (!v.is_object()) return c;
  c.turns = count(v, "turns");
  c.tokens = count(v, "tokens");
  if (auto cost = loose<double>(v, "costUSD"); cost && std::isfinite(*cost) && *cost >= 0) c.cost_usd = *cost;
  c.duration_ms = count(v, "durationMs");
  c.bare_turns = count(v, "bareTurns");
  return c;
}

bool UsageCounts::is_empty() const { return turns == 0 && tokens == 0 && (!cost_usd || *cost_usd == 0); }

Result<UsageLimitHit> UsageLimitHit::read(const json& v) {
  auto at = loose<std::string>(v, "at");
  if (!at || at->empty()) return fail("a limit with no time");
  return UsageLimitHit{*at, loose<std::string>(v, "resetsAt"), loose<std::string>(v, "text")};
}

Result<UsageDay> UsageDay::read(const json& v) {
  auto day = loose<std::string>(v, "day");
  if (!day || day->empty()) return fail("a day with no date");
  return UsageDay{*day, UsageCounts::read(v), lossy_items<UsageLimitHit>(v, "limits", UsageLimitHit::read)};
}

Result<UsageTally> UsageTally::read(const json& v) {
  auto span = loose<std::string>(v, "span");
  if (!span || span->empty()) return fail("a tally without a span");
  UsageTally t;
  t.span = *span;
  if (auto m = loose<std::string>(v, "model"); m && !m->empty()) t.model = *m;
  if (auto n = loose<std::string>(v, "name"))
    t.name = *n;
  else if (t.model)
    t.name = *t.model;
  t.input_tokens = count(v, "inputTokens");
  t.output_tokens = count(v, "outputTokens");
  t.invocations = count(v, "invocations");
  return t;
}

std::int64_t UsageTally::tokens() const {
  std::int64_t sum;
  if (__builtin_add_overflow(input_tokens, output_tokens, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

Result<LoginUsage> LoginUsage::read(const json& v) {
  auto id = trimmed_text(v, "id");
  if (!id) return fail("usage without an id");
  LoginUsage u;
  u.id = *id;
  u.provider = trimmed_text(v, "provider").value_or("");
  u.kind = trimmed_text(v, "kind").value_or("login");
  u.plan = trimmed_text(v, "plan");
  u.meters = lossy_items<PlanMeter>(v, "meters", PlanMeter::read);
  u.tallies = lossy_items<UsageTally>(v, "tallies", UsageTally::read);
  u.scope = trimmed_text(v, "scope");
  u.note = trimmed_text(v, "note");
  u.shared = trimmed_text(v, "shared");
  u.ledger_note = trimmed_text(v, "ledgerNote");
  u.checked = trimmed_text(v, "checked");
  if (auto t = v.find("today"); t != v.end()) u.today = UsageCounts::read(*t);
  if (auto w = v.find("week"); w != v.end()) u.week = UsageCounts::read(*w);
  u.days = lossy_items<UsageDay>(v, "days", UsageDay::read);
  return u;
}

std::vector<UsageTally> LoginUsage::tallies_of(std::string_view span) const {
  std::vector<UsageTally> out;
  for (const auto& t : tallies)
    if (t.span == span) out.push_back(t);
  return out;
}

std::optional<UsageTally> LoginUsage::day_tally() const {
  for (const auto& t : tallies)
    if (t.span == "24 h" && !t.model) return t;
  return std::nullopt;
}

std::vector<UsageLimitHit> LoginUsage::limits() const {
  std::vector<std::pair<Time, UsageLimitHit>> hits;
  for (const auto& d : days)
    for (const auto& h : d.limits) hits.emplace_back(AccountWords::date(h.at).value_or(Time::min()), h);
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<UsageLimitHit> out;
  out.reserve(hits.size());
  for (auto& [_, h] : hits) out.push_back(std::move(h));
  return out;
}

Result<UsageList> UsageList::read(const json& v) {
  if (!v.is_object()) return fail("usage: the answer is no object");
  return UsageList{logins(v, "accounts"), logins(v, "defaults")};
}

std::string UsageList::path(bool fresh) {
  return fresh ? "/companion/accounts/usage?fresh=1" : "/companion/accounts/usage";
}

const LoginUsage* UsageList::usage(std::string_view id) const {
  for (const auto* list : {&accounts, &defaults})
    for (const auto& u : *list)
      if (u.id == id) return &u;
  return nullptr;
}

Result<AccountHeadline> AccountHeadline::read(const json& v) {
  if (!v.is_object()) return fail("usage: a headline that is no object");
  AccountHeadline h;
  h.meter = loose(v, "meter", PlanMeter::read);
  h.tally = loose(v, "tally", UsageTally::read);
  h.note = trimmed_text(v, "note");
  h.checked = loose<std::string>(v, "checked");
  if (auto w = v.find("week"); w != v.end()) h.week = UsageCounts::read(*w);
  return h;
}

}  // namespace tolvo::companion
