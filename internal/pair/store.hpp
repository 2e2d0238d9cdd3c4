#pragma once
// Inside the pairing package: the file primitives, the record codec and the name rules.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/base/error.hpp"
#include "lib/files/files.hpp"

namespace tolvo::pair::detail {

namespace fs = std::filesystem;
using Sum = std::array<uint8_t, 32>;
using Json = nlohmann::ordered_json;

// A missing file, or a store without a path.
inline constexpr Sum kZeroSum{};
// A sum no file has: the next refresh reads and judges that file again.
inline constexpr Sum kUnknownSum = [] {
  Sum s{};
  s[0] = 1;
  s[31] = 1;
  return s;
}();

inline constexpr std::chrono::milliseconds kInviteLockWait{2000};
inline constexpr std::chrono::milliseconds kInviteLockPoll{10};

// Internal: the device load installed its rows but may not write them now.
inline const Error ErrUnsaved = Error::sentinel("pair: the phone files need writing again");

Sum sum_of(std::string_view bytes);
// Replaces path whole through a synced temporary and a rename (0600, folders 0700); notes the
// SHA-256 of the bytes in sum when given.
Status write_secret(const fs::path& path, std::string_view bytes, Sum* sum = nullptr);
// Two-space indentation and a final newline; stray bytes of bad UTF-8 become U+FFFD.
std::string must_json(const Json& v);
// The lock file of shared: nullopt when another process kept it for all of wait.
Result<std::optional<files::Lock>> lock_file(const fs::path& shared, std::chrono::milliseconds wait);
// ErrDevicesLock with the system's reason.
Error lock_err(const Error& e);
Result<std::optional<files::Lock>> lock_devices_file(const fs::path& dir);
Status clear_devices(const fs::path& dir);

struct Read {
  std::string bytes;
  Sum sum = kZeroSum;
  bool skipped = false;  // only the sum is known: the file is the one last read
};
Result<Read> read_sum(const fs::path& path);
// As read_sum, noting in stamp what stat says of the file. With may_skip, a file that stat shows
// unchanged since it was last read with the sum kept is not read again: only kept comes back.
Result<Read> read_sum_stamped(const fs::path& path, FileStamp& stamp, const Sum& kept, bool may_skip);
// Whether a read of path now would give kept without reading: stat still matches the stamp, or
// the file is still missing and was missing when last read.
bool stamp_holds(const fs::path& path, const FileStamp& stamp, const Sum& kept);

Json guest_json(const Guest& g);
Result<Guest> guest_from(const nlohmann::json& j);
Json device_json(const Device& d);
Result<std::vector<Device>> parse_devices(std::string_view bytes);
struct Guests {
  std::vector<Device> rows;
  bool dropped = false;
};
Result<Guests> parse_guests(std::string_view bytes, std::string_view epoch);
std::string guest_epoch(const Sum& key_hash);
Result<std::vector<Invite>> parse_invites(std::string_view bytes);
std::string invites_bytes(const std::vector<Invite>& list);
Error ended_err(const std::string& state);
InviteInfo info_of(const Invite& v);

bool guest_row(const Device& d);
Device public_row(const Device& d);
// A device whose role changed: its public row and the key hash the relay names it by.
Device changed_row(const Device& d);
bool has_owner(const std::vector<Device>& devices);
bool is_browser(const Device& d);
// The device's push registration, with a copy of its guest limits.
Push device_push(const Device& d);
void set_push_fields(Device& d, const Push& p);

// One of the Mac's owner phones, as trusted.json lists it.
struct TrustedPhone {
  std::string id, name, role, key_hash, e2e;
  bool usable() const;
};
struct Trusted {
  std::vector<TrustedPhone> phones;
  // The key hashes of the Mac's other phones; absent without a trusted.json.
  std::optional<std::set<std::string>> inherited;
};
Result<Trusted> parse_trusted(std::string_view bytes);
struct Merged {
  std::vector<Device> rows;
  bool rewrite = false;
};
// The trusted phones first, with what the host's overlay rows kept of them, then the own rows.
Merged merge_trusted(const std::vector<TrustedPhone>& phones, std::vector<Device> own);
// A record as devices.json holds it: whole, or a trusted phone's overlay (null: no row).
Json disk_row(const Device& d);

std::string clean_device_name(std::string_view name);
std::string unique_name(const std::vector<Device>& rows, const std::string& name);
std::string random_id(size_t n);
// UTC, whole seconds, "Z".
std::string device_time(Clock::time_point t);

}  // namespace tolvo::pair::detail

namespace tolvo::pair {

// One change of the device files: the lock file while it runs (when it could be taken), and a
// fresh re-read. Made right after taking mu_ and gone before mu_ is released.
struct detail::PairFiles::Change {
  Change(PairFiles& k, bool change);
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  PairFiles& k;
  std::optional<files::Lock> lock;
  bool clear_err = false;
};


// The invites file's lock for one operation (when it could be taken), and a fresh re-read.
struct detail::PairFiles::InvitesHold {
  InvitesHold(PairFiles& k, bool change);
  ~InvitesHold();
  InvitesHold(const InvitesHold&) = delete;
  InvitesHold& operator=(const InvitesHold&) = delete;

  PairFiles& k;
  std::optional<files::Lock> lock;
};

}  // namespace tolvo::pair
