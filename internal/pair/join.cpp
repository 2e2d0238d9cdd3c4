// Joining by invite: the device's claim, the owner's admission, and the token's pickup.
#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/log/log.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

namespace {
constexpr int64_t kMaxCodeChanges = 5;
constexpr std::string_view kBrowserPrefix = "Browser \xE2\x80\x93 ";
}  // namespace

Result<Keeper::Claimed> InviteStore::claim_invite(std::string_view hash, std::string_view device,
                                             std::string_view platform, std::string_view code, bool ask) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  f_.sweep_invites_locked();
  int at = f_.invite_by_hash_locked(hash);
  if (at < 0) return fail(ErrInviteNotFound);
  Invite& v = f_.invites_[at];
  if (v.device.empty() && !v.live()) return fail(ended_err(v.state));
  if (!v.device.empty() && v.device != device) return fail(ErrInviteUsed);
  if (v.role == "owner" && v.live() && v.state != "approved" && detail::has_owner(f_.devices_)) {
    f_.end_locked(at, "owner_exists");
    TRY_STATUS(f_.save_invites_locked());
    return fail(ErrOwnerExists);
  }
  if (v.role == "owner" && v.device.empty() && platform == "web") return fail(ErrBrowser);
  if (v.state.empty() && !ask) return Claimed{v, false, ErrNotAsked};
  if (!v.live()) {
    if (v.state == "owner_exists") return Claimed{v, false, ErrOwnerExists};
    return Claimed{v, false, std::nullopt};
  }
  Invite old = v;
  bool changed = false;
  Clock::time_point now = f_.now_();
  if (v.state.empty()) {
    if (v.device.empty()) {
      v.device = std::string(device);
      v.platform = std::string(platform);
    }
    v.state = "waiting";
    v.asked = now;
    changed = true;
  }
  f_.seen_[v.id] = now;
  if (code != v.code) {
    if (!v.code.empty()) ++v.changes;
    v.code = std::string(code);
    changed = true;
    if (v.changes > kMaxCodeChanges) f_.end_locked(at, "expired");
  }
  if (changed) {
    if (Status st = f_.save_invites_locked(); !st) {
      f_.invites_[at] = std::move(old);
      return fail(st.error());
    }
    f_.links_.erase(f_.invites_[at].id);
  }
  return Claimed{f_.invites_[at], changed, std::nullopt};
}

void PairFiles::done_admitting(const std::string& id) {
  std::lock_guard lock(mu_);
  admitting_.erase(id);
}

void InviteStore::undo_add(const std::string& id) {
  if (auto r = devices_.revoke_id(id); !r) {
    log::warn("phones", {{"result", "added device not removed"}, {"id", id}, {"err", r.error().message()}});
  }
}

Result<Keeper::Added> InviteStore::add_invited(const Invite& inv) {
  std::string name = inv.platform == "web" ? std::string(kBrowserPrefix) + inv.name : inv.name;
  Result<Added> added = fail("pair: no device");
  if (inv.role == "guest") {
    if (!inv.guest) return fail("a guest needs its limits");
    added = guests_.add_guest(name, *inv.guest);
  } else if (inv.role == "owner") {
    if (inv.platform == "web") return fail(ErrBrowser);
    added = devices_.add_owner_if_none(name);
  } else {
    added = f_.add(name, "member", std::nullopt, false);
  }
  if (!added) return added;
  if (Status st = f_.set_e2e(added->device.id, inv.device); !st) {
    undo_add(added->device.id);
    return fail(st.error());
  }
  return added;
}

namespace {
// Runs its action when it goes, whatever way the caller leaves.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;
}  // namespace

Result<Keeper::Admitted> InviteStore::admit_invite(const std::string& id, std::string_view code, std::string_view fp) {
  Invite copy;
  {
    std::lock_guard lock(f_.mu_);
    PairFiles::InvitesHold hold(f_, true);
    size_t at = TRY(f_.shown_join_locked(id, code, fp));
    if (!f_.invites_writable_locked()) return fail(ErrInvitesBusy);
    f_.admitting_[id] = true;
    copy = f_.invites_[at];
  }
  Finally done{[&] { f_.done_admitting(id); }};

  // Adding a device takes f_.mu_ and the device files' lock itself.
  auto added = add_invited(copy);
  if (!added) {
    if (added.error().is(ErrOwnerExists)) {
      std::lock_guard lock(f_.mu_);
      PairFiles::InvitesHold hold(f_, true);
      int at = f_.invite_by_id_locked(id);
      if (at >= 0 && f_.invites_[at].state == "waiting") {
        f_.end_locked(at, "owner_exists");
        std::ignore = f_.save_invites_locked();  // the refusal stands either way
      }
      return fail(ErrOwnerExists);
    }
    return fail(added.error());
  }

  Invite out;
  Status saved;
  {
    std::lock_guard lock(f_.mu_);
    PairFiles::InvitesHold hold(f_, true);
    int at = f_.invite_by_id_locked(id);
    if (at < 0 || f_.invites_[at].state != "waiting" || f_.invites_[at].device != copy.device) {
      at = -1;
    } else {
      f_.invites_[at].state = "approved";
      f_.invites_[at].device_id = added->device.id;
      saved = f_.save_invites_locked();
      out = f_.invites_[at];
    }
    if (at < 0) saved = fail(ErrInviteNotFound);
  }
  if (!saved) {
    undo_add(added->device.id);
    if (!saved.error().is(ErrInviteNotFound)) {
      std::lock_guard lock(f_.mu_);
      if (int at = f_.invite_by_id_locked(id); at >= 0) {
        f_.invites_[at].state = "waiting";
        f_.invites_[at].device_id.clear();
      }
    }
    return fail(saved.error());
  }
  return Admitted{std::move(out), std::move(added->token), std::move(added->device)};
}

Keeper::Readmitted InviteStore::readmit_invite(std::string_view hash, std::string_view device) {
  Readmitted out;
  Invite copy;
  {
    std::lock_guard lock(f_.mu_);
    PairFiles::InvitesHold hold(f_, true);
    f_.sweep_invites_locked();
    int at = f_.invite_by_hash_locked(hash);
    // A used invite too, while it would still have lived: its answer may never have arrived.
    auto readmissible = [&](const Invite& v) {
      bool state = v.state == "approved" || (v.state == "used" && f_.now_() < v.expires);
      return state && v.device == device && !f_.admitting_.contains(v.id);
    };
    if (at < 0 || !readmissible(f_.invites_[at])) {
      out.err = ErrInviteNotFound;
      return out;
    }
    if (!f_.invites_writable_locked()) {
      out.err = ErrInvitesBusy;
      return out;
    }
    copy = f_.invites_[at];
    f_.admitting_[copy.id] = true;
  }
  Finally done{[&] { f_.done_admitting(copy.id); }};
  if (!copy.device_id.empty()) {
    auto gone = devices_.revoke_id(copy.device_id);
    if (gone) {
      out.gone = std::move(*gone);
    } else if (gone.error().is(ErrDevicesBusy) || gone.error().is(ErrDevicesLock) ||
               gone.error().is(ErrDevicesUnread)) {
      out.err = gone.error();
      return out;
    }
  }
  auto added = add_invited(copy);
  if (!added) {
    out.err = added.error();
    return out;
  }
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  if (int at = f_.invite_by_hash_locked(hash); at >= 0) {
    f_.invites_[at].device_id = added->device.id;
    std::ignore = f_.save_invites_locked();  // the new device stands either way
    out.invite = f_.invites_[at];
  }
  out.token = std::move(added->token);
  out.device = std::move(added->device);
  return out;
}

void InviteStore::finish_invite(std::string_view hash) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  int at = f_.invite_by_hash_locked(hash);
  if (at < 0 || f_.invites_[at].state != "approved") return;
  // The bound phone may lose the answer with its channel; it reopens that channel with the
  // same key for a fresh token while the invite would still have lived (readmit_invite).
  std::string psk = f_.invites_[at].psk;
  f_.end_locked(at, "used");
  f_.invites_[at].psk = std::move(psk);
  std::ignore = f_.save_invites_locked();  // the token is handed out either way
}

}  // namespace tolvo::pair
