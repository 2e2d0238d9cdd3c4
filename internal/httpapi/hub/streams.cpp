// The stream, events, inbox and interrupt routes.
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/hub/streams.hpp"

#include <charconv>

#include "internal/daemon/daemon.hpp"

namespace tolvo::httpapi {

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kInboxBody = 4096;

bool write_line(net::ResponseWriter& w, std::string_view line) { return w.write(line) && w.flush(); }

// The events payload of one running-list read.
nlohmann::json events_payload(const Result<RowSet>& list) {
  if (list) return nlohmann::json{{"sessions", *list}};
  std::string code = "daemon", text = list.error().message();
  if (const auto* f = list.error().detail<daemon::Failure>()) {
    if (!f->code.empty()) code = f->code;
    text = f->message();
  }
  return nlohmann::json{{"sessions", nlohmann::json::array()}, {"error", code}, {"message", text}};
}

}  // namespace

Resume parse_resume(const net::Request& r) {
  Resume at;
  at.epoch = r.query("epoch");
  std::string since = r.query("since");
  if (!since.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), v);
    if (ec == std::errc() && end == since.data() + since.size()) {
      at.since = v;
      at.ok = true;
    }
  }
  return at;
}

Streams::~Streams() { stop(); }

log::Logger& Streams::logger() const { return hub_deps().log ? *hub_deps().log : *log::default_logger(); }

void Streams::stream(net::ResponseWriter& w, net::Request& r) {
  auto hub = stream_hub();
  Resume at = parse_resume(r);
  auto who = caller(r);
  at.not_owner = !who || who->role != "owner";
  if (deps_.guests) at.guest = deps_.guests->guest_of(r);
  auto joined = hub->join(r.ctx, at);
  if (!joined) return;
  SubPtr sub = joined->first;
  struct Leave {
    Hub& hub;
    SubPtr sub;
    ~Leave() { hub.leave(sub); }
  } leave{*hub, sub};

  w.header().set("Content-Type", "application/x-ndjson");
  w.header().set("Cache-Control", "no-cache");
  w.write_header(200);
  for (const auto& line : joined->second) {
    if (!write_line(w, line)) return;
  }

  std::unique_ptr<RevokedWatch> watch;
  if (deps_.revoked && who) watch = deps_.revoked(r, *who);
  const Context& base = hub_deps().base;
  auto ended = [&] { return r.ctx.done() || base.done() || (watch && watch->gone().done()); };
  auto nudge = [ch = sub->ch] { ch->nudge(); };
  auto on_req = r.ctx.on_done(nudge);
  auto on_base = base.on_done(nudge);
  Context::Callback on_gone;
  if (watch) on_gone = watch->gone().on_done(nudge);

  const auto ping_every = hub->options().ping_every;
  auto next_ping = Steady::now() + ping_every;
  std::optional<Steady::time_point> guest_at;
  auto guest_timer = [&](const pair::Guest& g) {
    auto left = g.ends - deps_.guests->now();
    guest_at = Steady::now() + std::chrono::duration_cast<Steady::duration>(left);
  };
  if (at.guest && deps_.guests) guest_timer(*at.guest);

  std::vector<Line> batch;
  for (;;) {
    if (ended()) return;
    auto deadline = guest_at ? std::min(next_ping, *guest_at) : next_ping;
    batch.clear();
    // The writer is lent to the queue while this waits: lines then go out from the hub's pass.
    switch (sub->ch->wait_all(deadline, batch, &w)) {
      case LineQueue::Got::Line:
        // Every line that waits goes out in one write, after what a direct write left.
        for (const auto& line : batch) {
          if (!w.write(*line)) return;
        }
        if (!w.flush()) return;
        continue;
      case LineQueue::Got::Closed: return;  // dropped by the hub: the phone resumes
      case LineQueue::Got::Nudged: continue;
      case LineQueue::Got::Timeout: break;
    }
    auto t = Steady::now();
    if (guest_at && t >= *guest_at) {
      auto g = deps_.guests->guest_now(r);
      if (!g) return;
      guest_timer(*g);
      // Looked up again no sooner than a second later.
      guest_at = std::max(*guest_at, t + std::chrono::seconds(1));
    }
    if (t >= next_ping) {
      if (at.guest && deps_.guests && !deps_.guests->guest_now(r)) return;
      if (!write_line(w, "{\"t\":\"ping\"}\n")) return;
      next_ping = t + ping_every;
    }
  }
}

void Streams::events(net::ResponseWriter& w, net::Request& r) {
  auto who = caller(r);
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  std::unique_ptr<RevokedWatch> watch;
  if (deps_.revoked && who) watch = deps_.revoked(r, *who);
  LineQueue wake(1);
  auto nudge = [&wake] { wake.nudge(); };
  auto on_req = r.ctx.on_done(nudge);
  Context::Callback on_gone;
  if (watch) on_gone = watch->gone().on_done(nudge);
  auto ended = [&] { return r.ctx.done() || (watch && watch->gone().done()); };
  std::string last;
  for (;;) {
    Result<RowSet> list = hub_deps().running ? hub_deps().running(r.ctx) : Result<RowSet>(RowSet{});
    std::string text = events_payload(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text != last) {
      std::ignore = w.write("event: sessions\ndata: " + text + "\n\n");  // the wait below sees a gone client
      std::ignore = w.flush();
      last = std::move(text);
    }
    auto until = Steady::now() + deps_.events_every;
    std::string unused;
    while (!ended() && Steady::now() < until) std::ignore = wake.wait_until(until, unused);
    if (ended()) return;
  }
}

void Streams::inbox_get(net::ResponseWriter& w, net::Request& r) {
  const auto& store = hub_deps().inbox;
  if (!store) return write_err(w, r, 503, "no_inbox", "This Mac keeps no inbox.");
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [id, e] : store->all()) {
    auto o = entry_json(e);
    if (!o.empty()) entries[id] = std::move(o);
  }
  if (deps_.guests) {
    if (auto g = deps_.guests->guest_of(r)) entries = deps_.guests->guest_entries(r.ctx, &*g, entries);
  }
  write_json(w, 200, nlohmann::json{{"entries", entries}});
}

void Streams::inbox_post(net::ResponseWriter& w, net::Request& r) {
  const auto& store = hub_deps().inbox;
  if (!store) return write_err(w, r, 503, "no_inbox", "This Mac keeps no inbox.");
  auto bad = [&](std::string_view m) { write_err(w, r, 400, "bad_request", m); };
  auto read = read_object(r, {.max = kInboxBody, .null = true, .keys = {"id", "pin", "snoozeUntil", "settle", "read"}});
  if (!read) return bad("bad body");
  nlohmann::json body = std::move(*read);
  for (const auto& [k, v] : body.items()) {
    if (v.is_null() && k != "snoozeUntil") return bad("bad body");
    if (k == "id" && !v.is_string()) return bad("bad body");
    if ((k == "pin" || k == "settle" || k == "read") && !v.is_boolean()) return bad("bad body");
  }
  const std::string id = body.value("id", "");
  if (!valid_id(id)) return bad("bad session id");
  inbox::Patch p;
  if (body.contains("pin")) p.pin = body["pin"].get<bool>();
  if (body.contains("settle")) p.settle = body["settle"].get<bool>();
  if (body.contains("snoozeUntil")) {
    const auto& v = body["snoozeUntil"];
    if (v.is_null()) {
      p.snooze_until = "";
    } else if (v.is_string()) {
      p.snooze_until = v.get<std::string>();
    } else {
      return bad("snoozeUntil must be a time or null");
    }
  }
  if (body.contains("read")) (body["read"].get<bool>() ? p.read : p.unread) = true;
  if (!p.pin && !p.snooze_until && !p.settle && !p.read && !p.unread) return bad("nothing to change");
  auto e = store->apply(id, p);
  if (!e && e.error().is(inbox::ErrBadTime)) return bad("snoozeUntil must be an RFC3339 time");
  // The store keeps the change in memory even when its save failed, so phones see it now.
  live_->restamp(id);
  if (!e) {
    logger().warn("inbox", {{"result", "not saved"}, {"err", e.error().message()}});
    return write_err(w, r, 500, "inbox", "The inbox could not be saved on this Mac.");
  }
  auto out = entry_json(*e);
  out["id"] = id;
  write_json(w, 200, out);
}

void Streams::interrupt(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  if (!deps_.pane_target) {
    daemon::Absent absent;
    auto res = absent.call(r.ctx, nlohmann::json{{"type", "session:get"}, {"id", id}}, {});
    return write_daemon(w, r, res.error());
  }
  auto target = deps_.pane_target(r, id);
  if (!target) return write_refusal(w, r, target.error());
  if (target->empty()) return write_err(w, r, 409, "conflict", "This session has no pane to interrupt.");
  if (!deps_.press_escape || !deps_.press_escape(r.ctx, *target)) {
    return write_err(w, r, 502, "pane", "The interrupt could not be sent.");
  }
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

}  // namespace tolvo::httpapi
