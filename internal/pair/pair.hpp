#pragma once
// Pairing state: the pairing key, paired devices and the callers they stand for.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "internal/pair/bans.hpp"
#include "internal/pair/guest.hpp"
#include "internal/pair/invite.hpp"
#include "lib/files/files.hpp"

namespace tolvo::pair {

// Who let a phone in on a host, sealed with the pairing key.
struct HostGrant {
  std::string on;
  std::string by;
  std::string at;
  std::string seal;
};

struct Ask;   // one approval asked of the person at the machine
class Desk;   // pending desktop connect requests

// One paired device as stored in devices.json or guests.json.
struct Device {
  std::string id;
  std::string name;
  std::string role;  // "owner", "member" or "guest"
  std::string key_hash;
  std::string created;
  std::string last_seen;
  std::string e2e;
  std::string install;
  std::string replaces;
  bool trusted = false;
  std::shared_ptr<const HostGrant> grant;
  std::string push_token;
  std::string push_env;
  std::string push_key;
  bool push_decides = false;
  bool push_action = false;
  std::string push_activity;
  std::optional<Guest> guest;
  std::vector<std::string> started;
};

// The caller of an authenticated request. It owns its copy of the guest's limits.
struct Identity {
  std::string id;    // "legacy" for the holder of the pairing key
  std::string name;  // "This Mac" for the holder of the pairing key
  std::string role;  // "owner", "member" or "guest"
  std::optional<Guest> guest;
};

// A device's push registration.
struct Push {
  std::string token;
  std::string env;
  std::string key;
  bool decides = false;
  bool action = false;
  std::string activity;
  std::optional<Guest> guest;
};

// Asks the person at the machine to approve a device.
using Prompter = std::function<Result<bool>(const Context&, const Ask&)>;

inline const Error ErrBadKey = Error::sentinel("pairing key must be at least 32 hex characters");
// A key file of fewer digits than the bridge writes: cut short, not a key someone chose.
inline const Error ErrKeyDamaged = Error::sentinel("pair: the key file is damaged");
inline const Error ErrKeyFromEnv = Error::sentinel("TOLVO_KEY is set, so the key file is not the live key");
inline const Error ErrDevicesBusy = Error::sentinel("another process is changing this computer's phones; try again");
inline const Error ErrDevicesLock = Error::sentinel("this computer cannot lock its phone files");
inline const Error ErrDevicesUnread =
    Error::sentinel("this computer could not read its phone files, so it changed nothing");
inline const Error ErrNoPhone = Error::sentinel("no phone with that id");
inline const Error ErrBadRole = Error::sentinel("role must be owner or member");
inline const Error ErrNotOwner = Error::sentinel("only the owner can remove a phone");
inline const Error ErrOtherOwner = Error::sentinel("Remove another owner device in Tolvo Companion on the Mac.");
inline const Error ErrLastOwner = Error::sentinel("this is the last owner; make another device an owner first");
inline const Error ErrBrowser = Error::sentinel("A browser stays a member.");
inline const Error ErrTrusted = Error::sentinel(
    "this phone is trusted through your Mac, so remove or change it on the Mac; this computer follows the Mac's "
    "list");
inline const Error ErrInviteNotFound = Error::sentinel("no such invite");
inline const Error ErrInviteExpired = Error::sentinel("this invite has expired");
inline const Error ErrInviteUsed = Error::sentinel("another device used this invite");
inline const Error ErrInviteDenied = Error::sentinel("this invite was declined");
inline const Error ErrInviteFull = Error::sentinel("too many invites");
inline const Error ErrNotAsked = Error::sentinel("this device has not asked to join");
inline const Error ErrJoinChanged = Error::sentinel("this request changed since it was shown");
inline const Error ErrInvitesBusy = Error::sentinel("another process is changing this Mac's invites; try again");
inline const Error ErrOwnerExists = Error::sentinel("this Mac already has an owner");
inline const Error ErrReplyUnavailable = Error::sentinel("Guests who can reply aren't available yet.");
inline const Error ErrNotGuest = Error::sentinel("that phone is not a guest");

// The most devices not trusted through the Mac that one computer keeps.
inline constexpr size_t kMaxDevices = 20;

// Whether a key text (already trimmed) passes the key check: at least 32 hexadecimal
// digits, an even number of them.
bool key_ok(std::string_view text);

// The digits of a key the bridge makes (new_key); a key file holding fewer is damaged, though
// a setting of as few as 32 is a key.
inline constexpr size_t kKeyDigits = 64;

// 32 bytes from the secure random source as 64 lower-case hexadecimal digits.
Result<std::string> new_key();

// Whether a pairing key exists, without making one: the key setting (the value of
// TOLVO_KEY, which the caller reads) is not blank, or the data folder has a key file.
Result<bool> configured(const std::filesystem::path& dir, std::string_view key_setting);

// On the Mac: trusted.json for its hosts, from its own devices.json and guests.json.
Result<std::string> trusted_for(std::string_view devices_json, std::string_view guests_json);

// What `user ls` prints of the held phones; empty when there are none.
std::string format_held(const std::vector<Device>& held);

// The command line's rotate-key: a new key file, and no devices, guests or invites.
Status rotate(const std::filesystem::path& dir, std::string_view key_setting);

// The name as shown: control and quoting characters dropped, about 40 bytes at most,
// "iPhone" when nothing is left.
std::string shown_name(std::string_view name);
// The lines of `user ls`.
std::string format_devices(const std::vector<Device>& devices);
// The name of the direct-link stream of a key hash.
std::string stream_name(std::string_view key_hash);
// A verifier as phones state it: 64 lower-case hexadecimal digits.
bool verifier_shape(std::string_view text);
// The JSON record of a guest's limits and of a device, keys as devices.json writes them.
nlohmann::ordered_json guest_record(const Guest& g);
nlohmann::ordered_json device_record(const Device& d);
// TOLVO_GUEST_REPLY is exactly "1" (the caller reads it).
bool guest_replies_on(std::string_view setting);

namespace testing {
struct KeeperWatch;
}

namespace detail {
struct Trusted;
class FolderWatch;
// What stat said of a file when it was last read, and the sum of what was read.
struct FileStamp {
  bool valid = false;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime = 0, ctime = 0;
  std::array<uint8_t, 32> sum{};
};

// Since when each owner device has been one; only the running bridge keeps it.
struct OwnerBook {
  std::filesystem::path path;  // owners.json; empty keeps the book in memory only
  std::map<std::string, std::string> since;
  bool dirty = false;
};
}  // namespace detail

// A device just added, with its token: handed out here only.
struct Added {
  std::string token;
  Device device;  // without its key hash
};
struct Replaced {
  std::string key_hash;  // of the replaced record; empty when none
  std::vector<Device> changed;
};
// The invite's pre-shared key from the link's secret and id (the end-to-end package's
// invite_psk); set by the caller before minting.
using InvitePsk = std::function<Result<std::string>(std::string_view secret, std::string_view id)>;
struct Minted {
  InviteInfo info;
  InviteLink link;
};
struct Counted {
  bool ok = false;
  bool ended = false;
};
struct Claimed {
  Invite invite;
  bool changed = false;
  // ErrNotAsked, or ErrOwnerExists for the device of an ended owner invite: refusals that
  // still show the invite.
  std::optional<Error> err;
};
struct Admitted {
  Invite invite;
  std::string token;
  Device device;
};
struct Readmitted {
  Invite invite;
  std::string token;
  Device device;
  std::vector<std::string> gone;  // key hashes removed, also when it failed
  std::optional<Error> err;
};

namespace detail {

// The pairing files of one data folder behind one lock: the key, devices.json, guests.json,
// trusted.json and invites.json, the stamps and sums of what was read of them, the file locks
// that guard a change, and the reload. The stores below share it; nothing outside the package
// reads it.
struct PairFiles {
  PairFiles();
  ~PairFiles();
  PairFiles(const PairFiles&) = delete;
  PairFiles& operator=(const PairFiles&) = delete;

  // Re-reads the pairing files that changed on disk since the last read.
  void reload();
  Status set_e2e(const std::string& id, const std::string& e2e);
  struct Change;
  using Sum = std::array<uint8_t, 32>;
  using Stamp = detail::FileStamp;

  Status set_key_locked(std::string_view text);
  static Identity legacy();
  static Identity identity_of(const Device& d);

  Status read_devices();
  void reload_devices_locked();
  Status load_devices_locked(bool force);
  Status save_devices_locked();
  Status use_locked(detail::Trusted trusted, std::vector<Device> rows, std::vector<Device> guests,
                    bool guests_dropped);
  std::filesystem::path marker_path() const;
  bool host_rules_locked();
  std::string grant_on_locked() const;
  std::string grant_seal_locked(const Device& d, const HostGrant& g) const;
  bool granted_locked(const Device& d) const;
  std::vector<Device> hold_locked(std::vector<Device> rows);
  void grant_new_locked();
  void seal_locked(Device& d, const std::string& by, const std::string& at) const;
  std::filesystem::path guest_file() const;
  Change change_devices_locked(bool change);
  void drop_unknown_cookies_locked();
  void touch_locked(const std::string& id);
  bool touch_due_locked(const std::string& id) const;
  Result<Added> add(const std::string& name, const std::string& role, const std::optional<Guest>& limits,
                    bool first_owner);
  Result<std::vector<std::string>> remove(const std::function<bool(const Device&)>& match,
                                          const std::function<Status(const std::vector<Device>&)>& allow);
  Result<std::string> remove_held_locked(const std::function<bool(const Device&)>& match);

  struct InvitesHold;
  Status read_invites();
  void reload_invites_locked();
  void sweep_invites_locked();
  Status save_invites_locked();
  bool invites_writable_locked() const;
  void end_locked(size_t at, const std::string& state);
  Result<Invite> deny_locked(size_t at);
  // The waiting join of an invite as the owner was shown it.
  Result<size_t> shown_join_locked(const std::string& id, std::string_view code, std::string_view fp);
  int invite_by_hash_locked(std::string_view hash) const;
  int invite_by_id_locked(std::string_view id) const;
  void done_admitting(const std::string& id);
  void carry_locked(const Device& gone, const Device& now);
  Status save_owners_locked();

  // Token lookups, on every authenticated call, read under a shared lock; everything else
  // takes it alone.
  mutable std::shared_mutex mu_;
  std::string key_hex_;
  Sum key_hash_{};
  bool from_env_ = false;
  std::filesystem::path path_;
  Sum file_sum_{};
  Stamp key_stamp_, devices_stamp_, guests_stamp_, invites_stamp_;
  std::map<Sum, std::string> cookies_;
  std::function<Clock::time_point()> now_;
  std::vector<Device> devices_;
  Sum devices_sum_{};
  std::filesystem::path dev_path_;
  Sum guests_sum_{};
  Sum trusted_sum_{};
  std::filesystem::path trust_path_;
  Stamp trusted_stamp_;
  struct Hosted {
    bool host = false;
    std::vector<Device> held;
  } hosted_;
  bool devices_held_ = false;
  std::optional<Error> devices_lock_err_;
  bool devices_unread_ = false;
  std::vector<Invite> invites_;
  Sum invite_sum_{};
  std::filesystem::path invite_path_;
  std::map<std::string, InviteLink> links_;
  std::map<std::string, bool> admitting_;
  std::map<std::string, Clock::time_point> seen_;
  bool invites_held_ = false;
  InvitePsk invite_psk_;
  std::optional<detail::OwnerBook> owners_;
  std::unique_ptr<Bans> bans_;

  // With a watch, a reload whose watched files raised no change since the last full check
  // (the watch count in checked_, written under mu_) returns at once.
  static constexpr uint64_t kUnchecked = UINT64_MAX;
  std::unique_ptr<detail::FolderWatch> watch_;
  std::atomic<uint64_t> checked_{kUnchecked};
  void checked_locked(std::optional<uint64_t> mark);

};

}  // namespace detail

// The paired devices: lookups of callers, adding, removing and re-roling, installs and owners.
class DeviceStore {
 public:
  explicit DeviceStore(detail::PairFiles& f) : f_(f) {}

  // The caller a bearer token names: a device's token, or the pairing key itself.
  std::optional<Identity> lookup(std::string_view token);
  // The caller a browser session cookie names.
  std::optional<Identity> lookup_cookie(std::string_view value);
  // A new browser session cookie for a device id (or "legacy").
  Result<std::string> issue_for(const std::string& id);
  std::optional<Identity> by_key_hash(std::string_view key_hash) const;
  std::optional<std::string> key_hash_by_stream(std::string_view name);
  std::optional<std::string> e2e_for(std::string_view key_hash);
  Status set_e2e(const std::string& id, const std::string& e2e) { return f_.set_e2e(id, e2e); }
  // One local-network proof per device for the nonce, in list order.
  std::vector<std::string> proofs(std::string_view nonce) const;
  // Public copies of every device, in the keeper's order.
  std::vector<Device> list() const;
  // Every device with every field, for the relay.
  std::vector<Device> relay_phones();
  bool has_owner() const;
  // Adds an owner or a member.
  Result<Added> add_device(const std::string& name, const std::string& role);
  // Removals give the key hashes of the removed devices.
  Result<std::vector<std::string>> revoke(std::string_view name);
  Result<std::vector<std::string>> revoke_id(std::string_view id);
  Result<std::vector<std::string>> revoke_as(const std::string& caller, std::string_view id, std::string_view name);
  // Role changes give the changed devices.
  Result<std::vector<Device>> make_owner(const std::string& id);
  Result<std::vector<Device>> set_role(const std::string& id, const std::string& role);
  Status set_install(const std::string& id, std::string_view verifier);
  // Whether the verifier is that of an owner's phone paired here before (not a trusted one).
  bool owner_again(std::string_view verifier);
  Result<Replaced> finish_replace(const std::string& id);
  // Adds the first owner; ErrOwnerExists once there is one, checked on the files as they are.
  Result<Added> add_owner_if_none(const std::string& name);
  // Starts the owners book from owners.json, or seeds it from the owners there are now.
  Status watch_owners();
  // The devices that became owners since the last check, sorted by id.
  std::vector<Device> new_owners();
  std::map<std::string, std::string> owner_since() const;
 private:
  detail::PairFiles& f_;
};

// Guests: their devices with limits, extension, the sessions they started and their end.
class GuestStore {
 public:
  explicit GuestStore(detail::PairFiles& f) : f_(f) {}

  Result<Added> add_guest(const std::string& name, Guest limits);
  Result<Device> extend_guest(const std::string& id, Clock::time_point ends);
  Status note_started(const std::string& id, std::string_view session);
  bool guest_started(std::string_view session) const;
  // Removes guests whose time is up; their key hashes.
  Result<std::vector<std::string>> end_guests(Clock::time_point now);
 private:
  detail::PairFiles& f_;
};

// A host's grants: which phones an owner let in here, and the held ones.
class HostGrantStore {
 public:
  explicit HostGrantStore(detail::PairFiles& f) : f_(f) {}

  // Phones held on a host until an owner there lets them in.
  std::vector<Device> held() const;
  // Makes this keeper a host: host.json, and phones without a grant held from now on.
  Status set_host();
  // The command line's `user reauthorize`: lets a held phone in.
  Result<Device> reauthorize(std::string_view name_or_id);
  // Records which paired phone let a device in.
  Status note_grant_by(const std::string& id, const std::string& by);
 private:
  detail::PairFiles& f_;
};

// Push registrations, kept in the device records.
class PushStore {
 public:
  explicit PushStore(detail::PairFiles& f) : f_(f) {}

  // An empty token turns pushes off; a token or activity token moves to the device that
  // registers it last.
  Status set_push(const std::string& id, Push push);
  std::optional<Push> push_of(const std::string& id) const;
  // Every registration in list order; empty when there are none.
  std::vector<Push> pushes() const;
  // The push service said the token is gone: forget it wherever it is registered.
  bool drop_push_token(std::string_view token);
  std::vector<Push> owner_pushes() const;
  std::vector<Push> other_owner_pushes(std::string_view id) const;
 private:
  detail::PairFiles& f_;
};

// Invites and invites.json: minting, joins, claims, admission and the handshake counts.
class InviteStore {
 public:
  InviteStore(detail::PairFiles& f, DeviceStore& devices, GuestStore& guests)
      : f_(f), devices_(devices), guests_(guests) {}

  void set_invite_psk(InvitePsk psk);
  // mac_key: the Mac's end-to-end public key, 32 bytes.
  Result<Minted> mint_invite(const InviteOptions& o, std::string_view mac_key);
  std::optional<std::string> join_psk(std::string_view hash);
  std::vector<std::string> invite_hashes();
  void fail_join(std::string_view hash);
  Counted count_join(std::string_view hash, std::string_view device);
  Result<Invite> deny_invite(const std::string& id);
  Result<Invite> deny_join(const std::string& id, std::string_view code, std::string_view fp);
  Result<Claimed> claim_invite(std::string_view hash, std::string_view device, std::string_view platform,
                               std::string_view code, bool ask);
  Result<Admitted> admit_invite(const std::string& id, std::string_view code, std::string_view fp);
  Readmitted readmit_invite(std::string_view hash, std::string_view device);
  void finish_invite(std::string_view hash);
  std::vector<InviteInfo> invites();
  std::vector<JoinInfo> joins();
  std::optional<Invite> invite_by_id(std::string_view id);
  std::optional<InviteLink> invite_link_of(std::string_view id);
  std::optional<InviteLink> newest_link();
 private:
  // A device for the invite's role, with the joining device's key; undone when that fails.
  Result<Added> add_invited(const Invite& inv);
  void undo_add(const std::string& id);

  detail::PairFiles& f_;
  DeviceStore& devices_;
  GuestStore& guests_;
};

// All pairing state of this process behind one lock: the stores over the shared pairing files.
class Keeper : private detail::PairFiles {
 public:
  using Added = pair::Added;
  using Replaced = pair::Replaced;
  using InvitePsk = pair::InvitePsk;
  using Minted = pair::Minted;
  using Counted = pair::Counted;
  using Claimed = pair::Claimed;
  using Admitted = pair::Admitted;
  using Readmitted = pair::Readmitted;
  // Opens the pairing state of the data folder: the key setting when it is not blank, else
  // the folder's "key" file, made with a new key when missing. A keeper with a key setting
  // keeps its devices in memory only.
  static Result<std::shared_ptr<Keeper>> load(const std::filesystem::path& dir, std::string_view key_setting);

  // Failure counts and bans of this process's callers, on the keeper's clock.
  Bans& bans() { return *bans_; }

  // Tests replace the clock.
  void set_clock(std::function<Clock::time_point()> now);

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper();

  using detail::PairFiles::reload;

  // The stores, each over the keeper's files.
  DeviceStore& device_store() { return device_store_; }
  const DeviceStore& device_store() const { return device_store_; }
  GuestStore& guest_store() { return guest_store_; }
  const GuestStore& guest_store() const { return guest_store_; }
  HostGrantStore& host_store() { return host_store_; }
  const HostGrantStore& host_store() const { return host_store_; }
  PushStore& push_store() { return push_store_; }
  const PushStore& push_store() const { return push_store_; }
  InviteStore& invite_store() { return invite_store_; }
  const InviteStore& invite_store() const { return invite_store_; }

 private:
  friend struct testing::KeeperWatch;
  Keeper();

  DeviceStore device_store_{*this};
  GuestStore guest_store_{*this};
  HostGrantStore host_store_{*this};
  PushStore push_store_{*this};
  InviteStore invite_store_{*this, device_store_, guest_store_};
};

}  // namespace tolvo::pair
