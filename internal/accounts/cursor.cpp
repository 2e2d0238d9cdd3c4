#include "internal/accounts/cursor.hpp"

#include <nlohmann/json.hpp>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::accounts {

namespace {

constexpr const char* kAccessService = "cursor-access-token";
constexpr const char* kRefreshService = "cursor-refresh-token";
constexpr const char* kCursorUser = "cursor-user";

// The auth file as an object; a failure when it cannot be read or is not one.
Result<nlohmann::ordered_json> read_auth(const std::filesystem::path& path) {
  std::string bytes = TRY(read_login_file(path));
  auto j = nlohmann::ordered_json::parse(bytes, nullptr, false);
  text::wipe(bytes);
  if (j.is_discarded() || !j.is_object()) return fail("accounts: cursor's auth file is not a JSON object");
  return j;
}

void wipe_json(nlohmann::ordered_json& j) {
  for (auto& [k, v] : j.items())
    if (v.is_string()) text::wipe(v.get_ref<std::string&>());
}

}  // namespace

secrets::Security CursorKeychain::item(const std::string& service) const {
  secrets::Security s;
  s.service = service;
  s.label = service;
  s.run = run;
  return s;
}

bool CursorKeychain::has() { return item(kAccessService).has(kCursorUser); }

Result<CursorTokens> CursorKeychain::read() {
  auto a = item(kAccessService).get(kCursorUser);
  if (!a) return fail(ErrNoKey);
  auto r = item(kRefreshService).get(kCursorUser);
  if (!r) {
    text::wipe(*a);
    return fail(ErrNoKey);
  }
  return CursorTokens{std::move(*a), std::move(*r)};
}

Status CursorKeychain::write(const CursorTokens& tokens) {
  const std::pair<std::string, const std::string*> order[] = {{kAccessService, &tokens.access},
                                                              {kRefreshService, &tokens.refresh}};
  std::optional<std::string> before[2];
  for (int i = 0; i < 2; ++i)
    if (auto v = item(order[i].first).get(kCursorUser)) before[i] = std::move(*v);
  Status result;
  for (int i = 0; i < 2; ++i) {
    if (item(order[i].first).set(kCursorUser, *order[i].second)) continue;
    // Put back from the failed item to the first, so both are as they were.
    for (int k = i; k >= 0; --k) {
      secrets::Security s = item(order[k].first);
      if (before[k]) {
        std::ignore = s.set(kCursorUser, *before[k]);  // best effort; the failure below is the answer
      } else {
        std::ignore = s.erase(kCursorUser);
      }
    }
    result = fail("accounts: the Keychain did not keep Cursor's sign-in");
    break;
  }
  for (auto& b : before)
    if (b) text::wipe(*b);
  return result;
}

bool CursorFile::has() {
  auto j = read_auth(path_);
  if (!j) return false;
  bool there = !tolvo::json::string_or_empty(*j, "accessToken").empty() || !tolvo::json::string_or_empty(*j, "refreshToken").empty() ||
               !tolvo::json::string_or_empty(*j, "apiKey").empty();
  wipe_json(*j);
  return there;
}

Result<CursorTokens> CursorFile::read() {
  auto j = read_auth(path_);
  if (!j) return fail(ErrNoKey);
  CursorTokens t{tolvo::json::string_or_empty(*j, "accessToken"), tolvo::json::string_or_empty(*j, "refreshToken")};
  wipe_json(*j);
  if (t.access.empty() || t.refresh.empty()) {
    text::wipe(t.access);
    text::wipe(t.refresh);
    return fail(ErrNoKey);
  }
  return t;
}

Status CursorFile::write(const CursorTokens& tokens) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto current = read_auth(path_);
  if (current) {
    j = std::move(*current);
  } else if (!current.error().is(files::ErrNotExist)) {
    // Cursor's file is there but unreadable as an object: kept aside, never written over.
    TRY_STATUS(set_aside_damaged(path_));
  }
  j["accessToken"] = tokens.access;
  j["refreshToken"] = tokens.refresh;
  std::string body = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  wipe_json(j);
  const auto dir = path_.parent_path();
  Status done = files::make_dirs(dir);
  if (done) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms(0700), ec);
    if (ec) done = fail(Error::format("accounts: cursor's folder: {}", ec.message()));
  }
  if (done) done = write_private(path_, body);
  text::wipe(body);
  return done;
}

std::shared_ptr<CursorLogin> cursor_for_os(std::string_view os_name, const std::filesystem::path& user_home) {
  if (os_name == "darwin") return std::make_shared<CursorKeychain>();
  return std::make_shared<CursorFile>(user_home / ".config" / "cursor" / "auth.json");
}

std::pair<CursorTokens, bool> cursor_tokens(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, false};
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto a = member("accessToken"), r = member("refreshToken");
  for (auto& [k, v] : j.items())
    if (v.is_string()) text::wipe(v.get_ref<std::string&>());
  if (!a || !r) return {{}, false};
  auto [ca, oka] = clean_secret(*a);
  auto [cr, okr] = clean_secret(*r);
  text::wipe(*a);
  text::wipe(*r);
  if (!oka || !okr) return {{}, false};
  return {{std::move(ca), std::move(cr)}, true};
}

}  // namespace tolvo::accounts
