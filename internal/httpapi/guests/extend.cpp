// A guest's end date: the sweep that removes ended guests, and the routes that move the end.
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kExtendBody = 1024;

}  // namespace

nlohmann::json guest_json(const std::optional<pair::Guest>& g) {
  if (!g) return nullptr;
  return {{"projects", g->projects.empty() ? nlohmann::json::array() : nlohmann::json(g->projects)},
          {"sessions", g->sessions.empty() ? nlohmann::json::array() : nlohmann::json(g->sessions)},
          {"mode", g->mode},
          {"ends", timefmt::rfc3339_seconds(g->ends)}};
}

std::shared_ptr<log::Logger> Guests::logger() const { return deps_.log ? deps_.log : log::default_logger(); }

void Guests::sweep_guests(const Context& ctx, std::chrono::milliseconds interval) {
  end_guests();
  while (!ctx.wait_for(interval)) end_guests();
}

void Guests::end_guests() {
  if (!deps_.keeper) return;
  auto ended = deps_.keeper->guest_store().end_guests(now());
  if (!ended) {
    logger()->warn("guests", {{"result", "not removed"}, {"err", ended.error()}});
    return;
  }
  for (const std::string& hash : *ended) {
    book_.end(hash);
    if (deps_.on_ended) {
      deps_.on_ended(hash);
    } else if (deps_.on_unlink) {
      deps_.on_unlink(hash);
    }
  }
  if (ended->empty()) return;
  logger()->info("guests", {{"result", "ended"}, {"count", ended->size()}});
  if (deps_.phones_changed) deps_.phones_changed();
}

void Guests::device_extend(net::ResponseWriter& w, net::Request& r) {
  auto c = deps_.guards ? deps_.guards->who(r) : caller(r);
  if (!c || c->role != "owner") {
    write_err(w, r, 403, "forbidden", "only the owner can change a guest's end date");
    return;
  }
  if (!deps_.private_link || !deps_.private_link(r)) {
    write_err(w, r, 403, "forbidden",
              "Change a guest's end date from the app with the encrypted link on, or on this Mac's Wi-Fi.");
    return;
  }
  extend_guest(w, r);
}

void Guests::local_devices_extend(net::ResponseWriter& w, net::Request& r) {
  // With no guard every call is refused, as an unknown path.
  if (!deps_.guards) {
    not_found(w);
    return;
  }
  if (!deps_.guards->setup_guard(w, r)) return;
  extend_guest(w, r);
}

void Guests::extend_guest(net::ResponseWriter& w, net::Request& r) {
  auto body = read_object(r, {.max = kExtendBody, .first = true, .null = true});
  std::optional<std::string> id, ends;
  if (body) {
    // Absent or null reads as "", another type is a bad body.
    auto i = tolvo::json::strict_text(*body, "id"), e = tolvo::json::strict_text(*body, "ends");
    if (i && e) {
      id = std::string(str::trim(*i));
      ends = std::string(str::trim(*e));
    }
  }
  if (!id || !ends) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto at = ends->empty() ? Result<timefmt::Time>(fail("httpapi: no end")) : timefmt::parse_rfc3339(*ends);
  if (!at) {
    write_err(w, r, 400, "bad_request", "ends must be a date and time (RFC 3339)");
    return;
  }
  bool known = false;
  if (deps_.keeper) {
    for (const pair::Device& d : deps_.keeper->device_store().list()) known = known || d.id == *id;
  }
  if (!known) {
    write_err(w, r, 404, "not_found", "no phone with that id");
    return;
  }
  auto done = deps_.keeper->guest_store().extend_guest(*id, *at);
  if (done) {
    w.write_header(204);
    return;
  }
  if (phones_unchanged(w, r, done.error())) return;
  if (done.error().is(pair::ErrNotGuest)) {
    write_err(w, r, 409, "not_guest", "Only a guest's access has an end date.");
  } else {
    write_err(w, r, 400, "bad_request", "The new end date must be in the future.");
  }
}

}  // namespace tolvo::httpapi
