// Secrets in a 0600 JSON file of their own, for computers without a Keychain.
#include <map>

#include <nlohmann/json.hpp>

#include "internal/secrets/secrets.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

namespace tolvo::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockWait{10000};
constexpr std::chrono::milliseconds kLockPoll{20};

// The exclusive lock on "<path>.lock", waiting up to kLockWait; ErrBusy when it stayed taken.
Result<files::Lock> lock_file(const fs::path& path) {
  auto lock = TRY(files::Lock::acquire_within(path, kLockWait, kLockPoll));
  if (!lock) return fail(ErrBusy);
  return std::move(*lock);
}

// A file that does not parse is set aside (warned on the default logger) before it is written
// over; one already gone is no failure. Its content is never logged.
Status set_aside_damaged(const fs::path& path) {
  auto aside = files::set_aside_damaged(path, *log::default_logger(), "accounts");
  if (!aside && !aside.error().is(files::ErrNotExist)) return fail(aside.error());
  return {};
}

}  // namespace

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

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
  wipe(**text);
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
  auto done = files::write_atomic(p, body, fs::perms(0600));
  wipe(body);
  for (auto& [k, v] : f.members) wipe(v);
  return done;
}

Status FileKeys::set(const std::string& name, const std::string& value) { return change(name, &value); }

Status FileKeys::erase(const std::string& name) { return change(name, nullptr); }

bool FileKeys::has(const std::string& name) {
  std::lock_guard g(mu_);
  KeyFile f = read_settled(path());
  auto it = f.members.find(name);
  bool there = it != f.members.end() && !it->second.empty();
  for (auto& [k, v] : f.members) wipe(v);
  return there;
}

Result<std::string> FileKeys::get(const std::string& name) {
  std::lock_guard g(mu_);
  KeyFile f = read_settled(path());
  auto it = f.members.find(name);
  std::string v = it == f.members.end() ? std::string() : it->second;
  for (auto& [k, m] : f.members) wipe(m);
  if (v.empty()) return fail(ErrNoKey);
  return v;
}

}  // namespace tolvo::secrets
