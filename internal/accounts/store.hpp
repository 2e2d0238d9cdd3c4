#pragma once
// The agent accounts of "accounts.json", shared by the bridge, its commands and a second bridge
// on the same computer: re-read when another process changed the file, changed under the file's
// cross-process lock, written whole.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/checks.hpp"
#include "internal/accounts/cursor.hpp"
#include "internal/accounts/keys.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"

namespace tolvo::accounts {

// A login found on this computer that may become an account.
struct Found {
  std::string provider;
  std::string home;  // always empty for cursor
  bool is_default = false;
  bool signed_in = false;
  bool operator==(const Found&) const = default;
};
nlohmann::ordered_json to_json(const Found& f);

struct Bundle;

struct Options {
  std::string user_home{};  // the user's home folder; empty: the one the system reports
  std::string os_name{};     // empty: the system the bridge was built for
};

class Store {
 public:
  // Reads "accounts.json" in dir once; a missing or unreadable file gives an empty store.
  static std::shared_ptr<Store> open(const std::filesystem::path& dir, const Options& opts = {});

  // Set by open; a caller may replace them before the store is shared.
  std::shared_ptr<secrets::Keys> keys;      // API keys, tokens and Bedrock secrets by account id
  std::shared_ptr<secrets::Keys> portable;  // tokens for other computers by Claude login id
  std::shared_ptr<CursorLogin> cursor;
  std::function<timefmt::Time()> clock;

  // Accounts that are not pending, in file order.
  std::vector<Account> list();
  // Pending ones included.
  std::vector<Account> all();
  // Not pending.
  std::optional<Account> get(const std::string& id);
  std::optional<Account> default_for(std::string_view provider);
  // "<dir>/accounts/<id>", without looking at the disk.
  std::filesystem::path made_home(const std::string& id) const;
  // At start-up: drops pending accounts whose sign-in runs in no process.
  void drop_pending();
  // The sign-in lock of a tool, or nullopt while a sign-in of it runs anywhere on this computer.
  Result<std::optional<files::Lock>> try_sign_in_lock(std::string_view tool);

  std::vector<std::string> chain();
  bool auto_switch();
  Status set_chain(const std::vector<std::string>& ids, std::optional<bool> auto_switch);
  // Removes the account with its secrets and the home folder the store made for it.
  Result<Account> remove(const std::string& id);
  void mark_limited(const std::string& id, timefmt::Time until, const std::string& text);
  void mark_signed_out(const std::string& id);
  void clear_signed_out(const std::string& id);

  // Refuses kind "token", which only comes through copies.
  Result<Account> add(const New& n);
  // Any kind; numbering the label as asked. Takers of copies call it with numbering on.
  Result<Account> add_with(const New& n, bool numbering);
  Result<Account> settle(const std::string& id);
  Result<Account> set_label(const std::string& id, const std::string& label);
  Result<Account> set_bedrock(const std::string& id, const std::string& region, const std::string& model);

  // The status word and, for "limited", the time it ends.
  std::pair<std::string, timefmt::Time> status(const Account& a, const Checks& c, timefmt::Time now);
  std::map<std::string, std::string> statuses(const Checks& c, timefmt::Time now);
  // Logins found on this computer that no account covers yet.
  std::vector<Found> found(const Checks& c);

  // The account packed for another computer, or a Refused.
  Result<Bundle> bundle(const Account& a, const Checks& c);
  // Takes a received copy in; replace lets a Cursor copy overwrite the sign-in here.
  Result<Account> receive(const Bundle& b, bool replace);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  struct Private;
  Store(const Private&, std::filesystem::path dir);

 private:
  struct Limit {
    timefmt::Time until;
    std::string text;
  };
  struct File {
    std::vector<Account> accounts;
    std::vector<std::string> chain;
    std::optional<bool> auto_switch;
  };

  std::filesystem::path path() const { return dir_ / "accounts.json"; }
  std::optional<size_t> find(const std::string& id) const;
  std::optional<size_t> listed_locked(const std::string& id) const;
  void sync_locked();
  Result<files::Lock> change_locked();
  Status save_locked();
  // Saves; when that fails memory goes back to kept.
  Status save_or_restore_locked(File kept);
  void remove_home(const Account& a);
  std::string free_label_locked(const std::string& provider, const std::string& label) const;
  std::string new_id() const;
  std::optional<Limit> limited_locked(const std::string& id, timefmt::Time now);
  Result<std::string> secret(const std::shared_ptr<secrets::Keys>& store, const std::string& id) const;
  Result<Account> receive_cursor(const Bundle& b, const New& n, bool replace);

  const std::filesystem::path dir_;
  std::mutex mu_;
  File f_;
  files::ChangeSum sum_;
  bool damaged_ = false;  // the file on disk is there but does not parse
  std::map<std::string, Limit> limits_;
  std::map<std::string, bool> signed_out_;
};

// The home to store for a new account adopting folder (trimmed; "default" is the tool's own).
std::pair<std::string, bool> adoptable(std::string_view provider, std::string_view folder, const Checks& c);

}  // namespace tolvo::accounts
