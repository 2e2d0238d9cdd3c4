// A desktop-app session's tmux pane: its screen, one key pressed in it, and a numbered-choice
// prompt answered the way a person at the Mac's keyboard would.
#include <thread>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/pane/choice.hpp"
#include "internal/pane/prompt.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kTargetWait{2000};
constexpr size_t kAnswerBody = 16384;
constexpr size_t kKeyBody = 1024;

Refusal pane_refusal(const Error& e) {
  if (e.is(pane::ErrTmuxMissing)) return {502, "pane", "This Mac cannot find tmux, so the live pane stays blank."};
  if (e.is(pane::ErrNoTerminal)) return {502, "pane", "This session has no terminal right now."};
  return {502, "pane", "The pane could not be captured."};
}

void write_pane_err(net::ResponseWriter& w, const net::Request& r, const Error& e) { write_refusal(w, r, pane_refusal(e)); }

std::unexpected<Error> pane_fail(const char* text) { return reject(502, "pane", text); }

}  // namespace

std::expected<std::string, Refusal> Sessions::pane_target_of(const net::Request& r, const std::string& id) {
  const Refusal missing{404, "not_found", "session not found"};
  if (is_acp(id)) {
    if (deps_.rows && deps_.rows->acp_raw(id).is_object()) return "";
    return std::unexpected(missing);
  }
  Context c = r.ctx.with_timeout(kTargetWait);
  auto reply = call(c, {{"type", "session:get"}, {"sessionId", id}}, kTargetWait);
  if (!reply) return std::unexpected(daemon_refusal(reply.error()));
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object()) return std::unexpected(missing);
  std::string t = str(*it, "tmuxSession");
  return pane::valid_target(t) ? t : "";
}

bool Sessions::pane_target(net::ResponseWriter& w, const net::Request& r, const std::string& id, std::string& target) {
  target.clear();
  auto got = pane_target_of(r, id);
  if (!got) {
    write_refusal(w, r, got.error());
    return false;
  }
  target = std::move(*got);
  return true;
}

void Sessions::pane(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  std::optional<int64_t> gen;
  if (!pane_query(w, r, gen)) return;
  std::string target;
  if (!pane_target(w, r, id, target)) return;
  std::string screen;
  if (!target.empty()) {
    auto cap = pane::capture(r.ctx, deps_.tmux, target);
    if (!cap) return write_pane_err(w, r, cap.error());
    screen = std::move(*cap);
  }
  auto seen = pane_gen_.observe(id, screen, gen);
  json out = {{"text", seen.text}, {"generation", seen.gen}};
  if (std::string a = pane::activity(screen); !a.empty()) out["activity"] = a;
  if (auto c = pane::highlighted(screen)) out["choice"] = *c;
  if (auto p = pane::read_prompt(screen)) out["prompt"] = *p;
  write_json(w, 200, out);
}

Result<Reply> Sessions::pane_key(net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return reject(400, "bad_request", "bad session id");
  json body = read_object(r, {.max = kKeyBody, .keys = {"key"}}).value_or(json());
  const bool shaped = body.is_object() && body.size() == 1 && body["key"].is_string();
  if (!shaped || !pane::tmux_key(body["key"].get<std::string>())) {
    return reject(400, "bad_request", "unknown key");
  }
  auto got = pane_target_of(r, id);
  if (!got) return reject(got.error());
  const std::string& target = *got;
  if (target.empty()) return reject(400, "bad_request", "This session has no pane.");
  if (!pane::send(r.ctx, deps_.tmux, target, body["key"].get<std::string>())) {
    return reject(502, "pane", "The key could not be sent.");
  }
  return Reply::json(200, json{{"ok", true}});
}

Result<std::optional<pane::Prompt>> Sessions::pane_prompt(const Context& ctx, const std::string& target) {
  if (target.empty()) return std::optional<pane::Prompt>{};
  auto text = pane::tail(ctx, deps_.tmux, target);
  if (!text) {
    if (text.error().is(pane::ErrNoTerminal)) return std::optional<pane::Prompt>{};
    return std::unexpected(text.error());
  }
  return pane::read_prompt(*text);
}

void Sessions::answer_pause() {
  milliseconds d = deps_.answer_wait > milliseconds::zero() ? deps_.answer_wait : milliseconds(300);
  deps_.base.wait_for(d);
}

Result<Reply> Sessions::answer(net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return reject(400, "bad_request", "bad session id");
  json body = read_object(r, {.max = kAnswerBody, .keys = {"prompt", "option", "text"}}).value_or(json());
  bool ok = body.is_object();
  std::string want, text;
  int64_t option = 0;
  if (ok) {
    for (const auto& [k, v] : body.items()) {
      if (k == "prompt" && v.is_string()) want = v.get<std::string>();
      else if (k == "option" && v.is_number_integer()) option = v.get<int64_t>();
      else if (k == "text" && v.is_string()) text = v.get<std::string>();
      else ok = false;
    }
  }
  if (!ok) return reject(400, "bad_request", "bad body");
  if (want.empty() || want.size() > 64) {
    return reject(400, "bad_request", "prompt must be the id of the prompt shown");
  }
  if (option < 1 || option > 9) return reject(400, "bad_request", "option is not one of the prompt's options");
  auto got = pane_target_of(r, id);
  if (!got) return reject(got.error());
  const std::string& target = *got;
  Result<Reply> out;
  {
    std::lock_guard lock(answer_mu_);
    out = [&]() -> Result<Reply> {
      auto read = pane_prompt(r.ctx, target);
      if (!read) return reject(pane_refusal(read.error()));
      if (!*read || (*read)->id != want) return reject(409, "answered", "Answered on the Mac.");
      pane::Prompt p = **read;
      const pane::Option* chosen = nullptr;
      for (const auto& o : p.options) {
        if (o.n == option) chosen = &o;
      }
      if (!chosen) return reject(400, "bad_request", "option is not one of the prompt's options");
      pane::Option pick = *chosen;
      const std::string folded = pane::one_line(text);
      if (pick.kind == "text" && folded.empty()) return reject(400, "needs_text", "Write your answer first.");
      if (pick.kind != "text" && !text.empty()) {
        return reject(400, "bad_request", "only the option for your own answer takes text");
      }
      logger().info("answer", {{"option", std::to_string(option)}, {"kind", pick.kind},
                               {"agent", r.headers.value("User-Agent")}});
      // The keys go on to the end even when the phone hangs up: no half-typed answer.
      const Context keys = Context::background();
      if (p.folded) {
        if (!pane::send(keys, deps_.tmux, target, "s-left")) return pane_fail("The answer could not be sent.");
        answer_pause();
        auto open = pane_prompt(keys, target);
        if (!open || !*open || (*open)->folded || (*open)->question.find(p.question) == std::string::npos) {
          return pane_fail("The question did not open on the Mac.");
        }
        const pane::Option* same = nullptr;
        for (const auto& o : (*open)->options) {
          if (!same && o.label == pick.label) same = &o;
        }
        if (!same) return pane_fail("The question opened with other choices.");
        pick = *same;
        p = **open;
      }
      if (!pane::send(keys, deps_.tmux, target, std::to_string(pick.n))) {
        return pane_fail("The answer could not be sent.");
      }
      answer_pause();
      auto after = pane_prompt(keys, target);
      const bool waits = after && *after && (*after)->id == p.id;
      if (pick.kind == "text") {
        if (!waits || !pane::type(keys, deps_.tmux, target, folded)) {
          return pane_fail("The answer could not be typed.");
        }
        if (!pane::send(keys, deps_.tmux, target, "enter")) return pane_fail("The answer could not be sent.");
        return Reply::json(200, json{{"ok", true}});
      }
      if (waits && !pane::send(keys, deps_.tmux, target, "enter")) {
        return pane_fail("The answer could not be sent.");
      }
      return Reply::json(200, json{{"ok", true}});
    }();
  }
  if (deps_.refresh_stream) deps_.refresh_stream();
  return out;
}

}  // namespace tolvo::httpapi
