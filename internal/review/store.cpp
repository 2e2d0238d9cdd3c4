// The review store: each thread's turns as pairs of trees and its viewed marks, in
// "review.json"; and the two trees a review scope compares.
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/review/review.hpp"
#include "internal/review/side.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::review {

namespace fs = std::filesystem;

namespace {

// The fixed temporary name of earlier releases, left behind by a write that never finished.
constexpr std::string_view kOldTemporary = "review.json.tmp";

}  // namespace

bool Store::take(const std::string& data) {
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto all = doc.find("sessions");
  if (all == doc.end() || !all->is_object()) return false;
  for (const auto& [id, rec] : all->items()) {
    // A member that is not a record counts as missing: the thread starts afresh when touched.
    if (!rec.is_object()) continue;
    Session ses;
    if (auto t = rec.find("turns"); t != rec.end() && t->is_array()) {
      for (const auto& turn : *t) {
        if (!turn.is_object()) continue;
        Turn tr;
        if (!json::text_member(turn, "before", tr.before) || !json::text_member(turn, "after", tr.after) ||
            !json::text_member(turn, "at", tr.at))
          continue;
        ses.turns.push_back(std::move(tr));
      }
    }
    if (auto v = rec.find("viewed"); v != rec.end() && v->is_object()) {
      for (const auto& [path, blob] : v->items()) {
        if (blob.is_string() && !blob.get<std::string>().empty()) ses.viewed[path] = blob.get<std::string>();
      }
    }
    sessions_[id] = std::move(ses);
  }
  return true;
}

std::shared_ptr<Store> Store::open(const fs::path& dir, log::Logger& log) {
  std::shared_ptr<Store> s(new Store(dir / "review.json"));
  // What writes killed midway left: temporaries of today's name, and the one fixed name of old.
  std::ignore = files::sweep_temporaries(dir);
  std::error_code ec;
  fs::remove(dir / kOldTemporary, ec);
  // A damaged file is set aside, so the next save does not write over the marks it still holds.
  files::open_stored(s->path_, log, "review", [&](const std::string& data) {
    if (s->take(data)) return true;
    s->sessions_.clear();
    return false;
  });
  return s;
}

Store::Session& Store::get(const std::string& id) { return sessions_[id]; }

std::string Store::stamp() const { return timefmt::rfc3339_seconds(clock()); }

void Store::turn_started(const std::string& id, const std::string& tree) {
  std::lock_guard lock(mu_);
  auto& rec = get(id);
  // The turn already running keeps its start.
  if (!rec.turns.empty() && rec.turns.back().after.empty()) return;
  rec.turns.push_back({.before = tree, .after = {}, .at = stamp()});
  if (rec.turns.size() > kMaxTurns) rec.turns.erase(rec.turns.begin(), rec.turns.end() - kMaxTurns);
  // The turn holds in memory; the next save writes it.
  std::ignore = save_locked();
}

void Store::turn_ended(const std::string& id, const std::string& tree) {
  std::lock_guard lock(mu_);
  auto& rec = get(id);
  if (!rec.turns.empty() && rec.turns.back().after.empty()) {
    rec.turns.back().after = tree;
  } else {
    // The start was missed: the turn begins where the last one ended.
    std::string before = rec.turns.empty() ? tree : rec.turns.back().after;
    rec.turns.push_back({.before = std::move(before), .after = tree, .at = stamp()});
    if (rec.turns.size() > kMaxTurns) rec.turns.erase(rec.turns.begin(), rec.turns.end() - kMaxTurns);
  }
  std::ignore = save_locked();
}

std::vector<Turn> Store::turns(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<Turn> out;
  for (const auto& t : get(id).turns)
    if (!t.after.empty()) out.push_back(t);
  return out;
}

void Store::set_viewed(const std::string& id, const std::string& path, const std::string& blob, bool on) {
  std::lock_guard lock(mu_);
  auto& rec = get(id);
  if (on && !blob.empty()) {
    rec.viewed[path] = blob;
  } else {
    rec.viewed.erase(path);
  }
  std::ignore = save_locked();
}

bool Store::viewed(const std::string& id, const std::string& path, const std::string& blob) {
  std::lock_guard lock(mu_);
  const auto& v = get(id).viewed;
  auto it = v.find(path);
  return it != v.end() && !blob.empty() && it->second == blob;
}

Result<std::pair<std::string, std::string>> Store::range(const Context& ctx, const Git& git, const std::string& id,
                                                         const std::string& dir, const std::string& scope,
                                                         const std::vector<std::string>& bases) {
  using Pair = std::pair<std::string, std::string>;
  if (scope == "uncommitted") {
    // Two reads that need nothing of each other: HEAD's tree beside the snapshot.
    auto head = beside([&] { return git.head_tree(ctx, dir); });
    auto b = git.snapshot(ctx, dir);
    std::string a = head.get();
    if (!b) return fail(b.error());
    return Pair{std::move(a), std::move(*b)};
  }
  if (scope.empty() || scope == "changes") return git.changes_range(ctx, dir, bases);
  if (scope == "branch") {
    auto a = TRY(git.merge_base(ctx, dir, bases));
    return Pair{std::move(a), git.head_tree(ctx, dir)};
  }
  if (scope == "turn" || scope.starts_with("turn:")) {
    auto list = turns(id);
    if (list.empty()) return fail(ErrScope);
    if (scope == "turn") return Pair{list.back().before, list.back().after};
    std::string_view n = std::string_view(scope).substr(5);
    size_t k = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), k);
    if (n.empty() || ec != std::errc() || p != n.data() + n.size() || k < 1 || k > list.size()) return fail(ErrScope);
    return Pair{list[k - 1].before, list[k - 1].after};
  }
  return fail(ErrScope);
}

Status Store::save_locked() {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [id, rec] : sessions_) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!rec.turns.empty()) {
      auto& turns = j["turns"] = nlohmann::ordered_json::array();
      for (const auto& t : rec.turns) {
        nlohmann::ordered_json tj;
        tj["before"] = t.before;
        if (!t.after.empty()) tj["after"] = t.after;
        tj["at"] = t.at;
        turns.push_back(std::move(tj));
      }
    }
    if (!rec.viewed.empty()) {
      auto& v = j["viewed"] = nlohmann::ordered_json::object();
      for (const auto& [path, blob] : rec.viewed) v[path] = blob;
    }
    all[id] = std::move(j);
  }
  nlohmann::ordered_json doc;
  doc["sessions"] = std::move(all);
  TRY_WRAP(files::write_atomic(path_, json::text(doc)), "review: save");
  return {};
}

}  // namespace tolvo::review
