#include "internal/pair/pair.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "internal/pair/store.hpp"
#include "internal/pair/watch.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/log/log.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

bool key_ok(std::string_view text) {
  if (text.size() < 32 || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<std::string> new_key() { return crypto::hex_encode(crypto::random_bytes(32)); }

namespace {

// A key file's text (trimmed) that may be taken: a key, and not one cut short.
bool file_key_ok(std::string_view text) { return key_ok(text) && text.size() >= kKeyDigits; }

// At the start a phone file that is there but empty is damaged, not a list of no phones: starting
// so would unpair every phone without a word.
Status refuse_empty(const std::filesystem::path& path) {
  auto got = TRY(read_sum(path));
  if (got.sum != kZeroSum && got.bytes.empty()) {
    return failf("pair: {} is empty", path.filename().string());
  }
  return {};
}

}  // namespace

Result<bool> configured(const std::filesystem::path& dir, std::string_view key_setting) {
  if (!str::trim(key_setting).empty()) return true;
  std::error_code ec;
  auto st = std::filesystem::status(dir / "key", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return failf("pair: look at the key file: {}", ec.message());
  }
  return std::filesystem::is_regular_file(st);
}

Status rotate(const std::filesystem::path& dir, std::string_view key_setting) {
  if (!str::trim(key_setting).empty()) return fail(ErrKeyFromEnv);
  TRY_STATUS(files::make_dirs(dir));
  std::string key = TRY(new_key());
  auto devices = TRY(lock_devices_file(dir));
  std::optional<files::Lock> invites = TRY(lock_file(dir / "invites.json", kInviteLockWait));
  if (!invites.has_value()) return fail(ErrInvitesBusy);
  // The phones and invites go before the key changes: a failure on the way leaves the old key,
  // never a new key beside old devices whose tokens still work.
  TRY_STATUS(clear_devices(dir));
  TRY_STATUS(write_secret(dir / "invites.json", "[]\n"));
  // Through a temporary and a rename: a cut in the middle never leaves a half-written key.
  TRY_STATUS(write_secret(dir / "key", key + "\n"));
  invites.reset();
  return {};
}

PairFiles::PairFiles()
    : now_([] { return Clock::now(); }), bans_(std::make_unique<Bans>([this] {
        // Bans asks under its own lock; no keeper call holds mu_ while it asks Bans.
        std::shared_lock lock(mu_);
        return now_();
      })) {}
PairFiles::~PairFiles() = default;

Keeper::Keeper() = default;
Keeper::~Keeper() = default;

void Keeper::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

Identity PairFiles::legacy() { return Identity{"legacy", "This Mac", "owner", std::nullopt}; }

Identity PairFiles::identity_of(const Device& d) { return Identity{d.id, d.name, d.role, d.guest}; }

Status PairFiles::set_key_locked(std::string_view text) {
  text = str::trim(text);
  if (!key_ok(text)) return fail(ErrBadKey);
  key_hex_ = std::string(text);
  key_hash_ = sum_of(key_hex_);
  cookies_.clear();
  return {};
}

Result<std::shared_ptr<Keeper>> Keeper::load(const std::filesystem::path& dir, std::string_view key_setting) {
  std::shared_ptr<Keeper> k(new Keeper());
  {
    std::lock_guard lock(k->mu_);
    if (std::string_view v = str::trim(key_setting); !v.empty()) {
      TRY_STATUS(k->set_key_locked(v));
      k->from_env_ = true;
      return k;
    }
    TRY_STATUS(files::make_dirs(dir));
    // What writers killed mid-write left behind; a failure here harms nothing.
    std::ignore = files::sweep_temporaries(dir);
    k->path_ = dir / "key";
    auto got = TRY(files::read_if_exists(k->path_));
    std::string bytes;
    if (got.has_value()) {
      bytes = *got;
    } else {
      bytes = TRY(new_key()) + "\n";
      TRY_STATUS(write_secret(k->path_, bytes));
    }
    if (std::string_view text = str::trim(bytes); key_ok(text) && !file_key_ok(text)) {
      // Taken as it is, a cut key would be a new key: every guest dropped without a word.
      return fail(Error::with_text(
          fmt::format("The pairing key file {} is damaged: it holds {} hex digits where this bridge writes {}. "
                      "Put the whole key back, or remove the file to make a new key (every phone then pairs again).",
                      k->path_.string(), text.size(), kKeyDigits),
          ErrKeyDamaged));
    }
    TRY_STATUS(k->set_key_locked(bytes));
    k->file_sum_ = sum_of(bytes);
    k->dev_path_ = dir / "devices.json";
    k->invite_path_ = dir / "invites.json";
    k->trust_path_ = dir / "trusted.json";
  }
  // Watched before the first read, so no change falls between; without a watch every reload
  // checks the files with stat.
  k->watch_ = FolderWatch::start(dir, {"key", "devices.json", "guests.json", "trusted.json", "invites.json"});
  TRY_STATUS(refuse_empty(k->dev_path_));
  TRY_STATUS(refuse_empty(k->guest_file()));
  TRY_STATUS(k->read_devices());
  TRY_STATUS(k->read_invites());
  return k;
}

void PairFiles::checked_locked(std::optional<uint64_t> mark) {
  // Unknown sums and unread files are judged again on the next reload, as the stat checks do.
  bool firm = devices_sum_ != kUnknownSum && guests_sum_ != kUnknownSum && !devices_unread_;
  checked_.store(mark && firm ? *mark : kUnchecked);
}

void PairFiles::reload() {
  // The count is taken before the files are looked at: a change during the check moves it again.
  std::optional<uint64_t> mark;
  if (watch_) {
    mark = watch_->count();
    if (mark && *mark == checked_.load()) return;
  }
  std::filesystem::path path;
  Stamp stamp;
  Sum kept;
  // Every authenticated call reloads: the stat calls run outside the lock, and when nothing on
  // disk changed the calls never queue behind each other.
  struct Probe {
    std::filesystem::path path;
    Stamp stamp;
    Sum sum;
  };
  std::array<Probe, 4> probes;
  bool settled = false;
  {
    std::lock_guard lock(mu_);
    if (from_env_ || path_.empty()) return;
    path = path_;
    stamp = key_stamp_;
    kept = file_sum_;
    probes = {Probe{dev_path_, devices_stamp_, devices_sum_}, Probe{guest_file(), guests_stamp_, guests_sum_},
              Probe{trust_path_, trusted_stamp_, trusted_sum_}, Probe{invite_path_, invites_stamp_, invite_sum_}};
    settled = !devices_unread_;
  }
  // A removed or unreadable key file changes nothing, not even the device list.
  auto got = read_sum_stamped(path, stamp, kept, true);
  if (!got || got->sum == kZeroSum) return;
  if (got->skipped && settled &&
      std::all_of(probes.begin(), probes.end(), [](const Probe& p) { return stamp_holds(p.path, p.stamp, p.sum); })) {
    if (mark) {
      std::lock_guard lock(mu_);
      checked_locked(mark);
    }
    return;
  }
  std::lock_guard lock(mu_);
  key_stamp_ = stamp;
  // A cut key file is damaged: the key in use stays, as for any text that is no key.
  if (!got->skipped && got->sum != file_sum_ && file_key_ok(str::trim(got->bytes))) {
    std::ignore = set_key_locked(got->bytes);  // checked just above
    file_sum_ = got->sum;
    // guests.json is bound to the key: judge it again.
    guests_sum_ = kUnknownSum;
  }
  reload_devices_locked();
  reload_invites_locked();
  checked_locked(mark);
}

// --- the device files ---

std::filesystem::path PairFiles::guest_file() const {
  if (dev_path_.empty()) return {};
  return dev_path_.parent_path() / "guests.json";
}

PairFiles::Change::Change(PairFiles& keeper, bool change) : k(keeper) {
  if (!k.dev_path_.empty() && !k.devices_held_) {
    auto got = lock_file(k.dev_path_, change ? kInviteLockWait : std::chrono::milliseconds(0));
    if (!got) {
      k.devices_lock_err_ = lock_err(got.error());
      clear_err = true;
      if (change) log::warn("phones", {{"result", "not changed"}, {"err", k.devices_lock_err_->message()}});
    } else if (got->has_value()) {
      lock = std::move(*got);
      k.devices_held_ = true;
    }
  }
  k.reload_devices_locked();
}

PairFiles::Change::~Change() {
  if (lock) {
    k.devices_held_ = false;
    lock->release();
  }
  if (clear_err) k.devices_lock_err_.reset();
}

Status PairFiles::read_devices() {
  std::lock_guard lock(mu_);
  std::optional<files::Lock> held;
  if (!dev_path_.empty()) {
    auto got = lock_file(dev_path_, kInviteLockWait);
    if (!got) {
      log::warn("phones", {{"result", "read without the lock"}, {"err", lock_err(got.error()).message()}});
    } else if (got->has_value()) {
      held = std::move(*got);
      devices_held_ = true;
    }
  }
  Status st = load_devices_locked(true);
  devices_held_ = false;
  held.reset();
  if (!st && st.error().is(ErrUnsaved)) {
    devices_sum_ = kUnknownSum;
    return {};
  }
  return st;
}

void PairFiles::reload_devices_locked() {
  if (dev_path_.empty()) return;
  Status st = load_devices_locked(false);
  devices_unread_ = !st && !st.error().is(ErrUnsaved);
  if (devices_unread_) checked_.store(kUnchecked);
  if (st || devices_unread_) return;
  auto got = lock_file(dev_path_, std::chrono::milliseconds(0));
  if (!got || !got->has_value()) {
    devices_sum_ = kUnknownSum;
    checked_.store(kUnchecked);
    return;
  }
  devices_held_ = true;
  Status again = load_devices_locked(true);
  devices_held_ = false;
  devices_unread_ = !again && !again.error().is(ErrUnsaved);
  if (devices_unread_) checked_.store(kUnchecked);
}

Status PairFiles::load_devices_locked(bool force) {
  auto dev = TRY(read_sum_stamped(dev_path_, devices_stamp_, devices_sum_, !force));
  auto gst = TRY(read_sum_stamped(guest_file(), guests_stamp_, guests_sum_, !force));
  auto tru = TRY(read_sum_stamped(trust_path_, trusted_stamp_, trusted_sum_, !force));
  if (!force && dev.sum == devices_sum_ && gst.sum == guests_sum_ && tru.sum == trusted_sum_) return {};
  if (dev.skipped) dev = TRY(read_sum_stamped(dev_path_, devices_stamp_, devices_sum_, false));
  if (gst.skipped) gst = TRY(read_sum_stamped(guest_file(), guests_stamp_, guests_sum_, false));
  if (tru.skipped) tru = TRY(read_sum_stamped(trust_path_, trusted_stamp_, trusted_sum_, false));
  auto rows = TRY(parse_devices(dev.bytes));
  auto guests = TRY(parse_guests(gst.bytes, guest_epoch(key_hash_)));
  auto trusted = TRY(parse_trusted(tru.bytes));
  devices_sum_ = dev.sum;
  guests_sum_ = gst.sum;
  trusted_sum_ = tru.sum;
  return use_locked(std::move(trusted), std::move(rows), std::move(guests.rows), guests.dropped);
}

Status PairFiles::use_locked(Trusted trusted, std::vector<Device> rows, std::vector<Device> guests,
                          bool guests_dropped) {
  std::vector<Device> own;
  bool moved = false;
  for (Device& d : rows) {
    if (guest_row(d)) {
      // An older layout kept guests in devices.json.
      moved = true;
      bool present = false;
      for (const Device& g : guests) present = present || g.id == d.id;
      if (!d.id.empty() && !present) guests.push_back(std::move(d));
    } else {
      own.push_back(std::move(d));
    }
  }
  // The Mac's members and guests reach this computer only when let in here.
  bool dropped = false;
  if (trusted.inherited && !trusted.inherited->empty()) {
    auto drop = [&](std::vector<Device>& list) {
      std::erase_if(list, [&](const Device& d) {
        bool gone = !d.trusted && trusted.inherited->contains(d.key_hash) && !granted_locked(d);
        dropped = dropped || gone;
        return gone;
      });
    };
    drop(own);
    drop(guests);
  }
  Merged merged = merge_trusted(trusted.phones, std::move(own));
  devices_ = hold_locked(std::move(merged.rows));
  for (Device& g : guests) devices_.push_back(std::move(g));
  drop_unknown_cookies_locked();
  if (!(merged.rewrite || moved || guests_dropped || dropped)) return {};
  if (dev_path_.empty() || devices_held_) return save_devices_locked();
  return fail(ErrUnsaved);
}

Status PairFiles::save_devices_locked() {
  grant_new_locked();
  Json rows = Json::array();
  Json guest_rows = Json::array();
  bool any_guest = false;
  for (const Device& d : devices_) {
    if (guest_row(d)) {
      guest_rows.push_back(device_json(d));
      any_guest = true;
    } else if (Json row = disk_row(d); !row.is_null()) {
      rows.push_back(std::move(row));
    }
  }
  for (const Device& d : hosted_.held) rows.push_back(device_json(d));
  std::string dev_bytes = must_json(rows);
  std::string guest_bytes = must_json(Json{{"key", guest_epoch(key_hash_)}, {"guests", std::move(guest_rows)}});
  if (dev_path_.empty()) {
    devices_sum_ = sum_of(dev_bytes);
    guests_sum_ = sum_of(guest_bytes);
    return {};
  }
  if (!devices_held_) {
    if (devices_lock_err_) return fail(*devices_lock_err_);
    return fail(ErrDevicesBusy);
  }
  if (devices_unread_) return fail(ErrDevicesUnread);
  Sum gsum = sum_of(guest_bytes);
  if (gsum != guests_sum_ && (any_guest || guests_sum_ != kZeroSum)) {
    if (Status st = write_secret(guest_file(), guest_bytes, &guests_sum_); !st) {
      devices_sum_ = guests_sum_ = kUnknownSum;
      checked_.store(kUnchecked);
      return st;
    }
  }
  if (sum_of(dev_bytes) != devices_sum_) {
    if (Status st = write_secret(dev_path_, dev_bytes, &devices_sum_); !st) {
      devices_sum_ = guests_sum_ = kUnknownSum;
      checked_.store(kUnchecked);
      return st;
    }
  }
  return {};
}

void PairFiles::drop_unknown_cookies_locked() {
  std::erase_if(cookies_, [&](const auto& entry) {
    if (entry.second == "legacy") return false;
    for (const Device& d : devices_) {
      if (d.id == entry.second) return false;
    }
    return true;
  });
}

}  // namespace tolvo::pair
