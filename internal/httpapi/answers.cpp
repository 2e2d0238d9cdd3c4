#include "internal/httpapi/answers.hpp"

#include "internal/daemon/daemon.hpp"
#include "internal/pair/pair.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

template <class J>
void write_json_impl(net::ResponseWriter& w, int status, const J& body) {
  std::string text = tolvo::json::text(body);
  text += '\n';
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  w.write(text);
}

}  // namespace

std::string json_text(const nlohmann::json& v, Escape esc) { return tolvo::json::text(v, {esc}); }
std::string json_text(const nlohmann::ordered_json& v, Escape esc) { return tolvo::json::text(v, {esc}); }
std::string json_quote(std::string_view s, Escape esc) { return tolvo::json::quote(s, {esc}); }

void Capture::write_header(int status) {
  if (wrote) return;
  sent_status = status;
  wrote = true;
  inner_.write_header(status);
}

bool Capture::write(std::string_view data) {
  if (!wrote) {
    sent_status = 200;
    wrote = true;
    inner_.write_header(200);
  }
  return inner_.write(data);
}

void write_json(net::ResponseWriter& w, int status, const nlohmann::json& body) { write_json_impl(w, status, body); }

void write_json(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  write_json_impl(w, status, body);
}

namespace {

// The note's holder on the request: the value a request carries is const, the note is not.
struct NoteSlot {
  std::shared_ptr<CallNote> note;
};

}  // namespace

std::shared_ptr<CallNote> attach_note(net::Request& r) {
  auto note = std::make_shared<CallNote>();
  r.set_value<NoteSlot>(std::make_shared<const NoteSlot>(NoteSlot{note}));
  return note;
}

CallNote* call_note(const net::Request& r) {
  auto slot = r.get_value<NoteSlot>();
  return slot ? slot->note.get() : nullptr;
}

void write_err(net::ResponseWriter& w, const net::Request& r, int status, std::string_view code,
               std::string_view message) {
  if (CallNote* n = call_note(r)) n->code = std::string(code);
  nlohmann::ordered_json body;
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  write_json(w, status, body);
}

void write_refusal(net::ResponseWriter& w, const net::Request& r, const Refusal& no) {
  write_err(w, r, no.status, no.code, no.text);
}

Refusal daemon_refusal(const Error& err) {
  const daemon::Failure* f = err.detail<daemon::Failure>();
  if (f == nullptr) return {502, "daemon", "daemon error"};
  std::string message = f->text.empty() ? "daemon error" : f->text;
  if (f->code == "timeout") return {504, "timeout", message};
  if (f->code == "pelk_quit" || f->code == "daemon_unreachable") return {503, f->code, message};
  return {502, "daemon", message};
}

void write_daemon(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  write_refusal(w, r, daemon_refusal(err));
}

void write_ended(net::ResponseWriter& w, const net::Request& r) {
  w.header().set("X-Pelk-Error", "access_ended");
  write_err(w, r, 401, "access_ended", "Your access to this computer ended.");
}

void not_found(net::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(404);
  w.write("404 page not found\n");
}

void guest_forbidden(net::ResponseWriter& w, const net::Request& r) {
  write_refusal(w, r, kGuestForbidden);
}

std::optional<Refusal> phones_refusal(const Error& err) {
  if (err.is(pair::ErrDevicesBusy)) return Refusal{503, "busy", "This Mac is changing its phones. Try again in a moment."};
  if (err.is(pair::ErrDevicesLock)) {
    return Refusal{500, "daemon", "This Mac could not change its phones: " + err.message() + "."};
  }
  if (err.is(pair::ErrDevicesUnread)) {
    return Refusal{500, "daemon", "This Mac could not read its phone list, so it changed nothing."};
  }
  return std::nullopt;
}

bool phones_unchanged(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  auto no = phones_refusal(err);
  if (no) write_refusal(w, r, *no);
  return no.has_value();
}

Refusal revoke_refusal(const Error& err, std::string_view missing) {
  if (auto no = phones_refusal(err)) return *no;
  if (err.is(pair::ErrTrusted)) return {409, "trusted", err.message()};
  return {404, "not_found", std::string(missing)};
}

void write_revoke_err(net::ResponseWriter& w, const net::Request& r, const Error& err, std::string_view missing) {
  write_refusal(w, r, revoke_refusal(err, missing));
}

}  // namespace tolvo::httpapi
