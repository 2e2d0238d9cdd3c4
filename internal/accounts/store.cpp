#include "internal/accounts/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/errno.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;

struct Store::Private {};

Store::Store(const Private&, fs::path dir) : dir_(std::move(dir)) {}

namespace {

fs::path clean_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  p = p.lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string label_refusal() { return fmt::format("Give the account a label of 1 to {} characters.", kLabelMax); }

}  // namespace

std::shared_ptr<Store> Store::open(const fs::path& dir, const Options& opts) {
  auto s = std::make_shared<Store>(Private{}, clean_dir(dir));
  const std::string os_name = opts.os_name.empty() ? std::string(kBuildOs) : opts.os_name;
  Checks probe;
  probe.user_home = opts.user_home;
  s->keys = for_os(os_name, s->dir_);
  s->portable = portable_for_os(os_name, s->dir_);
  s->cursor = cursor_for_os(os_name, probe.home());
  s->clock = [] { return std::chrono::system_clock::now(); };
  s->sync_locked();  // not shared yet
  if (s->damaged_) {
    // Set aside when found rather than at the first save, so that the warning comes with the
    // start that finds it; under the file's lock, as a save would.
    if (auto lock = lock_file(s->path())) {
      s->sync_locked();
      if (s->damaged_ && set_aside_damaged(s->path())) s->damaged_ = false;
    }
  }
  return s;
}

fs::path Store::made_home(const std::string& id) const { return dir_ / "accounts" / id; }

std::optional<size_t> Store::find(const std::string& id) const {
  for (size_t i = 0; i < f_.accounts.size(); ++i)
    if (f_.accounts[i].id == id) return i;
  return std::nullopt;
}

std::optional<size_t> Store::listed_locked(const std::string& id) const {
  auto i = find(id);
  if (i && f_.accounts[*i].pending) return std::nullopt;
  return i;
}

void Store::sync_locked() {
  auto got = files::read_stored(path());
  if (!got || !*got) {
    // A file that is there but cannot be read (or is far too large) is not written over unseen
    // either.
    damaged_ = !got;
    return;
  }
  std::optional<std::string>& bytes = *got;
  if (!sum_.changed(*bytes)) return;
  File parsed;
  bool ok = false;
  try {
    auto j = nlohmann::ordered_json::parse(*bytes);
    if (j.is_object()) {
      ok = true;
      if (auto it = j.find("accounts"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw std::runtime_error("accounts");
        for (const auto& e : *it) {
          Account a;
          if (!from_json(e, a)) throw std::runtime_error("account");
          parsed.accounts.push_back(std::move(a));
        }
      }
      if (auto it = j.find("chain"); it != j.end() && !it->is_null())
        parsed.chain = it->get<std::vector<std::string>>();
      if (auto it = j.find("autoSwitch"); it != j.end() && !it->is_null()) parsed.auto_switch = it->get<bool>();
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    damaged_ = true;
    return;
  }
  damaged_ = false;
  std::vector<std::string> chain;
  for (const auto& id : parsed.chain) {
    bool known = std::any_of(parsed.accounts.begin(), parsed.accounts.end(), [&](const Account& a) { return a.id == id; });
    if (known && std::find(chain.begin(), chain.end(), id) == chain.end()) chain.push_back(id);
  }
  parsed.chain = std::move(chain);
  f_ = std::move(parsed);
  sum_.note(*bytes);
}

Result<files::Lock> Store::change_locked() {
  auto lock = TRY(lock_file(path()));
  sync_locked();
  return lock;
}

Status Store::save_locked() {
  TRY_STATUS(files::make_dirs(dir_));
  nlohmann::ordered_json j;
  j["accounts"] = nlohmann::ordered_json::array();
  for (const auto& a : f_.accounts) j["accounts"].push_back(to_json(a));
  j["chain"] = f_.chain;
  if (f_.auto_switch) j["autoSwitch"] = *f_.auto_switch;
  std::string body = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (damaged_) {
    TRY_STATUS(set_aside_damaged(path()));
    damaged_ = false;
  }
  TRY_STATUS(write_private(path(), body));
  sum_.note(body);
  return {};
}

Status Store::save_or_restore_locked(File kept) {
  auto s = save_locked();
  if (!s) f_ = std::move(kept);
  return s;
}

void Store::remove_home(const Account& a) {
  // Only a folder this store made, exactly where it makes them, and never through a link.
  if (!a.made || !valid_id(a.id) || a.home != made_home(a.id).string()) return;
  struct stat st;
  if (::lstat(a.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::remove_all(a.home, ec);  // what cannot go stays; the account is gone either way
}

std::vector<Account> Store::list() {
  std::lock_guard g(mu_);
  sync_locked();
  std::vector<Account> out;
  for (const auto& a : f_.accounts)
    if (!a.pending) out.push_back(a);
  return out;
}

std::vector<Account> Store::all() {
  std::lock_guard g(mu_);
  sync_locked();
  return f_.accounts;
}

std::optional<Account> Store::get(const std::string& id) {
  std::lock_guard g(mu_);
  sync_locked();
  auto i = listed_locked(id);
  if (!i) return std::nullopt;
  return f_.accounts[*i];
}

std::optional<Account> Store::default_for(std::string_view provider) {
  std::lock_guard g(mu_);
  sync_locked();
  for (const auto& a : f_.accounts)
    if (a.provider == provider && a.is_default() && !a.pending) return a;
  return std::nullopt;
}

Result<std::optional<files::Lock>> Store::try_sign_in_lock(std::string_view tool) {
  if (!is_provider(tool)) return fail(ErrNoTool);
  return try_lock(dir_ / ("signin-" + std::string(tool)));
}

void Store::drop_pending() {
  std::lock_guard g(mu_);
  auto lock = change_locked();
  if (!lock) return;
  std::vector<files::Lock> sign_in_locks;
  std::map<std::string, bool> may_drop;
  for (const auto& a : f_.accounts) {
    if (!a.pending || may_drop.count(a.provider)) continue;
    auto l = try_sign_in_lock(a.provider);
    if (!l) {
      may_drop[a.provider] = true;
    } else if (*l) {
      may_drop[a.provider] = true;
      sign_in_locks.push_back(std::move(**l));
    } else {
      may_drop[a.provider] = false;
    }
  }
  File kept = f_;
  std::vector<Account> removed, rest;
  for (const auto& a : f_.accounts) {
    if (a.pending && may_drop[a.provider]) {
      removed.push_back(a);
    } else {
      rest.push_back(a);
    }
  }
  if (!removed.empty()) {
    f_.accounts = std::move(rest);
    if (save_or_restore_locked(std::move(kept)))
      for (const auto& a : removed) remove_home(a);
  }
  while (!sign_in_locks.empty()) sign_in_locks.pop_back();  // the last taken first
}

// --- Chain, marks and removal ---------------------------------------------------------------

std::vector<std::string> Store::chain() {
  std::lock_guard g(mu_);
  sync_locked();
  return f_.chain;
}

bool Store::auto_switch() {
  std::lock_guard g(mu_);
  sync_locked();
  return f_.auto_switch ? *f_.auto_switch : f_.chain.size() >= 2;
}

Status Store::set_chain(const std::vector<std::string>& ids, std::optional<bool> flag) {
  std::lock_guard g(mu_);
  auto lock = TRY(change_locked());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!listed_locked(ids[i])) return fail_invalid("The chain names an account this computer does not have.");
    if (std::find(ids.begin(), ids.begin() + static_cast<long>(i), ids[i]) != ids.begin() + static_cast<long>(i))
      return fail_invalid("The chain names an account twice.");
  }
  File kept = f_;
  f_.chain = ids;
  if (flag) f_.auto_switch = *flag;
  return save_or_restore_locked(std::move(kept));
}

Result<Account> Store::remove(const std::string& id) {
  std::lock_guard g(mu_);
  auto lock = TRY(change_locked());
  auto i = find(id);
  if (!i) return fail(ErrNotFound);
  const Account a = f_.accounts[*i];
  File kept = f_;
  f_.accounts.erase(f_.accounts.begin() + static_cast<long>(*i));
  std::erase(f_.chain, id);
  TRY_STATUS(save_or_restore_locked(std::move(kept)));
  limits_.erase(id);
  signed_out_.erase(id);
  // Failures to forget a secret are ignored: the account is gone, and its id never returns.
  if (a.keyed() && keys) std::ignore = keys->erase(id);
  if (a.provider == "claude" && a.kind == "login" && portable) std::ignore = portable->erase(id);
  remove_home(a);
  return a;
}

void Store::mark_limited(const std::string& id, timefmt::Time until, const std::string& text) {
  std::lock_guard g(mu_);
  sync_locked();
  if (find(id)) limits_[id] = Limit{until, text};
}

std::optional<Store::Limit> Store::limited_locked(const std::string& id, timefmt::Time now_at) {
  auto it = limits_.find(id);
  if (it == limits_.end()) return std::nullopt;
  if (now_at < it->second.until) return it->second;
  limits_.erase(it);
  return std::nullopt;
}

void Store::mark_signed_out(const std::string& id) {
  std::lock_guard g(mu_);
  sync_locked();
  if (find(id)) signed_out_[id] = true;
}

void Store::clear_signed_out(const std::string& id) {
  std::lock_guard g(mu_);
  signed_out_.erase(id);
}

// --- Adding, settling and labelling ---------------------------------------------------------

std::string Store::free_label_locked(const std::string& provider, const std::string& label) const {
  auto taken = [&](const std::string& l) {
    const std::string folded = text::fold(l);
    return std::any_of(f_.accounts.begin(), f_.accounts.end(),
                       [&](const Account& a) { return a.provider == provider && text::fold(a.label) == folded; });
  };
  if (!taken(label)) return label;
  for (int n = 2;; ++n) {
    const std::string suffix = " " + std::to_string(n);
    std::string base(text::trim_space(text::first_points(label, kLabelMax - suffix.size())));
    std::string candidate = base + suffix;
    if (!taken(candidate)) return candidate;
  }
}

std::string Store::new_id() const {
  for (;;) {
    std::string id = crypto::hex_encode(crypto::random_bytes(4));
    if (!find(id)) return id;
  }
}

Result<Account> Store::add(const New& n) {
  if (n.kind == "token") return fail_invalid("kind must be login, apikey or bedrock.");
  return add_with(n, n.number_label);
}

Result<Account> Store::add_with(const New& n, bool numbering) {
  if (!is_provider(n.provider)) return fail_invalid("provider must be one of " + join_names(kProviders) + ".");
  auto [label, label_ok] = clean_label(n.label);
  if (!label_ok) return fail_invalid(label_refusal());
  Account a;
  a.provider = n.provider;
  a.kind = n.kind;
  bool fresh = n.fresh;
  if (n.kind == "login") {
    if (n.provider == "cursor" && (n.fresh || !n.home.empty()))
      return fail_invalid("Cursor keeps one login for each user of this computer, so a Cursor account uses that one.");
    if (!n.fresh && !n.home.empty()) {
      if (n.home.front() != '/' || clean_dir(n.home).string() != n.home)
        return fail_invalid("A login's folder must be an absolute path.");
      struct stat st;
      if (::stat(n.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail_invalid("That login's folder is not on this computer.");
      a.home = n.home;
    }
  } else if (n.kind == "token") {
    if (n.provider != "claude") return fail_invalid("Only a Claude account comes as a token.");
    fresh = true;
  } else if (n.kind == "apikey") {
    fresh = true;
  } else if (n.kind == "bedrock") {
    if (n.provider != "claude") return fail_invalid("Only a Claude account runs on Amazon Bedrock.");
    a.bedrock = TRY(clean_bedrock(n.bedrock));
  } else {
    return fail_invalid("kind must be login, apikey or bedrock.");
  }
  if (n.pending && n.kind != "login") return fail_invalid("Only a login waits for its sign-in.");
  a.pending = n.pending;

  std::lock_guard g(mu_);
  auto lock = TRY(change_locked());
  if (n.kind == "login" && !fresh) {
    for (const auto& o : f_.accounts) {
      if (o.kind != "login" || o.provider != a.provider || o.home != a.home) continue;
      if (o.pending) return fail_invalid("That login is being signed in to already.");
      return fail_invalid("That login is already an account, " + o.label + ".");
    }
  }
  a.label = numbering ? free_label_locked(a.provider, label) : label;
  a.id = new_id();
  a.created = timefmt::rfc3339_seconds(clock());
  if (fresh) {
    TRY_STATUS(files::make_dirs(dir_ / "accounts"));
    const fs::path home = made_home(a.id);
    if (::mkdir(home.c_str(), 0700) != 0)
      return fail(errno_error("accounts: make the account's folder", "", errno));
    ::chmod(home.c_str(), 0700);
    a.home = home.string();
    a.made = true;
  }
  File kept = f_;
  f_.accounts.push_back(a);
  if (!a.pending) f_.chain.push_back(a.id);
  if (auto s = save_or_restore_locked(std::move(kept)); !s) {
    remove_home(a);
    return fail(s.error());
  }
  return a;
}

Result<Account> Store::settle(const std::string& id) {
  std::lock_guard g(mu_);
  auto lock = TRY(change_locked());
  auto i = find(id);
  if (!i) return fail(ErrNotFound);
  if (!f_.accounts[*i].pending) return f_.accounts[*i];
  File kept = f_;
  f_.accounts[*i].pending = false;
  f_.chain.push_back(id);
  TRY_STATUS(save_or_restore_locked(std::move(kept)));
  return f_.accounts[*i];
}

Result<Account> Store::set_label(const std::string& id, const std::string& label) {
  auto [clean, ok] = clean_label(label);
  if (!ok) return fail_invalid(label_refusal());
  std::lock_guard g(mu_);
  auto lock = TRY(change_locked());
  auto i = listed_locked(id);
  if (!i) return fail(ErrNotFound);
  File kept = f_;
  f_.accounts[*i].label = clean;
  TRY_STATUS(save_or_restore_locked(std::move(kept)));
  return f_.accounts[*i];
}

Result<Account> Store::set_bedrock(const std::string& id, const std::string& region, const std::string& model) {
  std::lock_guard g(mu_);
  auto lock = TRY(change_locked());
  auto i = listed_locked(id);
  if (!i) return fail(ErrNotFound);
  const Account& a = f_.accounts[*i];
  if (a.kind != "bedrock" || !a.bedrock) return fail_invalid("Only an Amazon Bedrock account has a region and a model.");
  Bedrock wanted{region, model, a.bedrock->auth, a.bedrock->profile};
  Bedrock clean = TRY(clean_bedrock(wanted));
  File kept = f_;
  f_.accounts[*i].bedrock = clean;
  TRY_STATUS(save_or_restore_locked(std::move(kept)));
  return f_.accounts[*i];
}

}  // namespace tolvo::accounts
