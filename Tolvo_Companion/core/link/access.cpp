#include "Tolvo_Companion/core/link/access.hpp"

#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::companion {

using nlohmann::json;

std::string_view raw(AccessKind k) { return k == AccessKind::screen ? "screen" : "input"; }

std::optional<AccessKind> access_kind(std::string_view raw) {
  if (raw == "screen") return AccessKind::screen;
  if (raw == "input") return AccessKind::input;
  return std::nullopt;
}

std::string_view pane(AccessKind k) { return k == AccessKind::screen ? "Screen Recording" : "Accessibility"; }

std::string_view settings_url(AccessKind k) {
  return k == AccessKind::screen ? "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"
                                 : "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
}

std::vector<std::string_view> services(AccessKind k) {
  if (k == AccessKind::screen) return {"ScreenCapture"};
  return {"Accessibility", "PostEvent"};
}

std::optional<bool> allows(const HelperPermissions& p, AccessKind k) {
  return k == AccessKind::screen ? p.screen : p.input;
}

std::optional<HelperPermissions> read_helper_info(std::string_view out) {
  auto j = json::parse(out, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  HelperPermissions p;
  if (auto it = j.find("screen"); it != j.end() && it->is_boolean()) p.screen = it->get<bool>();
  if (auto it = j.find("input"); it != j.end() && it->is_boolean()) p.input = it->get<bool>();
  return p;
}

namespace AccessDecision {
AccessState state(bool app, std::optional<bool> helper, bool bridge_owned, const std::optional<std::string>& sent_by,
                  const std::string& launch, bool back) {
  if (helper.value_or(app)) return AccessState::allowed;
  if (helper == false && !bridge_owned) return AccessState::elsewhere;
  if (!sent_by) return AccessState::ask;
  if (*sent_by == launch) return back ? AccessState::reopen : AccessState::ask;
  return AccessState::stale;
}
}  // namespace AccessDecision

void AccessTrail::asked(AccessKind k) {
  sent[k] = launch;
  away.erase(k);
  back.erase(k);
}

void AccessTrail::resigned() {
  for (const auto& [k, id] : sent)
    if (id == launch) away.insert(k);
}

void AccessTrail::activated() { back.insert(away.begin(), away.end()); }

bool AccessTrail::settle(AccessKind k) {
  away.erase(k);
  back.erase(k);
  return sent.erase(k) > 0;
}

AccessState AccessTrail::state(AccessKind k, bool app, std::optional<bool> helper, bool bridge_owned) const {
  auto it = sent.find(k);
  std::optional<std::string> by = it == sent.end() ? std::nullopt : std::optional(it->second);
  return AccessDecision::state(app, helper, bridge_owned, by, launch, back.contains(k));
}

std::map<std::string, std::string> AccessTrail::saved() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, id] : sent) out[std::string(raw(k))] = id;
  return out;
}

std::map<AccessKind, std::string> AccessTrail::marks(const std::optional<std::map<std::string, std::string>>& m) {
  std::map<AccessKind, std::string> out;
  if (!m) return out;
  for (const auto& [key, id] : *m)
    if (auto k = access_kind(key); k && !id.empty()) out[*k] = id;
  return out;
}

std::string new_launch_id() {
  std::string b = crypto::random_bytes(16);
  b[6] = char((uint8_t(b[6]) & 0x0F) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3F) | 0x80);
  std::string hex = crypto::hex_encode(b);
  for (auto& c : hex) c = char(std::toupper(uint8_t(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

AccessRecord AccessRecord::read(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  auto j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return {};
  AccessRecord r;
  auto text = [](const json& o, const char* key, std::optional<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto m = j.find("mark"); m != j.end() && !m->is_null()) {
    std::optional<std::string> bundle;
    CompanionMark mark;
    if (!m->is_object() || !text(*m, "bundle", bundle) || !bundle || !text(*m, "team", mark.team) ||
        !text(*m, "requirement", mark.requirement))
      return {};
    mark.bundle = *bundle;
    r.mark = std::move(mark);
  }
  if (auto s = j.find("sent"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return {};
    std::map<std::string, std::string> sent;
    for (const auto& [k, v] : s->items()) {
      if (!v.is_string()) return {};
      sent[k] = v.get<std::string>();
    }
    r.sent = std::move(sent);
  }
  return r;
}

std::string AccessRecord::encode() const {
  json j = json::object();
  if (mark) {
    json m{{"bundle", mark->bundle}};
    if (mark->team) m["team"] = *mark->team;
    if (mark->requirement) m["requirement"] = *mark->requirement;
    j["mark"] = std::move(m);
  }
  if (sent) j["sent"] = *sent;
  return j.dump();
}

namespace AccessStore {
std::string file(const std::string& support_dir) { return (std::filesystem::path(support_dir) / "permissions.json").string(); }

AccessRecord read(const std::string& file) {
  auto bytes = files::read_stored(file);
  return AccessRecord::read(bytes ? *bytes : std::nullopt);
}

void write(const std::string& file, const AccessRecord& record) {
  auto dir = std::filesystem::path(file).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ignore = files::write_atomic(file, record.encode(), std::filesystem::perms(0600));
}
}  // namespace AccessStore

namespace MarkCheck {
std::optional<MarkChange> change(const std::optional<CompanionMark>& last, const CompanionMark& current,
                                 const std::vector<std::string>& earlier) {
  if (!last) {
    for (const auto& e : earlier)
      if (!e.empty() && e != current.bundle) return MarkChange{MarkChange::Kind::bundle, e};
    return std::nullopt;
  }
  if (last->bundle != current.bundle) return MarkChange{MarkChange::Kind::bundle, last->bundle};
  if (last->team != current.team || last->requirement != current.requirement)
    return MarkChange{MarkChange::Kind::signature, ""};
  return std::nullopt;
}
}  // namespace MarkCheck

namespace AccessWords {
namespace {
constexpr std::string_view kIdentity =
    "macOS ties Screen Recording and Accessibility to an app's identity, so it will ask again for both. Entries for "
    "the earlier build may still show on in System Settings; they no longer apply.";
}

std::string reopen(const std::vector<AccessKind>& kinds) {
  std::string names;
  for (size_t i = 0; i < kinds.size(); ++i) names += (i ? " and " : "") + std::string(pane(kinds[i]));
  return "If Tolvo Companion is on under " + names + " in System Settings, macOS applies " +
         (kinds.size() < 2 ? "it" : "them") + " once the companion reopens. If it is off there, switch it on first.";
}

std::string stale(AccessKind k, bool lines) {
  return "Still not allowed after reopening. If Tolvo Companion shows on under " + std::string(pane(k)) +
         ", macOS is holding an entry from an earlier build of the companion, which no longer matches this one. "
         "Remove Tolvo Companion there with the minus button" +
         (lines ? ", or run this in Terminal" : "") + ". Then choose Allow and switch it on again.";
}

std::string elsewhere(AccessKind k) {
  return "Tolvo Companion did not start the bridge sharing this screen, so macOS decides " + std::string(pane(k)) +
         " for that bridge, not for the companion. Stop that bridge (tolvo down, if tolvo up started it), then quit "
         "and reopen Tolvo Companion so it starts its own.";
}

std::string open(AccessKind k) { return "Open " + std::string(pane(k)); }

std::vector<std::string> lines(AccessKind k, std::string_view bundle) {
  if (bundle.empty() || bundle.front() == '-') return {};
  for (char c : bundle)
    if (!(std::isalnum(uint8_t(c)) && uint8_t(c) < 0x80) && c != '-' && c != '.') return {};
  std::vector<std::string> out;
  for (auto s : services(k)) out.push_back("tccutil reset " + std::string(s) + " " + std::string(bundle));
  return out;
}

std::string note(const MarkChange& change, std::string_view bundle) {
  if (change.kind == MarkChange::Kind::bundle)
    return "This version of Tolvo Companion has a new bundle ID, " + std::string(bundle) + ", in place of " +
           change.from + ". " + std::string(kIdentity);
  return "This version of Tolvo Companion is signed differently from the copy that ran here before. " +
         std::string(kIdentity);
}
}  // namespace AccessWords

namespace SharingWords {
namespace {
std::string names(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}
bool controlled(const CompanionScreen& s) { return s.control && !s.control->empty(); }
}  // namespace

std::optional<std::string> bar(const CompanionScreen& s) {
  if (controlled(s)) return *s.control + " is controlling this Mac.";
  if (!s.watching || s.watching->empty()) return std::nullopt;
  return "Your screen is shared with " + names(*s.watching) + ".";
}

std::optional<std::string> first(const CompanionScreen& s) {
  if (s.phone_first != true || !controlled(s)) return std::nullopt;
  return "Phone first: this Mac's own mouse and keyboard give way to " + *s.control + ".";
}

std::string watching(const CompanionScreen& s) {
  if (controlled(s))
    return *s.control + " is controlling this Mac." +
           (s.phone_first == true ? " Phone first is on: your mouse and keyboard give way to it." : "");
  if (!s.watching || s.watching->empty()) return "Nobody is watching.";
  return names(*s.watching) + (s.watching->size() == 1 ? " is" : " are") + " watching.";
}
}  // namespace SharingWords

}  // namespace tolvo::companion
