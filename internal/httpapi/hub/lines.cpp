// The line builder: row helpers, matching a pass's rows against the stored ones, and the
// act lines each change makes.
#include "internal/httpapi/hub/hub.hpp"

#include <algorithm>
#include <set>

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/hub/hub_internal.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {

using detail::text_of;
using detail::true_at;
using detail::act_text;

namespace {

std::string stamp_of(Hub::Clock::time_point t) {
  return timefmt::rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(t));
}

// The keys a restamp drops before marking the row again.
constexpr const char* kMarkKeys[] = {"seen",  "pinned", "snoozeUntil", "settled", "settledBy",
                                     "readAt", "unread", "queued",      "held"};

}  // namespace

Hub::Encoder::Encoder()
    : ser(nlohmann::detail::output_adapter<char, std::string>(out), ' ', nlohmann::json::error_handler_t::replace) {}

// encode_line into out, whose capacity is reused.
std::string& Hub::Encoder::encode(const nlohmann::json& v) {
  out.clear();
  ser.dump(v, false, false, 0);
  out.push_back('\n');
  return out;
}

std::string encode_line(const nlohmann::json& v) {
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s.push_back('\n');
  return s;
}

int64_t flags_of(const nlohmann::json& row) {
  auto it = row.find("flags");
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

void fill_row(nlohmann::json& into, const nlohmann::json& row) {
  if (row.is_object() && into.is_object()) {
    auto& to = into.get_ref<nlohmann::json::object_t&>();
    auto at = to.begin();
    // Both maps are sorted: one walk keeps the shared keys' nodes, drops the old and adds the new.
    for (const auto& [k, v] : row.get_ref<const nlohmann::json::object_t&>()) {
      while (at != to.end() && at->first < k) at = to.erase(at);
      if (at != to.end() && at->first == k) {
        fill_row(at->second, v);
        ++at;
      } else {
        at = std::next(to.emplace_hint(at, k, v));
      }
    }
    to.erase(at, to.end());
  } else if (row.is_array() && into.is_array()) {
    auto& to = into.get_ref<nlohmann::json::array_t&>();
    const auto& from = row.get_ref<const nlohmann::json::array_t&>();
    to.resize(from.size());
    for (size_t i = 0; i < from.size(); i++) fill_row(to[i], from[i]);
  } else if (row.is_string() && into.is_string()) {
    // Equal values are left unwritten: a refill of an unchanged row dirties no memory.
    auto& to = into.get_ref<std::string&>();
    if (to != row.get_ref<const std::string&>()) to = row.get_ref<const std::string&>();
  } else if (into.type() != row.type() || into != row) {
    into = row;
  }
}

void fill_rows(RowSet& into, const RowSet& rows) {
  into.resize(rows.size());
  // From the back: the pass then walks the set from the front, where the rows are still in cache.
  for (size_t i = rows.size(); i-- > 0;) fill_row(into[i], rows[i]);
}

RowSet stream_set(const RowSet& running, const RowSet& recent) {
  RowSet out;
  out.reserve(running.size() + recent.size());
  std::set<std::string> taken;
  auto add = [&](const RowSet& list, bool run) {
    for (const auto& row : list) {
      if (!row.is_object()) continue;
      const std::string& id = text_of(row, "id");
      if (id.empty() || !taken.insert(id).second) continue;
      nlohmann::json copy = row;
      copy["runtime"] = "pelk";
      copy["running"] = run;
      copy["flags"] = row_flags(copy);
      out.push_back(std::move(copy));
    }
  };
  add(running, true);
  add(recent, false);
  return out;
}

std::optional<inbox::Time> row_activity(const nlohmann::json& row) {
  for (const char* key : {"lastActivityAt", "updatedAt"}) {
    const std::string& s = text_of(row, key);
    if (s.empty()) continue;
    if (auto t = timefmt::parse_rfc3339(s)) return std::chrono::floor<std::chrono::seconds>(*t);
  }
  return std::nullopt;
}

nlohmann::json entry_json(const inbox::Entry& e) {
  nlohmann::json o = nlohmann::json::object();
  if (e.pinned) o["pinned"] = true;
  if (!e.snooze_until.empty()) o["snoozeUntil"] = e.snooze_until;
  if (e.settled) {
    o["settled"] = true;
    o["settledBy"] = e.settled_by;
  }
  if (!e.read_at.empty()) o["readAt"] = e.read_at;
  return o;
}

void inbox_row(nlohmann::json& row, const inbox::Entry& e) {
  const nlohmann::json keys = entry_json(e);
  for (const auto& [k, v] : keys.items()) row[k] = v;
  if (e.unread(row_activity(row), true_at(row, "running"))) row["unread"] = true;
}

std::vector<PushEvent> Hub::apply(RowSet& set, const std::optional<nlohmann::json>& machine, Clock::time_point t) {
  // The projects of this set are looked up only when a line goes to a guest.
  set_projects_.clear();
  applying_ = &set;
  const std::string stamp = stamp_of(t);
  // The first apply after a start only learns the rows.
  const bool notify = primed_ && deps_.push_events && deps_.send_push;
  primed_ = true;
  std::vector<PushEvent> events;
  // Rows are matched in place: a quiet pass only encodes each row into the encoder's buffer and
  // marks the stored one as seen, with no allocation and no work beyond one hash lookup per row.
  const uint64_t now_pass = ++applied_;
  rows_.reserve(set.size());
  bool same_order = order_.size() == set.size();
  size_t at = 0;
  for (auto& row : set) {
    // The next row and its stored key are asked for while this one is matched.
    if (at + 1 < set.size()) {
      prefetch_row(set[at + 1]);
      if (auto next = rows_.find(text_of(set[at + 1], "id")); next != rows_.end()) {
        prefetch_bytes(next->second.key.data(), next->second.key.size());
      }
    }
    const std::string& id = text_of(row, "id");
    if (same_order && order_[at] != id) same_order = false;
    at++;
    std::string& scratch = enc_.encode(row);
    auto old = rows_.find(id);
    // A second row with an id already seen in this set replaces the first as a new row.
    const bool known = old != rows_.end() && old->second.pass != now_pass;
    if (known && old->second.key == scratch) {
      old->second.pass = now_pass;
      continue;
    }
    if (known && notify) {
      for (auto& e : deps_.push_events(old->second.row, row)) {
        // A finished turn with queued messages still to go is no "done" yet.
        auto q = row.find("queued");
        bool waiting = q != row.end() && q->is_array() && !q->empty() && !true_at(row, "held");
        if (e.kind == "done" && waiting) continue;
        events.push_back(std::move(e));
      }
    }
    row["seen"] = stamp;
    if (old == rows_.end()) old = rows_.try_emplace(id).first;
    Stored& st = old->second;
    std::swap(st.key, scratch);  // the encoder keeps the old key's buffer for the next row
    st.row = row;
    st.pass = now_pass;
    emit(nlohmann::json{{"kind", "session"}, {"session", row}});
  }
  // What was not seen has gone. The gone lines are made while rows_ still holds those rows,
  // so each keeps its project; they go out in id order.
  std::vector<std::string> gone;
  for (const auto& [id, st] : rows_) {
    if (st.pass != now_pass) gone.push_back(id);
  }
  std::sort(gone.begin(), gone.end());
  for (const auto& id : gone) emit(nlohmann::json{{"kind", "gone"}, {"id", id}});
  for (const auto& id : gone) rows_.erase(id);
  if (!same_order) {
    order_.clear();
    order_.reserve(set.size());
    for (const auto& row : set) order_.push_back(text_of(row, "id"));
  }
  if (machine) {
    std::string k = encode_line(*machine);
    if (k != mach_key_) {
      machine_ = *machine;
      mach_key_ = std::move(k);
      emit(nlohmann::json{{"kind", "machine"}, {"machine", machine_}});
    }
  }
  set_projects_.clear();
  applying_ = nullptr;
  return events;
}

std::string Hub::row_project(const std::string& id) const {
  if (applying_ && set_projects_.empty()) {
    for (const auto& row : *applying_) set_projects_[text_of(row, "id")] = text_of(row, "projectId");
  }
  if (auto it = set_projects_.find(id); it != set_projects_.end()) return it->second;
  if (auto it = rows_.find(id); it != rows_.end()) return text_of(it->second.row, "projectId");
  return "";
}

std::string detail::act_text(int64_t seq, const std::string& kind, const char* key, const nlohmann::json& value) {
  std::string s = R"({"t":"act","seq":)" + std::to_string(seq) + R"(,"kind":)" + nlohmann::json(kind).dump() + ",\"" +
                  key + "\":";
  s += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s += "}\n";
  return s;
}

void Hub::emit(nlohmann::json act) {
  seq_++;
  act["seq"] = seq_;
  const std::string kind = act.value("kind", "");
  Kept k;
  k.seq = seq_;
  if (kind == "gone") {
    const std::string id = act.value("id", "");
    k.line = std::make_shared<const std::string>(act_text(seq_, kind, "id", id));
    auto it = rows_.find(id);
    k.scope = Scope{id, it == rows_.end() ? "" : text_of(it->second.row, "projectId")};
  } else if (kind == "machine") {
    const auto& m = act["machine"];
    k.line = std::make_shared<const std::string>(act_text(seq_, kind, "machine", m));
    if (m.is_object() && m.contains("screen")) k.act = act;
  } else {
    const auto& row = act["session"];
    k.line = std::make_shared<const std::string>(act_text(seq_, kind, "session", row));
    if (text_of(row, "runtime") == "acp" && true_at(row, "hasPane")) {
      nlohmann::json view = row;
      view["hasPane"] = false;
      k.not_owners = std::make_shared<const std::string>(act_text(seq_, kind, "session", view));
    }
    k.scope = Scope{text_of(row, "id"), text_of(row, "projectId")};
    if (!text_of(row, "continuedFrom").empty() || !text_of(row, "continuedTo").empty()) k.act = act;
  }
  ring_.push_back(std::move(k));
  while (ring_.size() > opt_.keep) ring_.pop_front();
  const Kept& kept = ring_.back();
  auto project = [this](const std::string& id) { return row_project(id); };
  for (auto it = subs_.begin(); it != subs_.end();) {
    const auto& sub = *it;
    const pair::Guest* g = sub->guest ? &*sub->guest : nullptr;
    if (kept.scope && g && !guest_has(g, kept.scope->id, kept.scope->project)) {
      ++it;
      continue;
    }
    Line bytes;
    if (g && kept.act) {
      nlohmann::json gl = guest_line(*kept.act, *g, project);
      bytes = std::make_shared<const std::string>(act_text(kept.seq, kind, kind == "machine" ? "machine" : "session",
                                                           gl[kind == "machine" ? "machine" : "session"]));
    } else {
      bytes = sub->not_owner && kept.not_owners ? kept.not_owners : kept.line;
    }
    if (!sub->ch->push(std::move(bytes))) {
      // A reader 256 lines behind is dropped; it reconnects and resumes.
      sub->ch->close();
      it = subs_.erase(it);
      continue;
    }
    ++it;
  }
}

void Hub::restamp(const std::string& id) {
  if (!deps_.inbox && !deps_.queue) return;
  std::lock_guard l(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  nlohmann::json copy = it->second.row;
  for (const char* k : kMarkKeys) copy.erase(k);
  if (deps_.inbox) inbox_row(copy, deps_.inbox->get(id));
  if (deps_.queue && deps_.queue_row) deps_.queue_row(copy, deps_.queue->get(id));
  std::string key = encode_line(copy);
  if (key == it->second.key) return;
  copy["seen"] = stamp_of(now());
  it->second = Stored{std::move(key), copy};
  emit(nlohmann::json{{"kind", "session"}, {"session", copy}});
}

// ---- inbox ----

void Hub::sweep_inbox(const RowSet& set) {
  if (!deps_.inbox) return;
  std::vector<inbox::Session> list;
  list.reserve(set.size());
  for (const auto& row : set) list.push_back({text_of(row, "id"), true_at(row, "running"), row_activity(row)});
  std::ignore = deps_.inbox->sweep(list);  // the changed ids reach phones through the marks
}

void Hub::mark_inbox(RowSet& set) {
  if (!deps_.inbox) return;
  auto all = deps_.inbox->all();
  static const inbox::Entry kZero;
  for (auto& row : set) {
    auto it = all.find(text_of(row, "id"));
    inbox_row(row, it == all.end() ? kZero : it->second);
  }
}

}  // namespace tolvo::httpapi
