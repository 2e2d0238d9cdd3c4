// Invites on both doors: an owner's phone on a private link, and the Mac's own clients with
// the local key. Making, listing and cancelling, the guest scope, and an invite's QR image.
#include <algorithm>
#include <cstdint>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "lib/base/strings.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pair/store.hpp"
#include "internal/qr/qr.hpp"
#include "lib/base/time.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kInviteBody = 8192;

// Defaults applied, then the checks in their order; the first failing one's text.
Result<pair::InviteOptions> invite_options(const nlohmann::json& body, Time now) {
  pair::InviteOptions o;
  if (!json::text_member(body, "name", o.name) || !json::text_member(body, "role", o.role) ||
      !json::text_member(body, "kind", o.kind)) {
    return fail("bad body");
  }
  if (auto g = body.find("guest"); g != body.end() && !g->is_null()) {
    auto guest = pair::detail::guest_from(*g);
    if (!guest) return fail("bad body");
    o.guest = std::move(*guest);
  }
  if (o.role.empty()) o.role = "member";
  if (o.kind.empty()) o.kind = "qr";
  if (o.kind != "qr" && o.kind != "link") return fail("kind must be qr or link");
  if (o.role != "member" && o.role != "guest") return fail("role must be member or guest");
  if (o.role == "member" && o.guest) return fail("only a guest has limits");
  if (o.role == "guest" && !o.guest) return fail("a guest needs projects or sessions, a mode and an end date");
  if (o.guest) TRY_STATUS(o.guest->check(now));
  return o;
}

nlohmann::ordered_json invite_record(const pair::InviteInfo& v) {
  nlohmann::ordered_json o;
  o["id"] = v.id;
  o["name"] = v.name;
  o["kind"] = v.kind;
  o["role"] = v.role;
  if (v.guest) o["guest"] = pair::guest_record(*v.guest);
  o["created"] = timefmt::rfc3339(v.created);
  o["expires"] = timefmt::rfc3339(v.expires);
  if (v.waiting) o["waiting"] = true;
  return o;
}

using tolvo::json::string_or_empty;

// An empty body counts as the empty object here.
std::optional<nlohmann::json> invite_body(net::Request& r) {
  std::string buf;
  while (buf.size() < kInviteBody) {
    auto n = r.body.read(buf, kInviteBody - buf.size(), SIZE_MAX);
    if (!n) return std::nullopt;
    if (*n == 0) break;
  }
  if (buf.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
  auto j = nlohmann::json::parse(buf, nullptr, false);
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

void append_rows(nlohmann::json& into, const nlohmann::json& rows) {
  if (!rows.is_array()) return;
  for (const auto& row : rows) into.push_back(row);
}

}  // namespace

bool Joins::local(net::ResponseWriter& w, const net::Request& r) const {
  if (deps_.guards) return deps_.guards->setup_guard(w, r);
  not_found(w);
  return false;
}

void Joins::make_invite(net::ResponseWriter& w, net::Request& r) {
  if (deps_.host_mode) {
    write_err(w, r, 409, "host", "Invite people from the Mac. This computer lets in the Mac's phones.");
    return;
  }
  if (deps_.e2e_public.size() != 32) {
    write_err(w, r, 503, "no_key", "This Mac has no end-to-end key, so it cannot make an invite.");
    return;
  }
  auto body = invite_body(r);
  if (!body) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto options = invite_options(*body, now());
  if (!options) {
    write_err(w, r, 400, "bad_request", options.error().message());
    return;
  }
  if (options->guest && options->guest->mode == "reply" && !deps_.guest_replies) {
    write_err(w, r, 400, "reply_unavailable", pair::ErrReplyUnavailable.message());
    return;
  }
  auto minted = deps_.keeper->invite_store().mint_invite(*options, deps_.e2e_public);
  if (!minted) {
    if (minted.error().is(pair::ErrInviteFull)) {
      write_err(w, r, 429, "too_many_invites", "Cancel an invite before making another.");
    } else {
      write_err(w, r, 500, "daemon", "could not make an invite");
    }
    return;
  }
  invites_changed();
  nlohmann::ordered_json out;
  out["id"] = minted->info.id;
  out["link"] = pair::format_link(deps_.invite_origin, minted->link);
  out["kind"] = minted->info.kind;
  out["expires"] = timefmt::rfc3339(minted->info.expires);
  w.header().set("Cache-Control", "no-store");
  write_json(w, 200, out);
}

void Joins::list_invites(net::ResponseWriter& w) {
  write_json(w, 200, rows_body("invites", deps_.keeper->invite_store().invites(), invite_record));
}

void Joins::cancel_invite(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.path_value("id");
  if (id.size() != 16 || !str::is_lower_hex(id) || !deny_join(id)) {
    write_err(w, r, 404, "not_found", "No such invite.");
    return;
  }
  w.write_header(204);
}

void Joins::device_invite(net::ResponseWriter& w, net::Request& r) {
  if (owner_private(w, r)) make_invite(w, r);
}

void Joins::local_invite(net::ResponseWriter& w, net::Request& r) {
  if (local(w, r)) make_invite(w, r);
}

void Joins::invites_get(net::ResponseWriter& w, net::Request& r) {
  if (owner_private(w, r)) list_invites(w);
}

void Joins::local_invites(net::ResponseWriter& w, net::Request& r) {
  if (local(w, r)) list_invites(w);
}

void Joins::invite_cancel(net::ResponseWriter& w, net::Request& r) {
  if (owner_private(w, r)) cancel_invite(w, r);
}

void Joins::local_invite_cancel(net::ResponseWriter& w, net::Request& r) {
  if (local(w, r)) cancel_invite(w, r);
}

void Joins::local_scope(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  nlohmann::json projects = nlohmann::json::array();
  nlohmann::json sessions = nlohmann::json::array();
  if (!deps_.host_mode && (!deps_.acp || !deps_.pelk_now || deps_.pelk_now(r.ctx) == "up")) {
    if (deps_.pelk_projects) {
      if (auto rows = deps_.pelk_projects(r.ctx)) append_rows(projects, *rows);
    }
    if (deps_.pelk_sessions) {
      if (auto rows = deps_.pelk_sessions(r.ctx)) append_rows(sessions, *rows);
    }
  }
  if (deps_.acp_projects) append_rows(projects, deps_.acp_projects());
  if (deps_.acp_threads) {
    nlohmann::json threads = deps_.acp_threads();
    if (threads.is_array()) {
      std::vector<nlohmann::json> sorted(threads.begin(), threads.end());
      std::stable_sort(sorted.begin(), sorted.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return string_or_empty(a, "updatedAt") > string_or_empty(b, "updatedAt");
      });
      if (sorted.size() > 50) sorted.resize(50);
      for (auto& t : sorted) sessions.push_back(std::move(t));
    }
  }
  nlohmann::ordered_json body;
  body["projects"] = nlohmann::ordered_json::array();
  for (const auto& p : projects)
    body["projects"].push_back({{"id", string_or_empty(p, "id")}, {"name", string_or_empty(p, "name")}});
  body["sessions"] = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    body["sessions"].push_back({{"id", string_or_empty(s, "id")},
                                {"name", string_or_empty(s, "name")},
                                {"goal", string_or_empty(s, "goal")},
                                {"projectId", string_or_empty(s, "projectId")},
                                {"projectName", string_or_empty(s, "projectName")}});
  }
  write_json(w, 200, body);
}

void Joins::local_invite_png(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  std::string id = r.query("id");
  std::optional<pair::InviteLink> link;
  if (id.empty()) {
    link = deps_.keeper->invite_store().newest_link();
  } else {
    auto listed = deps_.keeper->invite_store().invites();
    bool owner_code = std::any_of(listed.begin(), listed.end(),
                                  [&](const pair::InviteInfo& v) { return v.id == id && v.role == "owner"; });
    if (!owner_code) link = deps_.keeper->invite_store().invite_link_of(id);
  }
  if (!link) {
    not_found(w);
    return;
  }
  auto png = qr::link_png(pair::format_link(deps_.invite_origin, *link));
  if (!png) {
    not_found(w);
    return;
  }
  w.header().set("Content-Type", "image/png");
  w.header().set("Cache-Control", "no-store");
  w.write_header(200);
  w.write(*png);
}

}  // namespace tolvo::httpapi
