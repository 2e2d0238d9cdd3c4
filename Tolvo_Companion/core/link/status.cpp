#include "Tolvo_Companion/core/link/status.hpp"

#include "Tolvo_Companion/core/text/lossy.hpp"
#include "Tolvo_Companion/core/text/reading.hpp"

namespace tolvo::companion {

namespace {

using nlohmann::json;

// A member read strictly: absent when missing or null, a failure when of another type.
template <class T>
Status strict(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return failf("status: \"{}\" is not true or false", key);
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return failf("status: \"{}\" is not a text", key);
    out = it->get<std::string>();
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    if (!it->is_array()) return failf("status: \"{}\" is not a list", key);
    std::vector<std::string> v;
    for (const auto& e : *it) {
      if (!e.is_string()) return failf("status: \"{}\" holds a value that is not a text", key);
      v.push_back(e.get<std::string>());
    }
    out = std::move(v);
  }
  return {};
}

}  // namespace

std::optional<GuestScope> GuestScope::read(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  GuestScope g;
  g.projects = texts(j, "projects");
  g.sessions = texts(j, "sessions");
  g.mode = text(j, "mode");
  g.ends = date(j, "ends");
  return g;
}

Result<CompanionPhone> CompanionPhone::read(const nlohmann::json& j) {
  if (!j.is_object()) return fail("status: a phone is not an object");
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return fail("status: a phone has no id");
  CompanionPhone p;
  p.id = id->get<std::string>();
  p.name = loose<std::string>(j, "name");
  p.role = loose<std::string>(j, "role");
  if (auto g = j.find("guest"); g != j.end()) p.guest = GuestScope::read(*g);
  p.owner_since = loose<std::string>(j, "ownerSince");
  return p;
}

Result<CompanionScreen> CompanionScreen::read(const json& j) {
  if (!j.is_object()) return fail("status: \"screen\" is not an object");
  CompanionScreen s;
  TRY_STATUS(strict(j, "available", s.available));
  TRY_STATUS(strict(j, "on", s.on));
  TRY_STATUS(strict(j, "watching", s.watching));
  TRY_STATUS(strict(j, "control", s.control));
  TRY_STATUS(strict(j, "phoneFirst", s.phone_first));
  if (auto it = j.find("permissions"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("status: \"permissions\" is not an object");
    HelperPermissions hp;
    TRY_STATUS(strict(*it, "screen", hp.screen));
    TRY_STATUS(strict(*it, "input", hp.input));
    s.permissions = hp;
  }
  return s;
}

Result<CompanionStatus> CompanionStatus::read(const json& j) {
  if (!j.is_object()) return fail("status: the answer is not an object");
  CompanionStatus s;
  TRY_STATUS(strict(j, "name", s.name));
  TRY_STATUS(strict(j, "on", s.on));
  TRY_STATUS(strict(j, "line", s.line));
  TRY_STATUS(strict(j, "sidebar", s.sidebar));
  TRY_STATUS(strict(j, "pelk", s.pelk));
  TRY_STATUS(strict(j, "diagnostics", s.diagnostics));
  TRY_STATUS(strict(j, "diagnosticsAnswered", s.diagnostics_answered));
  if (auto it = j.find("phones"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("status: \"phones\" is not a list");
    std::vector<CompanionPhone> phones;
    for (const auto& p : *it) phones.push_back(TRY(CompanionPhone::read(p)));
    s.phones = std::move(phones);
  }
  if (auto it = j.find("screen"); it != j.end() && !it->is_null()) s.screen = TRY(CompanionScreen::read(*it));
  return s;
}

Result<CompanionStatus> CompanionStatus::parse(std::string_view body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("status: the answer is not JSON");
  return read(j);
}

}  // namespace tolvo::companion
