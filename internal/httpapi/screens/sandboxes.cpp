// A session's sandbox for phones: its status and actions, its desktop behind the two gates,
// its files, and the reaper that stops the idle ones whose thread does not work.
#include <memory>
#include <mutex>
#include <set>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/safe_name.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kActionBody = 1024;
constexpr size_t kClipMost = 200;

json status_json(const sandbox::Status& s) {
  json out{{"state", s.state}, {"keep", s.keep}, {"watching", s.watching}, {"agent", s.agent}};
  if (!s.runtime.empty()) out["runtime"] = s.runtime;
  if (!s.message.empty()) out["message"] = s.message;
  if (!s.reason.empty()) out["reason"] = s.reason;
  if (!s.control.empty()) out["control"] = s.control;
  if (!s.step.empty()) out["step"] = s.step;
  if (s.progress != 0) out["progress"] = s.progress;
  return out;
}

nlohmann::ordered_json file_rows(const std::vector<sandbox::File>& files) {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    rows.push_back(nlohmann::ordered_json{{"path", f.path}, {"name", f.name}, {"size", f.size}, {"modified", f.modified}});
  }
  return rows;
}

// 503 when the thread of a start cannot be looked up: the desktop app's own code and sentence
// when it is its daemon that cannot be asked.
void write_lookup_failed(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  std::string text = "The sandbox was not started because this session could not be looked up.";
  std::string code = "unavailable";
  if (const daemon::Failure* f = err.detail<daemon::Failure>()) {
    if (!f->code.empty()) code = f->code;
    if (!f->text.empty()) text += " " + f->text;
  }
  write_err(w, r, 503, code, text);
}

}  // namespace

std::string clip_err(std::string_view text) {
  std::string out;
  if (text.size() > kClipMost) {
    std::string_view head = text.substr(0, kClipMost);
    // A character the cut splits becomes U+FFFD.
    size_t i = 0;
    while (i < head.size()) {
      char32_t cp = 0;
      size_t len = str::decode_utf8(head, i, cp);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Skip the rest of the broken sequence.
        ++i;
        while (i < head.size() && (static_cast<unsigned char>(head[i]) & 0xC0) == 0x80) ++i;
        continue;
      }
      out.append(head.substr(i, len));
      i += len;
    }
    out += "…";
  } else {
    out = text;
  }
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

std::optional<std::string> Screens::sandbox_for(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.sandboxes) {
    write_err(w, r, 503, "no_sandbox", "This computer cannot run sandboxes.");
    return std::nullopt;
  }
  std::string id = r.path_value("id");
  if (!valid_id(id)) {
    write_err(w, r, 400, "bad_request", "bad session id");
    return std::nullopt;
  }
  return id;
}

std::optional<Screens::SandboxDesk> Screens::sandbox_desktop(net::ResponseWriter& w, net::Request& r) {
  auto id = sandbox_for(w, r);
  if (!id) return std::nullopt;
  if (!via_channel(r)) {
    write_err(w, r, 403, "channel_required", "The desktop opens only over the end-to-end link.");
    return std::nullopt;
  }
  auto box = deps_.sandboxes->box(*id);
  if (!box.running || !box.desktop) {
    write_err(w, r, 409, "not_running", "This session's sandbox is not running.");
    return std::nullopt;
  }
  auto c = who(r);
  if (!c) {
    refuse(w, r);
    return std::nullopt;
  }
  deps_.sandboxes->touch(*id);
  return SandboxDesk{box.desktop, *id, *c};
}

std::optional<std::string> Screens::sandbox_files(net::ResponseWriter& w, net::Request& r) {
  auto id = sandbox_for(w, r);
  if (!id) return std::nullopt;
  if (!via_channel(r)) {
    write_err(w, r, 403, "channel_required", "Files go to the sandbox only over the end-to-end link.");
    return std::nullopt;
  }
  if (!deps_.sandboxes->box(*id).running) {
    write_err(w, r, 409, "not_running", "This session's sandbox is not running.");
    return std::nullopt;
  }
  return id;
}

void Screens::sandbox_get(net::ResponseWriter& w, net::Request& r) {
  if (auto id = sandbox_for(w, r)) write_json(w, 200, status_json(deps_.sandboxes->status(*id)));
}

void Screens::sandbox_post(net::ResponseWriter& w, net::Request& r) {
  auto id = sandbox_for(w, r);
  if (!id) return;
  auto raw = read_capped(r, kActionBody);
  json j = raw ? json::parse(*raw, nullptr, false) : json(json::value_t::discarded);
  bool ok = j.is_object();
  std::string action;
  bool keep = false;
  std::optional<bool> save;
  if (ok) {
    for (const auto& [k, v] : j.items()) {
      if (v.is_null()) continue;
      if (k == "action" && v.is_string()) action = v.get<std::string>();
      else if (k == "keep" && v.is_boolean()) keep = v.get<bool>();
      else if (k == "save" && v.is_boolean()) save = v.get<bool>();
      else ok = false;
    }
  }
  if (!ok) return write_err(w, r, 400, "bad_request", "bad body");
  Status st;
  auto& m = *deps_.sandboxes;
  if (action == "start") {
    // Only a thread that is known gets a container: an id nobody can confirm is refused,
    // whether the lookup finds nothing or cannot be asked.
    auto rec = deps_.lookup_session ? deps_.lookup_session(r.ctx, *id) : Result<json>(json(nullptr));
    if (!rec) return write_lookup_failed(w, r, rec.error());
    if (!rec->is_object()) return write_err(w, r, 404, "not_found", "session not found");
    st = m.start(deps_.base, *id, keep);
  } else if (action == "stop") {
    st = save ? m.stop_as(r.ctx, *id, *save) : m.end(r.ctx, *id, false);
  } else if (action == "keep") {
    st = m.set_keep(*id, keep);
  } else if (action == "remove") {
    st = m.end(r.ctx, *id, true);
  } else {
    return write_err(w, r, 400, "bad_request", "action is start, stop, keep or remove");
  }
  if (!st) {
    if (st.error().is(sandbox::ErrNotFound)) return write_err(w, r, 404, "not_found", "This session has no sandbox.");
    return write_err(w, r, 409, "sandbox", "The sandbox could not do that now.");
  }
  write_json(w, 200, status_json(m.status(*id)));
}

void Screens::sandbox_stream(net::ResponseWriter& w, net::Request& r) {
  auto s = sandbox_desktop(w, r);
  if (!s) return;
  stream_desktop(w, r, *s->desk, s->who, "");
  deps_.sandboxes->touch(s->session);
}
void Screens::sandbox_input(net::ResponseWriter& w, net::Request& r) {
  if (auto s = sandbox_desktop(w, r)) input_desktop(w, r, *s->desk, s->who, true);
}
void Screens::sandbox_claim(net::ResponseWriter& w, net::Request& r) {
  if (auto s = sandbox_desktop(w, r)) claim_desktop(w, r, *s->desk, s->who);
}
void Screens::sandbox_input_stream(net::ResponseWriter& w, net::Request& r) {
  if (auto s = sandbox_desktop(w, r)) input_stream(w, r, *s->desk, s->who, true);
}
void Screens::sandbox_lag(net::ResponseWriter& w, net::Request& r) {
  if (auto s = sandbox_desktop(w, r)) lag_desktop(w, r, *s->desk, s->who);
}

void Screens::sandbox_upload(net::ResponseWriter& w, net::Request& r) {
  auto id = sandbox_files(w, r);
  if (!id) return;
  auto slot = deps_.slots ? deps_.slots->take() : std::nullopt;
  if (!slot) return write_refusal(w, r, transfer::kBusy);
  // One byte past the limit shows, and read_upload answers it as too large.
  std::string raw;
  Status read_ok;
  while (raw.size() <= transfer::kUploadBody) {
    auto n = r.body.read(raw, transfer::kUploadBody + 1 - raw.size(), SIZE_MAX);
    if (!n) {
      read_ok = fail(n.error());
      break;
    }
    if (*n == 0) break;
  }
  auto body = read_ok ? Result<std::string>(std::move(raw)) : Result<std::string>(fail(read_ok.error()));
  auto up = body ? transfer::read_upload(*body) : Result<transfer::Upload>(fail(body.error()));
  body = std::string();
  if (!up) {
    const Refusal* no = refusal_in(up.error());
    return write_refusal(w, r, no ? *no : transfer::kBadUpload);
  }
  auto path = deps_.sandboxes->put(r.ctx, *id, up->name, up->data);
  if (!path) {
    logger()->warn("sandbox", {{"session", *id}, {"upload", up->name}, {"err", clip_err(path.error().message())}});
    return write_err(w, r, 502, "files", "The file did not reach the sandbox.");
  }
  write_json(w, 200, json{{"ok", true}, {"path", *path}});
}

void Screens::sandbox_file_list(net::ResponseWriter& w, net::Request& r) {
  auto id = sandbox_files(w, r);
  if (!id) return;
  auto files = deps_.sandboxes->files(r.ctx, *id);
  if (!files) return write_err(w, r, 502, "files", "The sandbox's files could not be listed.");
  write_json(w, 200, nlohmann::ordered_json{{"files", file_rows(*files)}});
}

void Screens::sandbox_file(net::ResponseWriter& w, net::Request& r) {
  auto id = sandbox_files(w, r);
  if (!id) return;
  auto slot = deps_.slots ? deps_.slots->take() : std::nullopt;
  if (!slot) return write_refusal(w, r, transfer::kBusy);
  std::string path = r.query("path");
  auto bytes = deps_.sandboxes->get(r.ctx, *id, path);
  if (!bytes) return write_err(w, r, 404, "not_found", "That file could not be read from the sandbox.");
  auto slash = path.rfind('/');
  send_file(w, files::safe_name(slash == std::string::npos ? path : path.substr(slash + 1)), *bytes);
}

// ---- the reaper ----

std::function<bool(const std::string&)> Screens::session_working(const Context& ctx) {
  struct Pass {
    std::once_flag once;
    std::optional<std::set<std::string>> running;
  };
  auto pass = std::make_shared<Pass>();
  return [this, ctx, pass](const std::string& id) {
    // A direct thread is not in the desktop app's list; its own state tells.
    if (is_acp(id) && deps_.acp_working && deps_.acp_working(id)) return true;
    std::call_once(pass->once, [&] {
      if (!deps_.running) return;
      auto ids = deps_.running(ctx);
      if (ids) pass->running.emplace(ids->begin(), ids->end());
    });
    return !pass->running || pass->running->contains(id);
  };
}

void Screens::reap_sandboxes(const Context& ctx) {
  if (!deps_.sandboxes) return;
  const auto every = deps_.reap_every.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.reap_every)
                                                  : std::chrono::nanoseconds(60s);
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    auto left = next - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds(0) && ctx.wait_for(left)) return;
    if (ctx.done()) return;
    next += every;
    deps_.sandboxes->reap(ctx, std::chrono::system_clock::now(), session_working(ctx));
  }
}

}  // namespace tolvo::httpapi
