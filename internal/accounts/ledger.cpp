#include "internal/accounts/ledger.hpp"

#include <time.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/json/json.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;
namespace ch = std::chrono;

namespace {

constexpr const char* kFile = "usage.json";

void plus(Day& d, const Spend& s) {
  d.turns += s.turns;
  d.bare += s.bare;
  d.input += s.input;
  d.output += s.output;
  d.cached += s.cached;
  d.tokens += s.tokens;
  d.cost_usd += s.cost_usd;
  int64_t ms = ch::duration_cast<ch::milliseconds>(s.took).count();
  if (ms > 0) d.ms += ms;
  d.costed = d.costed || s.costed;
  if (s.limit && d.limits.size() < kDayLimits) {
    LimitHit h = *s.limit;
    h.text = text::first_points(h.text, kLimitText);
    d.limits.push_back(std::move(h));
  }
}

nlohmann::ordered_json row_json(const Day& d) {
  nlohmann::ordered_json j;
  j["day"] = d.day;
  j["turns"] = d.turns;
  if (d.ms != 0) j["ms"] = d.ms;
  if (d.bare != 0) j["bare"] = d.bare;
  if (d.input != 0) j["input"] = d.input;
  if (d.output != 0) j["output"] = d.output;
  if (d.cached != 0) j["cached"] = d.cached;
  j["tokens"] = d.tokens;
  if (d.cost_usd != 0) j["costUSD"] = d.cost_usd;
  if (d.costed) j["costed"] = true;
  if (!d.limits.empty()) {
    auto& list = j["limits"] = nlohmann::ordered_json::array();
    for (const auto& h : d.limits) {
      nlohmann::ordered_json l;
      l["at"] = timefmt::rfc3339_or_unset(h.at);
      if (h.resets_at) l["resetsAt"] = timefmt::rfc3339_or_unset(*h.resets_at);
      if (!h.text.empty()) l["text"] = h.text;
      list.push_back(std::move(l));
    }
  }
  return j;
}

// A row as stored; nullopt when a field has the wrong type.
std::optional<Day> row_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Day d;
  auto num = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto day = j.find("day");
  if (day != j.end() && !day->is_null()) {
    if (!day->is_string()) return std::nullopt;
    d.day = day->get<std::string>();
  }
  if (!num("turns", d.turns) || !num("ms", d.ms) || !num("bare", d.bare) || !num("input", d.input) ||
      !num("output", d.output) || !num("cached", d.cached) || !num("tokens", d.tokens))
    return std::nullopt;
  if (auto c = j.find("costUSD"); c != j.end() && !c->is_null()) {
    if (!c->is_number()) return std::nullopt;
    d.cost_usd = c->get<double>();
  }
  if (auto c = j.find("costed"); c != j.end() && !c->is_null()) {
    if (!c->is_boolean()) return std::nullopt;
    d.costed = c->get<bool>();
  }
  if (auto l = j.find("limits"); l != j.end() && !l->is_null()) {
    if (!l->is_array()) return std::nullopt;
    for (const auto& e : *l) {
      if (!e.is_object()) return std::nullopt;
      LimitHit h;
      auto at = e.find("at");
      if (at == e.end() || !at->is_string()) return std::nullopt;
      auto t = timefmt::parse_rfc3339_or_unset(at->get<std::string>());
      if (!t) return std::nullopt;
      h.at = *t;
      if (auto r = e.find("resetsAt"); r != e.end() && !r->is_null()) {
        if (!r->is_string()) return std::nullopt;
        auto rt = timefmt::parse_rfc3339_or_unset(r->get<std::string>());
        if (!rt) return std::nullopt;
        h.resets_at = *rt;
      }
      if (auto x = e.find("text"); x != e.end() && !x->is_null()) {
        if (!x->is_string()) return std::nullopt;
        h.text = x->get<std::string>();
      }
      d.limits.push_back(std::move(h));
    }
  }
  return d;
}

// The buckets of a file's text; nullopt when it is not the ledger's shape.
std::optional<std::map<std::string, std::vector<Day>>> parse(std::string_view content) {
  auto j = nlohmann::json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::vector<Day>> out;
  auto b = j.find("buckets");
  if (b == j.end() || b->is_null()) return out;
  if (!b->is_object()) return std::nullopt;
  for (const auto& [name, rows] : b->items()) {
    if (!rows.is_array() && !rows.is_null()) return std::nullopt;
    std::vector<Day> list;
    if (rows.is_array()) {
      for (const auto& r : rows) {
        auto d = row_from(r);
        if (!d) return std::nullopt;
        list.push_back(std::move(*d));
      }
    }
    if (valid_bucket(name)) out[name] = std::move(list);
  }
  return out;
}

}  // namespace

bool valid_bucket(std::string_view name) {
  if (name.starts_with("default:")) return is_provider(name.substr(8));
  if (name.size() != 8) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string day_key(Time t, int back) {
  time_t secs = ch::system_clock::to_time_t(ch::floor<ch::seconds>(t));
  struct tm local {};
  ::localtime_r(&secs, &local);
  ch::year_month_day ymd{ch::year(local.tm_year + 1900), ch::month(unsigned(local.tm_mon + 1)),
                         ch::day(unsigned(local.tm_mday))};
  ymd = ch::year_month_day(ch::sys_days(ymd) - ch::days(back));
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

Day sum(const std::vector<Day>& days) {
  Day out;
  for (const auto& d : days) {
    Spend s{.turns = d.turns,
            .took = ch::milliseconds(d.ms),
            .bare = d.bare,
            .input = d.input,
            .output = d.output,
            .cached = d.cached,
            .tokens = d.tokens,
            .cost_usd = d.cost_usd,
            .costed = d.costed};
    plus(out, s);
    out.limits.insert(out.limits.end(), d.limits.begin(), d.limits.end());
  }
  return out;
}

std::string ledger_text(const std::map<std::string, std::vector<Day>>& buckets) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  auto& b = j["buckets"] = nlohmann::ordered_json::object();
  for (const auto& [name, rows] : buckets) {
    auto& list = b[name] = nlohmann::ordered_json::array();
    for (const auto& d : rows) list.push_back(row_json(d));
  }
  return json::text(j);
}

std::shared_ptr<Ledger> Ledger::open(const std::string& dir) {
  std::shared_ptr<Ledger> l(new Ledger(dir));
  std::lock_guard g(l->mu_);
  // Without the lock (a read-only folder) the file is still read as it stands.
  auto lock = files::Lock::acquire(fs::path(dir) / kFile);
  l->reload_locked();
  return l;
}

void Ledger::reload_locked() const {
  fs::path path = fs::path(dir_) / kFile;
  auto content = files::read_stored(path);
  bool too_large = !content && content.error().is(files::ErrTooLarge);
  if (!content && !too_large) return;  // unreadable: keep what memory holds
  std::string text = content ? content->value_or("") : std::string();
  if (content && !sum_.changed(text)) return;
  if (content && !content->has_value()) {
    buckets_ = std::make_shared<Buckets>();
    sum_.note(text);
    return;
  }
  decltype(parse(text)) parsed;
  if (!too_large) parsed = parse(text);
  if (!parsed) {
    // Kept for whoever looks into it; the ledger starts afresh.
    std::ignore = set_aside_damaged(path);  // it warns; a copy that failed leaves the file as it was
    buckets_ = std::make_shared<Buckets>();
    sum_.note("");
    return;
  }
  buckets_ = std::make_shared<Buckets>(std::move(*parsed));
  sum_.note(text);
}

Status Ledger::add(const std::string& bucket, Time at, const Spend& s) {
  if (!valid_bucket(bucket)) return {};
  std::string key = day_key(at);
  std::string cut = day_key(at, kKeptDays);
  std::lock_guard g(mu_);
  TRY_STATUS(files::make_dirs(dir_));
  fs::path path = fs::path(dir_) / kFile;
  auto lock = TRY(files::Lock::acquire(path));
  reload_locked();

  auto next = std::make_shared<Buckets>(*buckets_);
  auto& rows = (*next)[bucket];
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Day& d) { return d.day == key; });
  if (it == rows.end()) {
    rows.push_back(Day{.day = key});
    std::sort(rows.begin(), rows.end(), [](const Day& a, const Day& b) { return a.day < b.day; });
    it = std::find_if(rows.begin(), rows.end(), [&](const Day& d) { return d.day == key; });
  }
  plus(*it, s);
  for (auto b = next->begin(); b != next->end();) {
    std::erase_if(b->second, [&](const Day& d) { return d.day < cut; });
    b = b->second.empty() ? next->erase(b) : std::next(b);
  }
  std::string text = ledger_text(*next);
  TRY_STATUS(files::write_atomic(path, text));
  buckets_ = std::move(next);
  sum_.note(text);
  return {};
}

std::vector<Day> Ledger::days(const std::string& bucket, Time now, int n) const {
  std::shared_ptr<const Buckets> b;
  {
    // Another bridge or command on the same folder may have added since.
    std::lock_guard g(mu_);
    reload_locked();
    b = buckets_;
  }
  const std::vector<Day>* rows = nullptr;
  if (auto it = b->find(bucket); it != b->end()) rows = &it->second;
  std::vector<Day> out;
  for (int i = 0; i < n; ++i) {
    std::string key = day_key(now, i);
    const Day* found = nullptr;
    if (rows) {
      for (const auto& d : *rows)
        if (d.day == key) found = &d;
    }
    out.push_back(found ? *found : Day{.day = key});
  }
  return out;
}

bool Ledger::used(const std::string& bucket) const {
  std::lock_guard g(mu_);
  reload_locked();
  auto it = buckets_->find(bucket);
  return it != buckets_->end() && !it->second.empty();
}

}  // namespace tolvo::accounts
