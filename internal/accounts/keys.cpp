#include "internal/accounts/keys.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "platform/keychain/keychain.hpp"

namespace tolvo::accounts {

namespace {

using namespace std::chrono_literals;

const Error kNotAName = Error("accounts: not a name the Keychain takes");
const Error kDidNotDoIt = Error("accounts: the Keychain did not do it");
const Error kNotWhole = Error("accounts: the Keychain did not keep the whole key");
constexpr const char* kSecurity = "/usr/bin/security";

bool safe_in_line(std::string_view s) { return s.find_first_of("\"\\\n") == std::string_view::npos; }

}  // namespace

bool keychain_word(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// --- Security -----------------------------------------------------------------------------

std::string Security::service_name() const { return service.empty() ? "pelk.api-key" : service; }
std::string Security::label_text() const { return label.empty() ? "Tolvo Companion: API key" : label; }

Result<std::string> Security::call(std::vector<std::string> args, std::string_view input) const {
  Context ctx = Context::background().with_timeout(15s);
  if (run) {
    auto out = run(ctx, args, input);
    if (!out) return fail(kDidNotDoIt);
    return out;
  }
  proc::Spec spec;
  spec.argv = std::move(args);
  spec.err = proc::Stdio::Null;
  // The command's own words may name the item; they are not passed on.
  auto out = proc::run(ctx, std::move(spec), input);
  if (!out || !out->exit.ok()) return fail(kDidNotDoIt);
  return std::move(out->out);
}

std::vector<std::string> Security::find_args(const std::string& name) const {
  return {kSecurity, "find-generic-password", "-a", name, "-s", service_name()};
}

bool Security::has(const std::string& name) {
  auto args = find_args(name);
  if (!keychain.empty()) args.push_back(keychain);
  return static_cast<bool>(call(std::move(args), {}));
}

Result<std::string> Security::get(const std::string& name) {
  auto args = find_args(name);
  args.push_back("-w");
  if (!keychain.empty()) args.push_back(keychain);
  auto out = call(std::move(args), {});
  if (!out) return fail(ErrNoKey);
  std::string v = std::move(*out);
  if (!v.empty() && v.back() == '\n') v.pop_back();
  if (v.empty()) return fail(ErrNoKey);
  return v;
}

Status Security::erase(const std::string& name) {
  if (!has(name)) return {};
  std::vector<std::string> args = {kSecurity, "delete-generic-password", "-a", name, "-s", service_name()};
  if (!keychain.empty()) args.push_back(keychain);
  TRY(call(std::move(args), {}));
  return {};
}

Status Security::set(const std::string& name, const std::string& value) {
  if (value.size() > kKeychainValueMax) return fail(ErrKeyTooLong);
  const std::string svc = service_name(), lbl = label_text();
  if (!keychain_word(name) || !keychain_word(svc) || !safe_in_line(lbl + keychain)) return fail(kNotAName);
  // The value goes in hex on standard input, so it never shows in an argument list.
  std::string line = "add-generic-password -a " + name + " -s " + svc + " -l \"" + lbl + "\" -U -X " +
                     crypto::hex_encode(value);
  if (!keychain.empty()) line += " \"" + keychain + "\"";
  line += "\n";
  auto done = call({kSecurity, "-i"}, line);
  text::wipe(line);
  if (!done) return fail(done.error());
  auto back = get(name);
  bool same = back && crypto::constant_time_equal(*back, value);
  if (back) text::wipe(*back);
  if (!same) {
    std::ignore = erase(name);  // a half-kept key is worse than none; the failure below says so
    return fail(kNotWhole);
  }
  return {};
}

// --- FileKeys -------------------------------------------------------------------------------

namespace {

struct KeyFile {
  std::map<std::string, std::string> members;
  bool damaged = false;  // there, but not readable as the object of texts
  bool unread = false;   // of those, one that could not be read at all
};

KeyFile read_key_file(const fs::path& path) {
  KeyFile f;
  auto text = files::read_if_exists(path);
  if (!text) {
    f.damaged = f.unread = true;
    return f;
  }
  if (!*text) return f;
  try {
    auto j = nlohmann::json::parse(**text);
    if (!j.is_object()) throw std::runtime_error("not an object");
    for (auto& [k, v] : j.items()) f.members[k] = v.get<std::string>();
  } catch (const std::exception&) {
    f.members.clear();
    f.damaged = true;
  }
  text::wipe(**text);
  return f;
}

KeyFile read_settled(const fs::path& p) {
  KeyFile f = read_key_file(p);
  if (!f.damaged || f.unread) return f;
  // Found damaged on a read: set aside now, with its warning, rather than left to read as no
  // keys until a change. Under the file's lock, read once more: another process may just have
  // put a whole file there.
  auto lock = lock_file(p);
  if (!lock) return f;
  f = read_key_file(p);
  if (f.damaged && !f.unread) std::ignore = set_aside_damaged(p);  // it warns; a failed copy leaves the file
  return f;
}

}  // namespace

fs::path FileKeys::path() const { return dir_ / (name_.empty() ? "api-keys.json" : name_); }

Status FileKeys::change(const std::string& name, const std::string* value) {
  std::lock_guard g(mu_);
  const fs::path p = path();
  TRY_STATUS(files::make_dirs(dir_));
  auto lock = TRY(lock_file(p));
  KeyFile f = read_key_file(p);
  if (value) {
    f.members[name] = *value;
  } else {
    if (f.members.erase(name) == 0) return {};
  }
  if (f.damaged) TRY_STATUS(set_aside_damaged(p));
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, v] : f.members) j[k] = v;
  std::string body = json::text(j);
  auto done = write_private(p, body);
  text::wipe(body);
  for (auto& [k, v] : f.members) text::wipe(v);
  return done;
}

Status FileKeys::set(const std::string& name, const std::string& value) { return change(name, &value); }

Status FileKeys::erase(const std::string& name) { return change(name, nullptr); }

bool FileKeys::has(const std::string& name) {
  std::lock_guard g(mu_);
  KeyFile f = read_settled(path());
  auto it = f.members.find(name);
  bool there = it != f.members.end() && !it->second.empty();
  for (auto& [k, v] : f.members) text::wipe(v);
  return there;
}

Result<std::string> FileKeys::get(const std::string& name) {
  std::lock_guard g(mu_);
  KeyFile f = read_settled(path());
  auto it = f.members.find(name);
  std::string v = it == f.members.end() ? std::string() : it->second;
  for (auto& [k, m] : f.members) text::wipe(m);
  if (v.empty()) return fail(ErrNoKey);
  return v;
}

// --- Keychain -------------------------------------------------------------------------------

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
    if (before) text::wipe(*before);
    return s;
  };
  if (!items_->erase(service_, name)) return finish(fail(kDidNotDoIt));
  if (!items_->add(service_, name, label_, value)) {
    restore();
    return finish(fail(kDidNotDoIt));
  }
  auto back = items_->read(service_, name);
  bool same = back && crypto::constant_time_equal(*back, value);
  if (back) text::wipe(*back);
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
  text::wipe(value);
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
    text::wipe(*v);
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

// --- The choice -----------------------------------------------------------------------------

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

namespace {

struct Choice {
  std::string service, label;
  Security old;
  std::vector<std::string> before;
  std::string file;
};

std::shared_ptr<Keys> choose(std::string_view os_name, const fs::path& dir, Choice c) {
  if (os_name != "darwin") return std::make_shared<FileKeys>(dir, c.file);
  if (!owns_items()) return std::make_shared<Security>(std::move(c.old));
  return std::make_shared<Keychain>(c.service, c.label, std::move(c.old), c.before, system_items());
}

}  // namespace

std::shared_ptr<Keys> for_os(std::string_view os_name, const fs::path& dir) {
  return choose(os_name, dir, {"tolvo.api-key", "Tolvo Companion: API key", Security{}, {"pelk.bridge.api-key"}, ""});
}

std::shared_ptr<Keys> portable_for_os(std::string_view os_name, const fs::path& dir) {
  const std::string label = "Tolvo Companion: token for other computers";
  Security old;
  old.service = "pelk.portable-token";
  old.label = label;
  return choose(os_name, dir, {"tolvo.portable-token", label, old, {"pelk.bridge.portable-token"}, "portable-tokens.json"});
}

std::shared_ptr<Keys> tunnel_token_for_os(std::string_view os_name, const fs::path& dir) {
  const std::string label = "Tolvo Companion: Cloudflare tunnel token";
  Security old;
  old.service = "tolvo.tunnel-token.security";
  old.label = label;
  return choose(os_name, dir, {"tolvo.tunnel-token", label, old, {}, "tunnel-token.json"});
}

}  // namespace tolvo::accounts
