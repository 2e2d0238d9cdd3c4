// The limits book: usage limits read from desktop-app sessions' panes, the automatic
// "continue" once a limit has passed, and the auto-resume setting on both doors.
#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {

// A resume goes a minute after the reset, and counts as failed when the limit still stands
// two minutes after it was sent.
constexpr auto kResumeAfter = std::chrono::seconds(60);
constexpr auto kResumeFailedAfter = std::chrono::seconds(120);

bool zero(timefmt::Time t) { return t == timefmt::Time{}; }

}  // namespace

LimitSeen LimitBook::note(const std::string& id, const pane::Limit& l, timefmt::Time now) {
  timefmt::Time until = l.until.value_or(timefmt::Time{});
  std::lock_guard lock(mu_);
  auto it = seen_.find(id);
  // A relative reset ("in 2h") reads later on every look while the limit stands: the first
  // reading holds until it has passed and its resume, if one went, has been judged. After that
  // the same words with another reset are the next limit, which gets its own resume.
  if (it != seen_.end() && it->second.text == l.text) {
    const LimitSeen& e = it->second;
    bool pending = !zero(e.tried) && !e.failed;
    if (e.until == until || (!zero(e.until) && now < e.until) || pending) return e;
  }
  LimitSeen fresh{.text = l.text, .until = until};
  seen_[id] = fresh;
  return fresh;
}

std::optional<LimitSeen> LimitBook::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

void LimitBook::change(const std::string& id, const std::function<void(LimitSeen&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(id); it != seen_.end()) fn(it->second);
}

void LimitBook::drop(const std::string& id) {
  std::lock_guard lock(mu_);
  seen_.erase(id);
}

void LimitBook::keep(const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return !ids.contains(e.first); });
}

void limit_row(nlohmann::json& row, const LimitSeen& e) {
  row["limited"] = {{"text", e.text}, {"until", zero(e.until) ? std::string() : timefmt::rfc3339_seconds(e.until)}};
  if (e.failed) {
    row["resumeFailed"] = true;
  } else {
    row.erase("resumeFailed");
  }
}

bool may_have_sent(const Error& err) { return daemon::may_have_sent(err); }

void Accounts::note_limit(const std::string& id, std::string_view pane_text, nlohmann::json& row) {
  auto t = now();
  auto found = pane::read_limit(pane_text, t);
  if (!found) return book_.drop(id);
  limit_row(row, book_.note(id, *found, t));
}

bool Accounts::limits_resume(const Context& ctx, std::vector<nlohmann::json>& rows, timefmt::Time t) {
  bool on = deps_.limits && deps_.limits->auto_resume();
  std::set<std::string> listed;
  bool waiting = false;
  for (auto& row : rows) {
    std::string id = tolvo::json::string_or_empty(row, "id");
    listed.insert(id);
    if (!row.contains("limited") || !on) continue;
    auto e = book_.get(id);
    if (!e || zero(e->until) || e->failed) continue;
    if (zero(e->tried) && t >= e->until + kResumeAfter) {
      bool failed = false;
      if (!deps_.send_message) {
        failed = true;
      } else if (auto sent = deps_.send_message(ctx, id, "continue", true); !sent) {
        failed = !may_have_sent(sent.error());
      }
      book_.change(id, [&](LimitSeen& s) {
        s.tried = t;
        s.failed = failed;
      });
      logger().info("limit", {{"result", "resumed"}, {"failed", failed ? "true" : "false"}});
    } else if (!zero(e->tried) && t >= e->tried + kResumeFailedAfter) {
      book_.change(id, [](LimitSeen& s) { s.failed = true; });
      logger().info("limit", {{"result", "still limited"}});
    }
    auto now_e = book_.get(id);
    if (now_e && now_e->failed) {
      row["resumeFailed"] = true;
    } else {
      waiting = true;
    }
  }
  book_.keep(listed);
  return waiting;
}

void Accounts::limits_get(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.limits) return write_err(w, r, 503, "no_limits", "This Mac keeps no usage-limit setting.");
  write_json(w, 200, nlohmann::json{{"autoResume", deps_.limits->auto_resume()}});
}

void Accounts::limits_post(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.limits) return write_err(w, r, 503, "no_limits", "This Mac keeps no usage-limit setting.");
  auto read = read_object(r, {.max = kSmallBody, .null = true, .keys = {"autoResume"},
                               .values = BodyRules::Values::NotNull});
  nlohmann::json body = read.value_or(nlohmann::json());
  if (!read || !body.contains("autoResume") || !body["autoResume"].is_boolean()) {
    return write_err(w, r, 400, "bad_request", "autoResume must be true or false");
  }
  bool on = body["autoResume"].get<bool>();
  if (auto st = deps_.limits->set_auto_resume(on); !st) {
    logger().warn("limits", {{"result", "not saved"}, {"err", st.error()}});
    return write_err(w, r, 500, "limits", "The setting could not be saved on this Mac.");
  }
  if (deps_.kick) deps_.kick();
  write_json(w, 200, nlohmann::json{{"autoResume", on}});
}

void Accounts::companion_limits(net::ResponseWriter& w, net::Request& r) {
  if (!local_door(w, r)) return;
  if (r.method == "POST") return limits_post(w, r);
  limits_get(w, r);
}

}  // namespace tolvo::httpapi
