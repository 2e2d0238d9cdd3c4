// What every shared desktop does after its gate: the frame stream, one input batch, the
// claim, the input stream and the lag report.
#include <charconv>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;

constexpr size_t kDisplayMost = 64;
constexpr size_t kClaimBody = 1024;
constexpr size_t kLagBody = 1024;
constexpr int64_t kLagMost = 600000;

constexpr std::string_view kPlainRefusal = "send 1 to 256 events";
constexpr std::string_view kOrderedRefusal = "send 1 to 256 events, a claim, or a release alone";

bool text_of(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// Whole numbers only, as the phone's integer fields are: 1.5 and 1.0 are refused alike.
bool int_of(const json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}
bool float_of(const json& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
bool bool_of(const json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

std::optional<screen::Event> decode_event(const json& j) {
  if (!j.is_object()) return std::nullopt;
  screen::Event e;
  for (const auto& [k, v] : j.items()) {
    bool ok = true;
    if (k == "t") ok = text_of(v, e.t);
    else if (k == "x" || k == "y") {
      double d = 0;
      ok = float_of(v, d);
      if (ok && !v.is_null()) (k == "x" ? e.x : e.y) = d;
    } else if (k == "b") ok = text_of(v, e.b);
    else if (k == "n") ok = int_of(v, e.n);
    else if (k == "dx") ok = float_of(v, e.dx);
    else if (k == "dy") ok = float_of(v, e.dy);
    else if (k == "k") ok = text_of(v, e.k);
    else if (k == "mods") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::nullopt;
      for (const auto& m : v) {
        if (!m.is_string()) return std::nullopt;
        e.mods.push_back(m.get<std::string>());
      }
    } else if (k == "s") ok = text_of(v, e.s);
    else if (k == "on") {
      bool b = false;
      ok = bool_of(v, b);
      if (ok && !v.is_null()) e.on = b;
    } else if (k == "w") ok = int_of(v, e.w);
    else if (k == "h") ok = int_of(v, e.h);
    else if (k == "ph") ok = text_of(v, e.ph);
    else if (k == "mo") ok = text_of(v, e.mo);
    else return std::nullopt;
    if (!ok) return std::nullopt;
  }
  return e;
}

// The first JSON value of text when it is an object; what follows it is not looked at.
json first_value(std::string_view text) {
  json out;
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return json(json::value_t::discarded);
  text.remove_prefix(begin);
  if (text.front() != '{') return json(json::value_t::discarded);
  int depth = 0;
  bool in_str = false, esc = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) {
        out = json::parse(text.substr(0, i + 1), nullptr, false);
        return out;
      }
    }
  }
  return json(json::value_t::discarded);
}

void answer_line(net::ResponseWriter& w, const json& line) {
  std::ignore = w.write(json_text(line) + "\n");
  std::ignore = w.flush();
}

}  // namespace

std::optional<InputBatch> decode_batch(std::string_view text, int64_t* seq) {
  json j = first_value(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The seq is read first, so that a refused line still echoes it.
  if (auto it = j.find("seq"); it != j.end() && seq) {
    int64_t s = 0;
    if (int_of(*it, s)) *seq = s;
  }
  InputBatch b;
  for (const auto& [k, v] : j.items()) {
    bool ok = true;
    if (k == "display") ok = text_of(v, b.display);
    else if (k == "claim") ok = bool_of(v, b.claim);
    else if (k == "release") ok = bool_of(v, b.release);
    else if (k == "seq") ok = int_of(v, b.seq);
    else if (k == "events") {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::nullopt;
      for (const auto& e : v) {
        auto ev = decode_event(e);
        if (!ev) return std::nullopt;
        b.events.push_back(std::move(*ev));
      }
    } else {
      return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  return b;
}

int query_int(std::string_view raw, int lo, int hi) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (raw.empty() || ec == std::errc::invalid_argument || p != raw.data() + raw.size()) return 0;
  // Out of range reads as its bound.
  if (ec == std::errc::result_out_of_range) return raw.front() == '-' ? lo : hi;
  if (v == 0) return 0;
  return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
}

Applied apply_input(screen::Desktop& d, const pair::Identity& who, InputBatch b, bool one_display) {
  if (one_display) b.display.clear();
  if (b.claim && !d.controls(who.id)) {
    if (!d.claim(who.id, who.name, true)) return {409, "not_watching", "Open the desktop first.", 0};
  }
  auto sent = d.input(who.id, b.display, b.events);
  if (!sent.status) {
    const Error& e = sent.status.error();
    if (e.is(screen::ErrNotClaimed)) return {409, "not_claimed", "Take control first.", sent.lines};
    if (e.is(screen::ErrNotWatching)) return {409, "not_watching", "That display is not open.", sent.lines};
    return {502, "screen", "The input did not reach the desktop.", sent.lines};
  }
  return {200, "", "", sent.lines};
}

std::pair<Applied, bool> apply_line(screen::Desktop& d, const pair::Identity& who, const InputBatch& b,
                                    bool one_display) {
  if (b.release) {
    std::ignore = d.claim(who.id, who.name, false);
    return {Applied{}, false};
  }
  if (b.claim && b.events.empty()) {
    Applied a;
    if (!d.controls(who.id) && !d.claim(who.id, who.name, true)) a = {409, "not_watching", "Open the desktop first.", 0};
    return {a, d.controls(who.id)};
  }
  Applied a = apply_input(d, who, b, one_display);
  return {a, a.status == 200 ? true : d.controls(who.id)};
}

bool line_passes(const InputBatch& b, bool ordered) {
  size_t n = b.events.size();
  if (!ordered) return !b.release && n >= 1 && n <= kScreenInMax;
  if (b.release) return !b.claim && n == 0;
  if (b.claim) return n <= kScreenInMax;
  return n >= 1 && n <= kScreenInMax;
}

bool ordered_request(const net::Request& r) {
  std::string ct = r.headers.value("Content-Type");
  auto parts = str::split(ct, ';');
  if (parts.empty() || str::trim(parts[0]).empty() || str::trim(parts[0]).find('/') == std::string_view::npos) {
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = str::trim(parts[i]);
    auto eq = p.find('=');
    if (eq == std::string_view::npos) return false;  // not a media type with parameters
    std::string key = str::lower(std::string(str::trim(p.substr(0, eq))));
    std::string val(str::trim(p.substr(eq + 1)));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    if (key == "control") return str::lower(std::string(str::trim(val))) == "ordered";
  }
  return false;
}

// ---- the handlers ----

void Screens::stream_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who,
                             const std::string& display) {
  if (display.size() > kDisplayMost) return write_err(w, r, 400, "bad_request", "bad display");
  screen::Options opts{.fps = query_int(r.query("fps"), 1, 60),
                       .kbps = query_int(r.query("kbps"), 200, 20000),
                       .max_width = query_int(r.query("maxw"), 320, 7680)};
  std::shared_ptr<screen::Viewer> viewer;
  auto start = [&]() -> Status {
    viewer = TRY(d.watch(r.ctx, who.id, who.name, display, opts));
    return {};
  };
  Gated g;
  if (deps_.watch_gated) {
    g = deps_.watch_gated(start);
  } else if (auto st = start(); !st) {
    g.err = st.error();
  }
  if (!g.release) g.release = [] {};
  if (g.refused) {
    return write_err(w, r, 423, "setup_shown",
                     "This Mac is showing an owner's setup code. Try again once it is closed.");
  }
  if (g.err) {
    if (g.err->is(screen::ErrTooMany)) return write_err(w, r, 429, "too_many", "Too many viewers are watching.");
    if (g.err->is(screen::ErrStopped)) return write_err(w, r, 409, "stopped", "That desktop has stopped.");
    return write_err(w, r, 502, "screen", "The screen could not be captured.");
  }
  struct Done {
    std::function<void()> release;
    std::shared_ptr<screen::Viewer> v;
    ~Done() {
      if (v) v->close();
      release();
    }
  } done{g.release, viewer};

  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(200);
  if (!w.flush()) return;
  std::unique_ptr<RevokedWatch> watch = deps_.revoked ? deps_.revoked(r, who) : nullptr;
  // The viewer waits on one context that any of the four ends cancels.
  Context stop = Context::background().child();
  std::vector<Context::Callback> ends;
  ends.push_back(r.ctx.on_done([stop] { stop.cancel(); }));
  ends.push_back(deps_.base.on_done([stop] { stop.cancel(); }));
  if (watch) ends.push_back(watch->gone().on_done([stop] { stop.cancel(); }));
  auto write = [&w](std::string_view b) -> Status {
    if (!w.write(b)) return fail("screen: the phone went away");
    return {};
  };
  for (;;) {
    auto f = viewer->next(stop);
    if (!f) return;
    if (!viewer->pass(*f)) continue;
    if (!screen::write_frame(write, *f) || !w.flush()) return;
  }
}

void Screens::input_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who,
                            bool one_display) {
  std::string body;
  // The rest past the limit is never read.
  while (body.size() < kScreenInBody) {
    auto n = r.body.read(body, kScreenInBody - body.size(), SIZE_MAX);
    if (!n || *n == 0) break;
  }
  auto b = decode_batch(body);
  if (!b || b->release || b->events.empty() || b->events.size() > kScreenInMax) {
    return write_err(w, r, 400, "bad_request", std::string(kPlainRefusal));
  }
  Applied a = apply_input(d, who, std::move(*b), one_display);
  if (a.status != 200) return write_err(w, r, a.status, a.code, a.message);
  write_json(w, 200, json{{"ok", true}, {"sent", a.sent}, {"control", true}});
}

void Screens::claim_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who) {
  auto raw = read_capped(r, kClaimBody);
  json j = raw ? json::parse(*raw, nullptr, false) : json(json::value_t::discarded);
  bool ok = j.is_object() && j.size() == 1 && j.contains("on") && j["on"].is_boolean();
  if (!ok) return write_err(w, r, 400, "bad_request", "on is required");
  bool on = j["on"].get<bool>();
  if (!d.claim(who.id, who.name, on)) return write_err(w, r, 409, "not_watching", "Open the desktop first.");
  write_json(w, 200, json{{"ok", true}, {"control", on}});
}

void Screens::input_stream(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who,
                           bool one_display) {
  const bool ordered = ordered_request(r);
  w.header().set("Content-Type", "application/x-ndjson; control=ordered");
  w.header().set("Cache-Control", "no-cache");
  w.write_header(200);
  if (!w.flush()) return;
  net::LineReader lines(r.body);
  std::unique_ptr<RevokedWatch> watch = deps_.revoked ? deps_.revoked(r, who) : nullptr;
  // The read ends with the request, the caller's revocation or the bridge.
  Context stop = r.ctx.child();
  std::vector<Context::Callback> ends;
  ends.push_back(deps_.base.on_done([stop] { stop.cancel(); }));
  if (watch) ends.push_back(watch->gone().on_done([stop] { stop.cancel(); }));
  const std::string_view refusal = ordered ? kOrderedRefusal : kPlainRefusal;
  for (;;) {
    auto line = lines.next(stop);
    if (watch && watch->gone().done()) {
      answer_line(w, json{{"error", "unauthorized"}, {"message", "This device is no longer paired with this Mac."},
                          {"ok", false}});
      return;
    }
    if (!line || !*line) return;
    if (str::trim(**line).empty()) continue;
    int64_t seq = 0;
    auto b = decode_batch(**line, &seq);
    if (!b || !line_passes(*b, ordered)) {
      answer_line(w, json{{"control", d.controls(who.id)}, {"error", "bad_request"}, {"message", refusal},
                          {"ok", false}, {"seq", seq}});
      continue;
    }
    auto [a, control] = apply_line(d, who, *b, one_display);
    if (a.status == 200) {
      answer_line(w, json{{"control", control}, {"ok", true}, {"sent", a.sent}, {"seq", b->seq}});
    } else {
      answer_line(w, json{{"control", control}, {"error", a.code}, {"message", a.message}, {"ok", false},
                          {"seq", b->seq}});
    }
  }
}

void Screens::lag_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who) {
  auto raw = read_capped(r, kLagBody);
  json j = raw ? json::parse(*raw, nullptr, false) : json(json::value_t::discarded);
  int64_t ms = 0;
  bool ok = j.is_object();
  if (ok) {
    for (const auto& [k, v] : j.items()) {
      if (k != "ms" || !int_of(v, ms)) ok = false;
    }
  }
  if (!ok || ms < 0 || ms > kLagMost) return write_err(w, r, 400, "bad_request", "ms is required");
  d.lag(who.id, ms);
  w.write_header(204);
}

}  // namespace tolvo::httpapi
