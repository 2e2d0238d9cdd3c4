// Keychain items owned by the program, and the move of items kept under older services.
#include "internal/secrets/failures.hpp"
#include "internal/secrets/secrets.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "platform/keychain/keychain.hpp"

namespace tolvo::secrets {

namespace {

class SystemItems : public Items {
 public:
  Result<std::vector<std::string>> accounts(std::string_view service) override { return store_.accounts(service); }
  Status add(std::string_view service, std::string_view account, std::string_view label,
             std::string_view data) override {
    return store_.add(service, account, label, data);
  }
  Status erase(std::string_view service, std::string_view account) override { return store_.erase(service, account); }
  bool has(std::string_view service, std::string_view account) override { return store_.has(service, account); }
  Result<std::string> read(std::string_view service, std::string_view account) override {
    return store_.read(service, account);
  }

 private:
  keychain::Store store_;
};

}  // namespace

std::shared_ptr<Items> system_items() { return std::make_shared<SystemItems>(); }

Status Keychain::put(const std::string& name, const std::string& value) {
  // The item is replaced by delete and add; the value before is kept to put back if the add
  // or its read-back fails, so a failed write never loses the key that was there.
  auto before = items_->read(service_, name);
  auto restore = [&] {
    std::ignore = items_->erase(service_, name);  // whatever half-write is there goes first
    if (before && !before->empty()) std::ignore = items_->add(service_, name, label_, *before);
  };
  auto finish = [&](Status s) {
    if (before) wipe(*before);
    return s;
  };
  if (!items_->erase(service_, name)) return finish(fail(kDidNotDoIt));
  if (!items_->add(service_, name, label_, value)) {
    restore();
    return finish(fail(kDidNotDoIt));
  }
  auto back = items_->read(service_, name);
  bool same = back && crypto::constant_time_equal(*back, value);
  if (back) wipe(*back);
  if (!same) {
    restore();
    return finish(fail(kNotWhole));
  }
  return finish({});
}

std::string Keychain::move_value(const std::string& name, std::string& value,
                                 const std::function<bool()>& erase_old) {
  std::string why;
  if (value.size() > kKeychainValueMax) {
    why = "too long";
  } else if (!put(name, value)) {
    why = "not kept in a new item";
  } else if (!erase_old()) {
    why = "kept in a new item, but the old one stays";
  }
  wipe(value);
  return why;
}

std::string Keychain::move_one(const std::string& name) {
  if (!keychain_word(name)) return "not a name the Keychain takes";
  auto v = old_.get(name);
  if (!v) return "security did not read it";
  return move_value(name, *v, [&] { return static_cast<bool>(old_.erase(name)); });
}

std::string Keychain::move_owned(const std::string& service, const std::string& name) {
  if (!keychain_word(name)) return "not a name the Keychain takes";
  auto v = items_->read(service, name);
  if (!v) return "the bridge could not read it";
  return move_value(name, *v, [&] { return static_cast<bool>(items_->erase(service, name)); });
}

void Keychain::move_locked() {
  if (moved_) return;
  const std::string old_service = old_.service_name();
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  bool all = true;
  auto list = [&](const std::string& service) {
    auto names = items_->accounts(service);
    if (!names) {
      log::warn("keychain", {{"result", "old items not listed"}, {"service", service}, {"err", names.error()}});
      all = false;
      return;
    }
    listed.emplace_back(service, std::move(*names));
  };
  list(old_service);
  for (const auto& s : before_) list(s);
  if (!all) return;
  moved_ = true;
  for (size_t i = 0; i < listed.size(); ++i) {
    auto& [service, names] = listed[i];
    const bool through_security = i == 0;  // the first listing is the `security` store's service
    int count = 0;
    for (const auto& name : names) {
      std::string why = through_security ? move_one(name) : move_owned(service, name);
      if (!why.empty()) {
        log::warn("keychain", {{"result", "not moved"}, {"service", service}, {"account", name}, {"why", why}});
      } else {
        ++count;
      }
    }
    if (count > 0) log::info("keychain", {{"result", "moved"}, {"from", service}, {"to", service_}, {"keys", count}});
  }
}

Status Keychain::set(const std::string& name, const std::string& value) {
  if (value.size() > kKeychainValueMax) return fail(ErrKeyTooLong);
  if (!keychain_word(name)) return fail(kNotAName);
  std::lock_guard g(mu_);
  move_locked();
  // The new item first: the older copies go only once the new value is safely kept.
  TRY_STATUS(put(name, value));
  if (!old_.erase(name)) return fail(kDidNotDoIt);
  for (const auto& s : before_)
    if (!items_->erase(s, name)) return fail(kDidNotDoIt);
  return {};
}

bool Keychain::has(const std::string& name) {
  std::lock_guard g(mu_);
  move_locked();
  return items_->has(service_, name);
}

Result<std::string> Keychain::get(const std::string& name) {
  std::lock_guard g(mu_);
  move_locked();
  auto v = items_->read(service_, name);
  if (v && !v->empty()) {
    std::string out = *v;
    wipe(*v);
    return out;
  }
  if (!v && v.error().is(keychain::ErrNotAllowed))
    log::warn("keychain", {{"result", "an item the bridge may not read"}, {"service", service_}, {"account", name}});
  return fail(ErrNoKey);
}

Status Keychain::erase(const std::string& name) {
  std::lock_guard g(mu_);
  move_locked();
  std::vector<Error> errs;
  if (auto s = items_->erase(service_, name); !s) errs.push_back(s.error());
  if (auto s = old_.erase(name); !s) errs.push_back(s.error());
  for (const auto& svc : before_)
    if (auto s = items_->erase(svc, name); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : "\n") + e.message();
  return fail(Error::with_text(joined, errs.front()));
}

bool owns_items() {
  static const bool owns = [] {
    auto team = keychain::team();
    if (!team) {
      log::warn("keychain", {{"result", "keys in items any program of yours can read"},
                             {"why", "no Security.framework"},
                             {"err", team.error()}});
      return false;
    }
    if (team->empty()) {
      log::warn("keychain", {{"result", "keys in items any program of yours can read"},
                             {"why", "this build is not signed by a team"}});
      return false;
    }
    return true;
  }();
  return owns;
}

}  // namespace tolvo::secrets
