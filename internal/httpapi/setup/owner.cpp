// Local approvals and removals, and owner setup: the one-time code that makes the first phone
// the owner, the screen gate while a code is live, and the notices to owners of a new owner.
#include <algorithm>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/pair/desk.hpp"
#include "internal/pair/store.hpp"
#include "internal/qr/qr.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

constexpr const char* kScreenShared = "Someone is watching a desktop through Tolvo. Stop that first, then show the code.";
constexpr const char* kNotEnded = "This Mac could not end its earlier setup code. Try again in a moment.";

}  // namespace

// ---- approvals and removals ----

Result<Reply> Setup::local_decide(net::Request& r) {
  TRY_STATUS(guard(r));
  auto body = read_object(r, {.max = kRedeemBody, .first = true, .null = true});
  std::string code;
  if (!body || !json::text_member(*body, "code", code)) return reject(400, "bad_request", "bad body");
  const Refusal not_waiting{409, "confirm_mismatch", "that code is not waiting"};
  if (r.path.ends_with("/approve")) {
    Status st = deps_.phones ? deps_.phones->approve_code(code) : fail(ErrNotWaiting);
    if (!st) return reject(phones_refusal(st.error()).value_or(not_waiting));
  } else if (!deps_.phones || !deps_.phones->desk()->resolve(code, "denied", "")) {
    return reject(not_waiting);
  }
  return Reply::empty(204);
}

Result<Reply> Setup::local_revoke(net::Request& r) {
  TRY_STATUS(guard(r));
  auto body = read_object(r, {.max = kRedeemBody, .first = true, .null = true});
  std::string name;
  if (!body || !json::text_member(*body, "name", name)) return reject(400, "bad_request", "bad body");
  Status st = deps_.phones ? deps_.phones->revoke_phone(name) : fail("no phone with that name");
  if (!st) return reject(revoke_refusal(st.error(), "no phone with that name"));
  return Reply::empty(204);
}

// ---- owner codes ----

std::vector<std::string> Setup::live_owner_codes() {
  std::vector<std::string> out;
  if (!deps_.keeper || deps_.keeper->device_store().has_owner()) return out;
  for (const auto& inv : deps_.keeper->invite_store().invites()) {
    if (inv.role == "owner") out.push_back(inv.id);
  }
  return out;
}

Status Setup::end_owner_codes_locked(const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> ending;
  for (const std::string& id : live_owner_codes()) {
    if (!keep || !keep(id)) ending.push_back(id);
  }
  for (const std::string& id : ending) {
    Status st;
    if (deps_.joins) {
      st = deps_.joins->deny_join(id);
    } else if (auto denied = deps_.keeper->invite_store().deny_invite(id); !denied) {
      st = fail(denied.error());
    }
    if (!st && !st.error().is(::tolvo::pair::ErrInviteNotFound)) return st;
  }
  for (const std::string& id : live_owner_codes()) {
    if (std::find(ending.begin(), ending.end(), id) != ending.end()) return fail(ErrOwnerCodeLive);
  }
  return {};
}

Status Setup::end_orphan_setup_codes() {
  if (!deps_.keeper) return {};
  std::lock_guard lock(owner_code_->mu);
  return end_owner_codes_locked([this](const std::string& id) { return deps_.keeper->invite_store().invite_link_of(id).has_value(); });
}

void Setup::owner_setup(const std::function<void(int viewers)>& fn) {
  std::lock_guard lock(owner_code_->mu);
  fn(owner_code_->viewers);
}

bool Setup::screen_in_use() {
  return owner_code_->viewers > 0 || (deps_.screen_watching && deps_.screen_watching());
}

Result<Reply> Setup::local_owner_setup_get(net::Request& r) {
  TRY_STATUS(owner_guard(r));
  bool live;
  {
    std::lock_guard lock(owner_code_->mu);
    live = !live_owner_codes().empty();
  }
  bool available = !deps_.host_mode && deps_.keeper && !deps_.keeper->device_store().has_owner();
  return Reply::json(200, nlohmann::ordered_json{{"available", available}, {"live", live}});
}

Result<Reply> Setup::local_owner_setup(net::Request& r) {
  TRY_STATUS(owner_guard(r));
  if (deps_.host_mode) return reject(409, "host", "Set this computer up from the Mac that added it.");
  if (deps_.e2e_public.size() != 32 || !deps_.keeper) {
    return reject(503, "no_key", "This Mac has no end-to-end key, so it cannot make a setup code.");
  }
  std::lock_guard lock(owner_code_->mu);
  if (deps_.keeper->device_store().has_owner()) {
    return reject(Reply::error({409, "owner_exists", "This Mac already has an owner."}).with("X-Pelk-Error", "owner_exists"));
  }
  if (screen_in_use()) return reject(409, "screen_shared", kScreenShared);
  if (!end_owner_codes_locked(nullptr)) return reject(503, "busy", kNotEnded);
  auto minted = deps_.keeper->invite_store().mint_invite({.name = "Owner", .role = "owner", .kind = "qr", .guest = std::nullopt},
                                          deps_.e2e_public);
  if (!minted) {
    if (minted.error().is(::tolvo::pair::ErrInviteFull)) {
      return reject(429, "too_many_invites", "Cancel an invite before making a setup code.");
    }
    return reject(500, "daemon", "could not make a setup code");
  }
  if (deps_.on_invites) deps_.on_invites();
  return Reply::json(200, nlohmann::ordered_json{{"id", minted->info.id}, {"expires", timefmt::rfc3339(minted->info.expires)}})
      .with("Cache-Control", "no-store");
}

Result<Reply> Setup::local_owner_setup_png(net::Request& r) {
  TRY_STATUS(owner_guard(r));
  std::lock_guard lock(owner_code_->mu);
  auto live = live_owner_codes();
  if (live.empty()) return reject(Reply::page_not_found());
  if (screen_in_use()) return reject(409, "screen_shared", kScreenShared);
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    auto link = deps_.keeper->invite_store().invite_link_of(*it);
    if (!link) continue;
    auto png = qr::link_png(::tolvo::pair::format_link(deps_.invite_origin, *link));
    if (!png) break;
    return Reply::bytes(200, "image/png", std::move(*png)).with("Cache-Control", "no-store");
  }
  return reject(Reply::page_not_found());
}

Result<Reply> Setup::local_owner_setup_cancel(net::Request& r) {
  TRY_STATUS(owner_guard(r));
  std::lock_guard lock(owner_code_->mu);
  if (!end_owner_codes_locked(nullptr)) return reject(503, "busy", kNotEnded);
  return Reply::empty(204);
}

Setup::Gated Setup::watch_gated(const std::function<Status()>& start) {
  std::lock_guard lock(owner_code_->mu);
  Gated out;
  out.release = [] {};
  if (!live_owner_codes().empty()) {
    out.refused = true;
    return out;
  }
  if (auto st = start(); !st) {
    out.err = st.error();
    return out;
  }
  ++owner_code_->viewers;
  auto once = std::make_shared<std::once_flag>();
  out.release = [code = owner_code_, once] {
    std::call_once(*once, [&] {
      std::lock_guard lock(code->mu);
      --code->viewers;
    });
  };
  return out;
}

// ---- owner notices ----

void Setup::watch_owners(const Context& ctx, std::chrono::nanoseconds period) {
  if (!deps_.keeper || deps_.host_mode) return;
  if (auto st = deps_.keeper->device_store().watch_owners(); !st) {
    log().warn("phones", {{"result", "owners record not written"}, {"err", st.error()}});
  }
  auto every = std::chrono::duration_cast<Context::Clock::duration>(period);
  do {
    notice_owners();
  } while (!ctx.wait_for(every));
}

void Setup::notice_owners() {
  if (!deps_.keeper) return;
  std::string mac = deps_.joins ? deps_.joins->mac_name() : "This Mac";
  for (const auto& d : deps_.keeper->device_store().new_owners()) {
    log().info("phone", {{"id", d.id}, {"result", "now an owner"}});
    if (!deps_.notice_push || !deps_.send_push) continue;
    std::string title = ::tolvo::pair::detail::clean_device_name(d.name) + " is now an owner of " + mac;
    std::string text = "If you didn't expect this, remove it in Tolvo Companion on " + mac + ".";
    int sent = 0;
    for (const auto& reg : deps_.keeper->push_store().other_owner_pushes(d.id)) {
      auto key = crypto::base64_decode(reg.key);
      if (!key || key->size() != 32) continue;
      auto push = deps_.notice_push(notify::Phone{.token = reg.token, .env = reg.env, .key = *key}, title, text, "owner-" + d.id);
      if (push && deps_.send_push(*push)) ++sent;
    }
    log().info("push", {{"kind", "owner"}, {"sent", sent}});
  }
}

}  // namespace tolvo::httpapi
