#pragma once
// Pairing state: the pairing key, paired devices and the callers they stand for.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/files/files.hpp"

namespace tolvo::pair {

using Clock = std::chrono::system_clock;

// A guest's limits.
struct Guest {
  std::vector<std::string> projects;
  std::vector<std::string> sessions;
  std::string mode;  // "watch" or "reply"
  Clock::time_point ends{};
};

struct HostGrant;  // a host grant: on, by, at, seal
struct Ask;        // one approval asked of the person at the machine
class Desk;        // pending desktop connect requests

// One paired device as stored in devices.json.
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

// Asks the person at the machine to approve a device.
using Prompter = std::function<Result<bool>(const Context&, const Ask&)>;

inline const Error ErrBadKey = Error::sentinel("pairing key must be at least 32 hex characters");
inline const Error ErrKeyFromEnv = Error::sentinel("TOLVO_KEY is set, so the key file is not the live key");

// Whether a key text (already trimmed) passes the key check: at least 32 hexadecimal
// digits, an even number of them.
bool key_ok(std::string_view text);

// 32 bytes from the secure random source as 64 lower-case hexadecimal digits.
Result<std::string> new_key();

// Whether a pairing key exists, without making one: the key setting (the value of
// TOLVO_KEY, which the caller reads) is not blank, or the data folder has a key file.
Result<bool> configured(const std::filesystem::path& dir, std::string_view key_setting);

// All pairing state of this process behind one lock.
class Keeper {
 public:
  // Opens the pairing state of the data folder: the key setting when it is not blank, else
  // the folder's "key" file, made with a new key when missing.
  static Result<std::shared_ptr<Keeper>> load(const std::filesystem::path& dir, std::string_view key_setting);

  // Re-reads the pairing files that changed on disk since the last read.
  void reload();

  // The caller a bearer token names: a device's token, or the pairing key itself.
  std::optional<Identity> lookup(std::string_view token);
  // The caller a browser session cookie names.
  std::optional<Identity> lookup_cookie(std::string_view value);
  // A new browser session cookie for a device id (or "legacy").
  Result<std::string> issue_for(const std::string& id);

  // Public copies of every device, in the keeper's order.
  std::vector<Device> list() const;
  // Every device with every field, for the relay.
  std::vector<Device> relay_phones();
  std::optional<std::string> e2e_for(std::string_view key_hash);
  bool has_owner() const;
  // Phones held on a host until an owner there lets them in.
  std::vector<Device> held() const;

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  Keeper();
  Status set_key_locked(std::string_view text);
  static Identity legacy();

  mutable std::mutex mu_;
  std::string key_hex_;
  std::array<uint8_t, 32> key_hash_{};
  bool from_env_ = false;
  std::filesystem::path path_;
  files::ChangeSum file_sum_;
  std::map<std::array<uint8_t, 32>, std::string> cookies_;
  std::function<Clock::time_point()> now_;
  std::vector<Device> devices_;
};

}  // namespace tolvo::pair
