#include "internal/accounts/receive.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;

namespace {

const Error kNotKept = Error("accounts: the copied account could not be kept");

Result<std::pair<std::string, std::string>> x25519_pair() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  std::string priv(32, '\0'), pub(32, '\0');
  size_t priv_len = 32, pub_len = 32;
  ok = ok && EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &priv_len) == 1 &&
       EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pub_len) == 1 &&
       priv_len == 32 && pub_len == 32;
  EVP_PKEY_free(key);
  if (!ok) {
    text::wipe(priv);
    return fail("accounts: no key pair for the copy");
  }
  return std::pair(std::move(priv), std::move(pub));
}

}  // namespace

timefmt::Time Receives::now() const { return clock ? clock() : std::chrono::system_clock::now(); }

void Receives::drop_expired_locked(timefmt::Time at) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.until <= at) {
      text::wipe(it->second.key);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<Receives::Begun> Receives::begin() {
  auto [priv, pub] = TRY(x25519_pair());
  std::string code = crypto::hex_encode(crypto::random_bytes(16));
  const auto made = now(), until = made + kReceiveFor;
  std::lock_guard g(mu_);
  drop_expired_locked(made);
  while (waiting_.size() >= kReceiveMost) {
    auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                   [](const auto& a, const auto& b) { return a.second.made < b.second.made; });
    text::wipe(oldest->second.key);
    waiting_.erase(oldest);
  }
  waiting_[code] = Receipt{std::move(priv), made, until};
  return Begun{code, pub, until};
}

std::optional<std::string> Receives::take(const std::string& code) {
  std::lock_guard g(mu_);
  drop_expired_locked(now());
  auto it = waiting_.find(code);
  if (it == waiting_.end()) return std::nullopt;
  std::string key = std::move(it->second.key);
  waiting_.erase(it);
  return key;
}

Status write_login_files(const fs::path& folder, const std::map<std::string, std::string>& files) {
  TRY_STATUS(files::make_dirs(folder));
  for (const auto& [name, bytes] : files) TRY_STATUS(write_private(folder / name, bytes));
  return {};
}

std::pair<std::string, bool> received_bedrock(std::string_view auth, std::string_view payload) {
  if (auth == "keys") {
    auto [k, ok] = parse_access_keys(payload);
    if (!ok) return {"", false};
    return {k.json(), true};
  }
  if (auth == "apikey") {
    auto s = bedrock_secret("apikey", payload, {});
    if (!s) return {"", false};
    return {std::move(*s), true};
  }
  return {"", false};
}

Result<Account> Store::receive_cursor(const Bundle& b, const New& n, bool replace) {
  auto [tokens, usable] = cursor_tokens(b.payload.value_or(""));
  if (!usable) return fail_invalid("The account came without a usable sign-in.");
  auto done = [&](Result<Account> r) {
    text::wipe(tokens.access);
    text::wipe(tokens.refresh);
    return r;
  };
  if (!cursor) return done(fail_invalid("This computer does not take a Cursor sign-in."));
  auto lock = try_sign_in_lock("cursor");
  if (!lock) return done(fail(kNotKept));
  if (!*lock)
    return done(fail_invalid("Cursor is signing in on this computer. Finish or stop that sign-in, then copy it again."));
  if (!replace && cursor->has()) return done(fail(ErrReplacesLogin));
  std::optional<Account> account = default_for("cursor");
  bool added = false;
  if (!account) {
    auto a = add_with(n, true);
    if (!a) return done(fail(a.error()));
    account = *a;
    added = true;
  }
  if (!cursor->write(tokens)) {
    if (added) std::ignore = remove(account->id);  // the copy leaves nothing behind
    return done(fail(kNotKept));
  }
  clear_signed_out(account->id);
  return done(*account);
}

Result<Account> Store::receive(const Bundle& b, bool replace) {
  New n{.provider = b.provider, .label = b.label, .kind = b.kind};
  if (!clean_label(b.label).second) n.label = title(b.provider);
  std::map<std::string, std::string> files;
  std::string secret_value;
  auto wipe_all = [&] {
    for (auto& [k, v] : files) text::wipe(v);
    text::wipe(secret_value);
  };
  const std::string payload = b.payload.value_or("");
  if (b.kind == "login") {
    if (b.provider == "cursor") return receive_cursor(b, n, replace);
    if (b.provider == "codex" || b.provider == "grok") {
      if (payload.empty() || payload.size() > kLoginFileMax || !nlohmann::json::accept(payload))
        return fail_invalid("The account came without a usable sign-in.");
      files["auth.json"] = payload;
    } else if (b.provider == "gemini") {
      auto [clean, ok] = clean_gemini(b.files);
      if (!ok) return fail_invalid("The account came without a usable sign-in.");
      files = std::move(clean);
    } else {
      return fail_invalid("This computer does not take a " + title(b.provider) + " sign-in.");
    }
    n.fresh = true;
  } else if (b.kind == "token" || b.kind == "apikey") {
    auto [s, ok] = clean_secret(payload);
    if (!ok) return fail_invalid("The account came without a usable key.");
    secret_value = std::move(s);
  } else if (b.kind == "bedrock") {
    if (!b.bedrock || b.bedrock->auth == "profile") return fail_invalid("An AWS profile stays on the Mac it is set up on.");
    auto [s, ok] = received_bedrock(b.bedrock->auth, payload);
    if (!ok) return fail_invalid("The account came without usable AWS credentials.");
    secret_value = std::move(s);
    n.bedrock = Bedrock{b.bedrock->region, b.bedrock->model, b.bedrock->auth, ""};
  } else {
    return fail_invalid("This computer does not know that kind of account.");
  }
  auto added = add_with(n, true);
  if (!added) {
    wipe_all();
    return fail(added.error());
  }
  Status kept;
  if (b.kind == "login") {
    kept = write_login_files(b.provider == "gemini" ? fs::path(added->home) / ".gemini" : fs::path(added->home), files);
  } else if (!keys) {
    kept = fail(ErrNoKey);
  } else {
    kept = keys->set(added->id, secret_value);
  }
  wipe_all();
  if (!kept) {
    std::ignore = remove(added->id);  // also removes the folder the store made
    return fail(kept.error().is(ErrBusy) ? ErrBusy : kNotKept);
  }
  return added;
}

}  // namespace tolvo::accounts
