#pragma once
// Secret stores: a map from a name (an account id, a desktop id) to a secret text. On macOS
// Keychain items (owned by the program, or through the `security` command); elsewhere a 0600
// file. The account store and the remote desktops keep theirs here.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::secrets {

// The texts are the ones the account store has always given; its callers and people read them.
inline const Error ErrNoKey = Error::sentinel("accounts: no API key stored");
inline const Error ErrKeyTooLong = Error::sentinel("accounts: the key is too long for the Keychain");
// A key file's lock stayed taken by another process.
inline const Error ErrBusy =
    Error::sentinel("accounts: another process is changing the accounts on this computer; try again");

class Keys {
 public:
  virtual ~Keys() = default;
  // A name without a value is a success.
  virtual Status erase(const std::string& name) = 0;
  // ErrNoKey when there is none or it cannot be read.
  virtual Result<std::string> get(const std::string& name) = 0;
  virtual bool has(const std::string& name) = 0;
  // Replaces an older value.
  virtual Status set(const std::string& name, const std::string& value) = 0;
};

// Overwrites the bytes of a secret before the string lets them go, then empties it.
void wipe(std::string& s);

// Longest value a Keychain-backed store writes.
inline constexpr size_t kKeychainValueMax = 3900;
// A name the Keychain takes: 1 to 128 of A-Z a-z 0-9 . - _
bool keychain_word(std::string_view name);

// Runs one `security` command: the time-limited context, the arguments (the program first) and
// the standard input; the standard output, or a failure.
using SecurityRun =
    std::function<Result<std::string>(const Context&, const std::vector<std::string>&, std::string_view)>;

// Generic-password items through "/usr/bin/security", the value in hex on its standard input.
class Security : public Keys {
 public:
  std::string service;   // empty: "pelk.api-key"
  std::string label;     // empty: "Tolvo Companion: API key"
  std::string keychain;  // path of a keychain file; empty: the default one
  SecurityRun run;       // empty: the command runs as a child

  Status erase(const std::string& name) override;
  Result<std::string> get(const std::string& name) override;
  bool has(const std::string& name) override;
  Status set(const std::string& name, const std::string& value) override;

  std::string service_name() const;
  std::string label_text() const;

 private:
  Result<std::string> call(std::vector<std::string> args, std::string_view input) const;
  std::vector<std::string> find_args(const std::string& name) const;
};

// Generic-password items through the `security` tool, the value typed at its prompt so it is
// never among the arguments; items of an older service move into service on reading. Its
// failures carry what the tool said.
class PromptSecurity : public Keys {
 public:
  PromptSecurity(std::string service, std::string old_service, std::string label, SecurityRun run = {})
      : service_(std::move(service)), old_(std::move(old_service)), label_(std::move(label)), run_(std::move(run)) {}

  Status erase(const std::string& name) override;
  Result<std::string> get(const std::string& name) override;
  bool has(const std::string& name) override { return get(name).has_value(); }
  Status set(const std::string& name, const std::string& value) override;

 private:
  Result<std::string> call(std::vector<std::string> args, std::string_view input) const;
  Result<std::string> find(const std::string& name, const std::string& service) const;
  std::string service_, old_, label_;
  SecurityRun run_;
};

// One JSON object of name to secret, members in byte order, 0600, in the data folder.
class FileKeys : public Keys {
 public:
  FileKeys(std::filesystem::path dir, std::string name = {}) : dir_(std::move(dir)), name_(std::move(name)) {}

  Status erase(const std::string& name) override;
  Result<std::string> get(const std::string& name) override;
  bool has(const std::string& name) override;
  Status set(const std::string& name, const std::string& value) override;

  std::filesystem::path path() const;

 private:
  Status change(const std::string& name, const std::string* value);
  std::filesystem::path dir_;
  std::string name_;  // empty: "api-keys.json"
  std::mutex mu_;
};

// Keychain generic-password items as the program's own items reach them.
class Items {
 public:
  virtual ~Items() = default;
  virtual Result<std::vector<std::string>> accounts(std::string_view service) = 0;
  virtual Status add(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view data) = 0;
  virtual Status erase(std::string_view service, std::string_view account) = 0;
  virtual bool has(std::string_view service, std::string_view account) = 0;
  virtual Result<std::string> read(std::string_view service, std::string_view account) = 0;
};

// The system Keychain's items (platform/keychain), with the user's default keychain.
std::shared_ptr<Items> system_items();

// Items owned by the program; items of older services move into the current one once per
// process, at the first operation.
class Keychain : public Keys {
 public:
  Keychain(std::string service, std::string label, Security old, std::vector<std::string> before,
           std::shared_ptr<Items> items)
      : service_(std::move(service)),
        label_(std::move(label)),
        old_(std::move(old)),
        before_(std::move(before)),
        items_(std::move(items)) {}

  Status erase(const std::string& name) override;
  Result<std::string> get(const std::string& name) override;
  bool has(const std::string& name) override;
  Status set(const std::string& name, const std::string& value) override;

 private:
  Status put(const std::string& name, const std::string& value);
  void move_locked();
  std::string move_one(const std::string& name);
  // Puts a value read from an older place into the current item, then removes the older one.
  std::string move_value(const std::string& name, std::string& value, const std::function<bool()>& erase_old);
  std::string move_owned(const std::string& service, const std::string& name);

  const std::string service_;
  const std::string label_;
  Security old_;
  const std::vector<std::string> before_;
  std::shared_ptr<Items> items_;
  std::mutex mu_;
  bool moved_ = false;
};

// Whether the program may own Keychain items: signed by a team. Decided once per process.
bool owns_items();

}  // namespace tolvo::secrets
