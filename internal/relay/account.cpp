#include "internal/relay/account.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "internal/relay/computer.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

namespace fs = std::filesystem;

namespace {

fs::path file_of(const fs::path& dir) { return dir / "account.json"; }

bool lower_hex(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && str::is_lower_hex(s);
}

std::string encode(std::string_view account, std::string_view source, std::string_view by) {
  nlohmann::json doc = {{"account", account}};
  if (!source.empty()) doc["source"] = source;
  if (!by.empty()) doc["by"] = by;
  return doc.dump();
}

// nullopt: the text holds no account.
std::optional<AccountInfo> parse(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  AccountInfo info;
  info.account = json::string_or_empty(doc, "account");
  // Either letter case reads; writing takes lower case only.
  if (info.account.size() != 64 || !crypto::hex_decode(info.account)) return std::nullopt;
  info.source = json::string_or_empty(doc, "source");
  if (info.source != "own" && info.source != "phone") info.source.clear();
  info.by = json::string_or_empty(doc, "by");
  if (info.source != "phone" || !lower_hex(info.by, 1, 64)) info.by.clear();
  return info;
}

}  // namespace

AccountInfo load_account_info(const fs::path& dir) {
  auto text = files::read_stored(file_of(dir));
  if (!text || !*text) return {};
  return parse(**text).value_or(AccountInfo{});
}

Result<Ensured> ensure_account(const fs::path& dir, log::Logger& log) {
  // A file that holds no account is set aside before a new one is made: it may be the only
  // trace of the account the phones know.
  AccountInfo have;
  files::open_stored(file_of(dir), log, "relay", [&](const std::string& text) {
    auto info = parse(text);
    if (info) have = *info;
    return info.has_value();
  });
  if (!have.account.empty()) return Ensured{have.account, false};
  std::string account = rand_hex();
  std::string record = encode(account, "own", "");
  auto placed = files::write_new(file_of(dir), record);
  if (placed) return Ensured{account, true};
  if (placed.error().is(files::ErrExist)) {
    // Another writer won: its account stands, unless what it left holds none.
    if (auto won = load_account_info(dir); !won.account.empty()) return Ensured{won.account, false};
  } else {
    return fail(Error::wrap("relay: make the account", placed.error()));
  }
  TRY_WRAP(files::write_atomic(file_of(dir), record), "relay: make the account");
  return Ensured{account, true};
}

Status adopt_account(const fs::path& dir, std::string_view account, std::string_view by) {
  if (!lower_hex(account, 64, 64)) return fail("bad account");
  return files::write_atomic(file_of(dir), encode(account, "phone", lower_hex(by, 1, 64) ? by : ""));
}

}  // namespace tolvo::relay
