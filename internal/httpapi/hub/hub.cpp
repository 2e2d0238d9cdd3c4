// The hub's loop, its pass and the line builder.
#include "internal/httpapi/hub/hub.hpp"

#include <algorithm>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

const std::string& text_of(const nlohmann::json& row, const char* key) {
  static const std::string kEmpty;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

bool true_at(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string stamp_of(Hub::Clock::time_point t) {
  return timefmt::rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(t));
}

// The keys a restamp drops before marking the row again.
constexpr const char* kMarkKeys[] = {"seen",  "pinned", "snoozeUntil", "settled", "settledBy",
                                     "readAt", "unread", "queued",      "held"};

}  // namespace

// encode_line into a buffer the caller keeps, so its capacity is reused.
static void encode_into(std::string& out, const nlohmann::json& v) {
  nlohmann::detail::serializer<nlohmann::json> ser(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                   nlohmann::json::error_handler_t::replace);
  ser.dump(v, false, false, 0);
  out.push_back('\n');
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

// ---- LineQueue ----

bool LineQueue::push(Line line) {
  bool was_empty;
  {
    std::lock_guard l(mu_);
    if (closed_ || lines_.size() >= cap_) return false;
    was_empty = lines_.empty();
    lines_.push_back(std::move(line));
  }
  // A reader only waits on an empty queue; later lines need no wake-up of their own.
  if (was_empty) cv_.notify_one();
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void LineQueue::nudge() {
  {
    std::lock_guard l(mu_);
    nudged_ = true;
  }
  cv_.notify_all();
}

LineQueue::Got LineQueue::wait(std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point deadline) {
  cv_.wait_until(l, deadline, [&] { return !lines_.empty() || closed_ || nudged_; });
  if (!lines_.empty()) return Got::Line;
  if (closed_) return Got::Closed;
  if (nudged_) {
    nudged_ = false;
    return Got::Nudged;
  }
  return Got::Timeout;
}

LineQueue::Got LineQueue::wait_until(std::chrono::steady_clock::time_point deadline, std::string& line) {
  std::unique_lock l(mu_);
  Got got = wait(l, deadline);
  if (got == Got::Line) {
    line = *lines_.front();
    lines_.pop_front();
  }
  return got;
}

LineQueue::Got LineQueue::wait_all(std::chrono::steady_clock::time_point deadline, std::vector<Line>& lines) {
  std::unique_lock l(mu_);
  Got got = wait(l, deadline);
  if (got == Got::Line) {
    for (auto& line : lines_) lines.push_back(std::move(line));
    lines_.clear();
  }
  return got;
}

// ---- the hub ----

Hub::Hub(Deps deps, Options opt) : deps_(std::move(deps)), opt_(opt), epoch_(hex(crypto::random_bytes(8))) {
  if (deps_.machine_object) {
    machine_ = deps_.machine_object("up");
    mach_key_ = encode_line(machine_);
  }
  // The loop waits on cv_; the service's end must reach it.
  base_done_ = deps_.base.on_done([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
}

Hub::~Hub() {
  stop();
  base_done_.reset();
}

log::Logger& Hub::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

std::string Hub::view_epoch(bool not_owner) const {
  if (!not_owner) return epoch_;
  auto sum = crypto::sha256("tolvo-stream-view/not-owner\n" + epoch_);
  return hex(std::string_view(reinterpret_cast<const char*>(sum.data()), 8));
}

int64_t Hub::seq() const {
  std::lock_guard l(mu_);
  return seq_;
}

std::vector<int64_t> Hub::ring_seqs() const {
  std::lock_guard l(mu_);
  std::vector<int64_t> out;
  for (const auto& k : ring_) out.push_back(k.seq);
  return out;
}

size_t Hub::subscribers() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

bool Hub::running() const {
  std::lock_guard l(mu_);
  return cancel_.has_value();
}

void Hub::start() {
  if (cancel_) return;
  cancel_ = deps_.base.child();
  primed_ = false;
  ready_ = std::make_shared<bool>(false);
  wake_ = false;
  starts_++;
  // The loop that stopped last may still finish its pass; the new one joins it first.
  loop_ = std::thread([this, ctx = *cancel_, prev = std::move(loop_)]() mutable { loop(ctx, std::move(prev)); });
}

void Hub::stop_idle() {
  idle_gen_++;
  idle_.reset();
}

bool Hub::wanted() const { return !subs_.empty() || joining_ > 0 || push_wanted() || busy_.load(); }

bool Hub::push_wanted() const { return httpapi::rouse_wanted(deps_, false); }

bool rouse_wanted(const Hub::Deps& deps, bool queues) {
  if (queues && deps.queue && deps.queue->waiting()) return true;
  if (!deps.pushes) return false;
  const bool can_push = deps.push_events && deps.send_push, can_act = static_cast<bool>(deps.send_activity);
  if (!can_push && !can_act) return false;
  for (const auto& p : deps.pushes()) {
    if (can_push && (p.decides || p.action)) return true;
    if (can_act && !p.activity.empty()) return true;
  }
  return false;
}

void Hub::idle_check() {
  if (!cancel_ || wanted()) return;
  stop_idle();
  idle_ = Steady::now() + opt_.linger;
  cv_.notify_all();
}

void Hub::kick() {
  std::lock_guard l(mu_);
  if (!cancel_) return;
  wake_ = true;
  cv_.notify_all();
}

bool Hub::rouse_wanted() const { return httpapi::rouse_wanted(deps_, true); }

void Hub::rouse() {
  std::lock_guard l(mu_);
  if (rouse_wanted()) {
    stop_idle();
    start();
  }
  idle_check();
}

void Hub::stop() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    if (cancel_) cancel_->cancel();
    cancel_.reset();
    stop_idle();
    cv_.notify_all();
    t = std::move(loop_);
  }
  if (t.joinable()) t.join();
}

void Hub::loop(Context ctx, std::thread prev) {
  if (prev.joinable()) prev.join();
  std::shared_ptr<bool> ready;
  {
    std::lock_guard l(mu_);
    ready = ready_;
    wake_ = false;
  }
  auto mark_ready = [&] {
    std::lock_guard l(mu_);
    if (ready && !*ready) {
      *ready = true;
      cv_.notify_all();
    }
  };
  // The runtime's one-slot signal has its own wait; a small watcher hands it to cv_.
  std::jthread watch;
  if (deps_.acp) {
    watch = std::jthread([this, ctx](std::stop_token st) {
      while (!st.stop_requested() && !ctx.done()) {
        if (!deps_.acp->changed().wait_for(std::chrono::milliseconds(100))) continue;
        std::lock_guard l(mu_);
        change_ = true;
        cv_.notify_all();
      }
    });
  }
  bool full = true;
  auto ended = [&] { return ctx.done(); };
  for (;;) {
    pass(ctx, full);
    mark_ready();
    std::unique_lock l(mu_);
    auto tick = Steady::now() + opt_.run_every;
    for (;;) {
      if (ended()) return;
      if (idle_ && Steady::now() >= *idle_) {
        idle_.reset();
        if (cancel_ && !wanted()) {
          cancel_->cancel();
          cancel_.reset();
          return;
        }
      }
      if (change_) {
        change_ = false;
        auto at = Steady::now() + opt_.acp_every;
        cv_.wait_until(l, at, [&] { return ended(); });
        if (ended()) return;
        full = false;
        break;
      }
      if (wake_) {
        wake_ = false;
        full = true;
        break;
      }
      if (Steady::now() >= tick) {
        full = true;
        break;
      }
      auto until = idle_ ? std::min(tick, *idle_) : tick;
      cv_.wait_until(l, until);
    }
  }
}

void Hub::pass(const Context& ctx, bool full) {
  std::lock_guard tick(tick_mu_);
  passes_++;
  if (!full) light_passes_++;
  auto t = now();
  std::optional<nlohmann::json> machine;
  if (full) {
    if (!machine_at_ || t - *machine_at_ >= opt_.machine_every) {
      machine_at_ = t;
      if (deps_.pelk_state) {
        std::string word = deps_.pelk_state(ctx);
        if (!word.empty()) pelk_ = word;
      }
      if (deps_.machine_object) machine = deps_.machine_object(pelk_);
    }
    bool dropped = false;
    if (deps_.running) {
      if (auto list = deps_.running(ctx)) {
        std::set<std::string> now_ids;
        for (const auto& r : *list) now_ids.insert(text_of(r, "id"));
        for (const auto& r : run_) dropped = dropped || !now_ids.contains(text_of(r, "id"));
        run_ = std::move(*list);
      }
    }
    if (deps_.recent_for && (dropped || !recent_at_ || t - *recent_at_ >= opt_.recent_every)) {
      if (auto list = deps_.recent_for(ctx, dropped)) {
        recent_ = std::move(*list);
        if (deps_.pinned_beyond) {
          for (auto& r : deps_.pinned_beyond(ctx, recent_)) recent_.push_back(std::move(r));
        }
        recent_at_ = t;
      }
    }
  }
  if (ctx.done()) return;
  RowSet set = stream_set(run_, recent_);
  if (deps_.acp_rows) {
    RowSet acp = deps_.acp_rows();
    if (set.empty()) {
      set = std::move(acp);
    } else {
      set.reserve(set.size() + acp.size());
      for (auto& r : acp) set.push_back(std::move(r));
    }
  }
  if (full && deps_.read_idle) deps_.read_idle(ctx, set, t);
  sweep_inbox(set);
  bool flushed = flush(ctx, set, t, full);
  // A limit waiting for its automatic resume keeps the loop running without watchers.
  bool resuming = deps_.resume && deps_.resume(ctx, set, t);
  busy_.store(flushed || resuming);
  std::vector<PushEvent> events;
  {
    std::lock_guard l(mu_);
    mark_inbox(set);
    if (deps_.mark_queue) deps_.mark_queue(set);
    events = apply(set, machine, t);
    if (!idle_) idle_check();
  }
  alert(events);
  live_activity(set, t);
}

// ---- line builder ----

std::vector<PushEvent> Hub::apply(RowSet& set, const std::optional<nlohmann::json>& machine, Clock::time_point t) {
  // The projects of this set are looked up only when a line goes to a guest.
  set_projects_.clear();
  applying_ = &set;
  const std::string stamp = stamp_of(t);
  // The first apply after a start only learns the rows.
  const bool notify = primed_ && deps_.push_events && deps_.send_push;
  primed_ = true;
  std::vector<PushEvent> events;
  // Rows are matched in place: a quiet pass only encodes each row into scratch_ and marks the
  // stored one as seen, with no allocation and no work beyond one hash lookup per row.
  const uint64_t now_pass = ++applied_;
  rows_.reserve(set.size());
  bool same_order = order_.size() == set.size();
  size_t at = 0;
  for (auto& row : set) {
    const std::string& id = text_of(row, "id");
    if (same_order && order_[at] != id) same_order = false;
    at++;
    scratch_.clear();
    encode_into(scratch_, row);
    auto old = rows_.find(id);
    // A second row with an id already seen in this set replaces the first as a new row.
    const bool known = old != rows_.end() && old->second.pass != now_pass;
    if (known && old->second.key == scratch_) {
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
    std::swap(st.key, scratch_);  // scratch_ keeps the old key's buffer for the next row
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

// Act lines keep their fields in a fixed order: "t", "seq", "kind", then the one payload.
static std::string act_text(int64_t seq, const std::string& kind, const char* key, const nlohmann::json& value) {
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

// ---- streams ----

bool Hub::replayable(const Resume& at) const {
  if (!at.ok || at.epoch != view_epoch(at.not_owner) || at.since < 0 || at.since > seq_) return false;
  int64_t oldest = ring_.empty() ? seq_ + 1 : ring_.front().seq;
  return at.since >= oldest - 1;
}

std::vector<std::string> Hub::open_lines(const Resume& at) const {
  std::vector<std::string> out;
  nlohmann::ordered_json hello{{"t", "hello"}, {"v", 1}, {"epoch", view_epoch(at.not_owner)}, {"seq", seq_}};
  out.push_back(hello.dump() + "\n");
  const pair::Guest* g = at.guest ? &*at.guest : nullptr;
  auto project = [this](const std::string& id) { return row_project(id); };
  if (replayable(at)) {
    for (const auto& k : ring_) {
      if (k.seq <= at.since) continue;
      if (k.scope && g && !guest_has(g, k.scope->id, k.scope->project)) continue;
      if (g && k.act) {
        nlohmann::json gl = guest_line(*k.act, *g, project);
        const std::string kind = k.act->value("kind", "");
        const char* key = kind == "machine" ? "machine" : "session";
        out.push_back(act_text(k.seq, kind, key, gl[key]));
      } else if (at.not_owner && k.not_owners) {
        out.push_back(*k.not_owners);
      } else {
        out.push_back(*k.line);
      }
    }
    return out;
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& id : order_) {
    auto it = rows_.find(id);
    if (it == rows_.end()) continue;
    const auto& row = it->second.row;
    if (!guest_sees(g, row)) continue;
    nlohmann::json view = row;
    if (at.not_owner && text_of(row, "runtime") == "acp" && true_at(row, "hasPane")) view["hasPane"] = false;
    sessions.push_back(guest_row(g, view, project));
  }
  nlohmann::json machine = g ? guest_machine(machine_) : machine_;
  std::string snap = R"({"t":"snapshot","seq":)" + std::to_string(seq_) + R"(,"sessions":)" +
                     sessions.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + R"(,"machine":)" +
                     machine.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}\n";
  out.push_back(std::move(snap));
  return out;
}

std::optional<std::pair<SubPtr, std::vector<std::string>>> Hub::join(const Context& ctx, const Resume& at) {
  // The request's end must reach the wait below; registered before mu_ is taken, since it
  // runs at once on an ended request.
  auto done = ctx.on_done([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  joining_++;
  stop_idle();
  start();
  std::shared_ptr<bool> ready = ready_;
  cv_.wait_for(l, opt_.ready_wait, [&] { return *ready || ctx.done() || deps_.base.done(); });
  joining_--;
  if (ctx.done()) {
    idle_check();
    return std::nullopt;
  }
  auto sub = std::make_shared<Subscriber>();
  sub->ch = std::make_shared<LineQueue>(opt_.buffer);
  sub->not_owner = at.not_owner;
  sub->guest = at.guest;
  subs_.insert(sub);
  return std::make_pair(sub, open_lines(at));
}

void Hub::leave(const SubPtr& sub) {
  std::lock_guard l(mu_);
  subs_.erase(sub);
  idle_check();
}

// ---- pushes and live activity ----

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

// ---- queue flush ----

namespace {

constexpr auto kTurnWait = std::chrono::seconds(120);
constexpr auto kRetryAfter = std::chrono::seconds(30);

bool takes_messages(const nlohmann::json& row) {
  return text_of(row, "runtime") == "acp" ? true_at(row, "running") : true_at(row, "hasPane");
}

bool at_rest(const nlohmann::json& row) {
  if (!takes_messages(row) || row.contains("limited") || row.contains("prompt")) return false;
  int64_t f = flags_of(row);
  return f == 0 || f == 8;
}

}  // namespace

bool Hub::flush(const Context& ctx, const RowSet& set, Clock::time_point t, bool full) {
  if (!deps_.queue) return false;
  auto queues = deps_.queue->all();
  std::set<std::string> seen;
  bool pending = false;
  for (const auto& row : set) {
    const std::string& id = text_of(row, "id");
    seen.insert(id);
    if (flags_of(row) & kFlagWorking) sent_.erase(id);
    auto q = queues.find(id);
    if (q == queues.end() || q->second.items.empty() || q->second.held || !takes_messages(row)) continue;
    pending = true;
    if (!at_rest(row)) continue;
    if (text_of(row, "runtime") == "acp") {
      flush_acp(ctx, id, t);
    } else if (full) {
      flush_pelk(ctx, id, t);
    }
  }
  std::erase_if(retry_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(sent_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return pending;
}

// A desktop-app session shows its turn only in later list reads: after a delivery it waits
// until it was seen working, or two minutes.
void Hub::flush_pelk(const Context& ctx, const std::string& id, Clock::time_point t) {
  if (auto s = sent_.find(id); s != sent_.end() && t - s->second < kTurnWait) return;
  if (auto r = retry_.find(id); r != retry_.end() && r->second > t) return;
  if (!deps_.send_message) return;
  auto popped = deps_.queue->pop(id);
  if (!popped.item) return;
  const queue::Item item = *popped.item;
  if (!guest_may(ctx, id, item, t)) return;
  Status s = deps_.send_message(ctx, id, item.text);
  std::string code;
  if (!s) {
    const auto* f = s.error().detail<daemon::Failure>();
    code = f && !f->code.empty() ? f->code : "daemon";
  }
  if (!s && !daemon::may_have_sent(s.error())) {
    std::ignore = deps_.queue->unshift(id, item);  // the in-memory queue stays right
    retry_[id] = t + kRetryAfter;
    logger().info("queue", {{"result", "send failed"}, {"id", id}, {"code", code}});
    return;
  }
  retry_.erase(id);
  sent_[id] = t;
  // A send that timed out may have arrived and is not repeated; its code shows in the log.
  if (code.empty()) {
    logger().info("queue", {{"result", "sent"}, {"id", id}});
  } else {
    logger().info("queue", {{"result", "sent"}, {"id", id}, {"code", code}});
  }
}

void Hub::flush_acp(const Context& ctx, const std::string& id, Clock::time_point t) {
  if (auto r = retry_.find(id); r != retry_.end() && r->second > t) return;
  if (!deps_.prompt) return;
  auto popped = deps_.queue->pop(id);
  if (!popped.item) return;
  const queue::Item item = *popped.item;
  if (!guest_may(ctx, id, item, t)) {
    if (deps_.follow_queue) deps_.follow_queue(id);
    return;
  }
  Status s = deps_.prompt(ctx, id, item.text);
  if (!s) {
    std::ignore = deps_.queue->unshift(id, item);  // the in-memory queue stays right
    if (!s.error().is(acp::ErrBusy) && !s.error().is(acp::ErrFrozen)) retry_[id] = t + kRetryAfter;
    logger().info("queue", {{"result", "send failed"}, {"runtime", "acp"}, {"id", id}, {"err", s.error().message()}});
    if (deps_.follow_queue) deps_.follow_queue(id);
    return;
  }
  retry_.erase(id);
  logger().info("queue", {{"result", "sent"}, {"runtime", "acp"}, {"id", id}});
}

bool Hub::guest_may(const Context& ctx, const std::string& id, const queue::Item& item, Clock::time_point t) {
  if (item.guest.empty()) return true;
  int verdict = deps_.guest_item ? deps_.guest_item(ctx, id, item.guest) : 1;
  if (verdict == 0) return true;
  if (verdict == 1) {
    std::ignore = deps_.queue->unshift(id, item);  // the in-memory queue stays right
    retry_[id] = t + kRetryAfter;
    logger().info("queue", {{"result", "guest item waits"}, {"id", id}});
  } else {
    logger().info("queue", {{"result", "guest item dropped"}, {"id", id}});
  }
  return false;
}

}  // namespace tolvo::httpapi
