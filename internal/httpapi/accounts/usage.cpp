// The usage answer of every login: its plan meters beside the ledger's day and week tallies,
// the short headline of an account row, and the end-of-turn hook that feeds the ledger.

#include "internal/acp/spec.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::httpapi {

namespace {

using nlohmann::json;

constexpr auto kUsageWait = std::chrono::seconds(45);
constexpr int kUsageDays = 7;
constexpr const char* kShared =
    "Threads Pelk runs on this Mac use this login too, so its plan meter counts them. The turns here are "
    "Tolvo's direct threads only.";

struct Target {
  std::string id;
  std::string provider;
  accounts::Signin signin;
};

std::string stamp(timefmt::Time t) { return timefmt::rfc3339_seconds(t); }

json counts(const accounts::Day& d) {
  json c = {{"turns", d.turns},           {"tokens", d.tokens},       {"inputTokens", d.input},
            {"outputTokens", d.output},   {"cachedTokens", d.cached}, {"limitsHit", d.limits.size()},
            {"durationMs", d.ms},         {"bareTurns", d.bare}};
  if (d.costed) c["costUSD"] = d.cost_usd;
  return c;
}

json day_row(const accounts::Day& d) {
  json row = counts(d);
  row["day"] = d.day;
  json limits = json::array();
  for (const auto& h : d.limits) {
    json l = {{"at", stamp(h.at)}};
    if (h.resets_at) l["resetsAt"] = stamp(*h.resets_at);
    if (!h.text.empty()) l["text"] = h.text;
    limits.push_back(std::move(l));
  }
  row["limits"] = std::move(limits);
  return row;
}

json meter_row(const accounts::Meter& m) {
  json j = {{"name", m.name}, {"usedPercent", m.used_percent}};
  if (m.resets_at) j["resetsAt"] = stamp(*m.resets_at);
  return j;
}

json tally_row(const accounts::Tally& t) {
  json j = {{"span", t.span},
            {"name", t.name},
            {"inputTokens", t.input},
            {"outputTokens", t.output},
            {"invocations", t.invocations}};
  if (!t.model.empty()) j["model"] = t.model;
  return j;
}

}  // namespace

nlohmann::ordered_json Accounts::usage_body(const Context& ctx, bool fresh) const {
  (void)ctx;  // the reads outlive a caller that goes away
  std::vector<Target> targets;
  for (const auto& a : deps_.store->list()) {
    accounts::Signin s{.provider = a.provider, .kind = a.kind, .home = a.home};
    if (a.kind == "token") {
      s.secret = [this, a]() -> Result<std::string> {
        auto [secret, refused] = account_secret(a);
        if (refused) return fail(Error(refused->text));
        return secret;
      };
    }
    if (a.kind == "bedrock" && a.bedrock) {
      s.region = a.bedrock->region;
      s.account = a.id;
    }
    targets.push_back({a.id, a.provider, std::move(s)});
  }
  size_t n = targets.size();
  auto checks = account_checks_now();
  for (const auto& p : accounts::kProviders) {
    if (deps_.store->default_for(p)) continue;
    std::string key = "default:" + p;
    accounts::Signin s{.provider = p, .kind = "login"};
    bool listed = deps_.usage && deps_.usage->used(key);
    if (!listed && accounts::no_meter(s).empty()) listed = checks.signed_in(p, "");
    if (listed) targets.push_back({key, p, std::move(s)});
  }
  if (deps_.meters) {
    // Readings of accounts removed since are forgotten, so the kept map does not only grow.
    std::set<std::string> keys;
    for (const auto& t : targets) keys.insert(t.id);
    deps_.meters->forget_except(keys);
  }

  std::vector<accounts::Reading> slots(targets.size());
  Context reads = Context::background().with_timeout(kUsageWait);
  {
    TaskGroup tasks;
    for (size_t i = 0; i < targets.size(); ++i) {
      tasks.start("meter-read", [&, i] {
        const Target& t = targets[i];
        if (std::string why = accounts::no_meter(t.signin); !why.empty()) {
          slots[i].note = why;
        } else if (!deps_.meters) {
          slots[i].note = "This computer does not read plan meters.";
        } else {
          slots[i] = deps_.meters->read(reads, t.id, t.signin, fresh);
        }
      });
    }
  }
  reads.cancel();
  auto t = now();
  json accounts_rows = json::array(), defaults = json::array();
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    const accounts::Reading& r = slots[i];
    std::vector<accounts::Day> days;
    if (deps_.usage) days = deps_.usage->days(target.id, t, kUsageDays);
    accounts::Day today = days.empty() ? accounts::Day{} : days.front();
    accounts::Day week = accounts::sum(days);
    json row = {{"id", target.id}, {"provider", target.provider}, {"kind", target.signin.kind}};
    json meters = json::array();
    for (const auto& m : r.meters) meters.push_back(meter_row(m));
    row["meters"] = std::move(meters);
    row["today"] = counts(today);
    row["week"] = counts(week);
    json day_rows = json::array();
    for (const auto& d : days) day_rows.push_back(day_row(d));
    row["days"] = std::move(day_rows);
    if (!r.tallies.empty()) {
      json tallies = json::array();
      for (const auto& x : r.tallies) tallies.push_back(tally_row(x));
      row["tallies"] = std::move(tallies);
    }
    if (!r.plan.empty()) row["plan"] = r.plan;
    if (!r.note.empty()) row["note"] = r.note;
    if (!r.scope.empty()) row["scope"] = r.scope;
    if (target.signin.kind == "login" && target.signin.home.empty()) row["shared"] = kShared;
    if (std::string n = accounts::ledger_note(target.provider, week.bare); !n.empty()) row["ledgerNote"] = n;
    if (r.checked) row["checked"] = stamp(*r.checked);
    (i < n ? accounts_rows : defaults).push_back(std::move(row));
  }
  nlohmann::ordered_json body;
  body["accounts"] = std::move(accounts_rows);
  body["defaults"] = std::move(defaults);
  return body;
}

void Accounts::accounts_usage(net::ResponseWriter& w, net::Request& r) {
  if (!accounts_allowed(w, r)) return;
  auto who = caller(r);
  bool fresh = r.query("fresh") == "1" && who && who->role == "owner";
  write_json(w, 200, usage_body(r.ctx, fresh));
}

void Accounts::companion_usage(net::ResponseWriter& w, net::Request& r) {
  if (!accounts_local(w, r)) return;
  write_json(w, 200, usage_body(r.ctx, r.query("fresh") == "1"));
}

std::optional<nlohmann::ordered_json> Accounts::usage_headline(const accounts::Account& a, timefmt::Time t) const {
  json h = json::object();
  std::optional<accounts::Reading> kept;
  if (deps_.meters) kept = deps_.meters->kept(a.id);
  if (kept && !kept->meters.empty()) {
    const accounts::Meter* busiest = &kept->meters.front();
    for (const auto& m : kept->meters)
      if (m.used_percent > busiest->used_percent) busiest = &m;
    h["meter"] = meter_row(*busiest);
    if (kept->checked) h["checked"] = stamp(*kept->checked);
  } else if (kept && !kept->tallies.empty()) {
    h["tally"] = tally_row(kept->tallies.front());
    if (kept->checked) h["checked"] = stamp(*kept->checked);
  } else if (kept && !kept->note.empty()) {
    h["note"] = kept->note;
  } else if (std::string why = accounts::no_meter({.provider = a.provider, .kind = a.kind, .home = a.home});
             !why.empty()) {
    h["note"] = why;
  }
  if (deps_.usage && deps_.usage->used(a.id)) {
    accounts::Day week = accounts::sum(deps_.usage->days(a.id, t, kUsageDays));
    if (week.turns > 0 || week.tokens > 0 || week.costed) {
      json wk = {{"tokens", week.tokens}, {"turns", week.turns}, {"durationMs", week.ms}, {"bareTurns", week.bare}};
      if (week.costed) wk["costUSD"] = week.cost_usd;
      h["week"] = std::move(wk);
    }
  }
  if (h.empty()) return std::nullopt;
  return nlohmann::ordered_json(h);
}

namespace {

std::string bucket_of(const acp::State& st, accounts::Store* store) {
  if (!st.account.empty()) return st.account;
  if (!acp::find(st.agent)) return "";
  if (store) {
    if (auto a = store->default_for(st.agent)) return a->id;
  }
  return "default:" + st.agent;
}

void turn_used(accounts::Ledger& ledger, accounts::Store* store, log::Logger& log, const acp::SessionPtr& s,
               const acp::Turn& t) {
  std::string bucket = bucket_of(s->state(), store);
  if (bucket.empty()) return;
  accounts::Spend sp{.turns = t.ended ? 1 : 0,
                     .took = t.ended ? t.took : std::chrono::nanoseconds(0),
                     .bare = t.ended && t.bare ? 1 : 0,
                     .input = t.used.input,
                     .output = t.used.output,
                     .cached = t.used.cached_read + t.used.cached_write,
                     .tokens = t.used.total,
                     .cost_usd = t.used.cost_usd,
                     .costed = t.used.costed,
                     .limit = std::nullopt};
  if (t.limit) sp.limit = accounts::LimitHit{.at = t.limit->seen, .resets_at = t.limit->until, .text = t.limit->text};
  if (auto st = ledger.add(bucket, t.at, sp); !st) log.warn("usage", {{"result", "not saved"}, {"err", st.error()}});
}

}  // namespace

std::string Accounts::usage_bucket(const acp::State& st) const { return bucket_of(st, deps_.store.get()); }

void Accounts::acp_turn_used(const acp::SessionPtr& s, const acp::Turn& t) const {
  if (!deps_.usage) return;
  turn_used(*deps_.usage, deps_.store.get(), logger(), s, t);
}

void Accounts::install_turn_hook() const {
  if (!deps_.acp || !deps_.usage) return;
  // The hook holds what it uses, so it stays sound whatever outlives what.
  auto log = deps_.log ? deps_.log : log::default_logger();
  deps_.acp->on_turn([ledger = deps_.usage, store = deps_.store, log](const acp::SessionPtr& s, const acp::Turn& t) {
    turn_used(*ledger, store.get(), *log, s, t);
  });
}

}  // namespace tolvo::httpapi
