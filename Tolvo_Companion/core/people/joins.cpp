#include "Tolvo_Companion/core/people/joins.hpp"

#include "Tolvo_Companion/core/text/reading.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"

namespace tolvo::companion {

using json = nlohmann::json;

std::string JoinRequest::digits(std::string_view t) {
  auto b = t.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  t = t.substr(b, t.find_last_not_of(" \t") - b + 1);
  if (t.size() > 4) return "";
  for (char c : t)
    if (c < '0' || c > '9') return "";
  return std::string(4 - t.size(), '0') + std::string(t);
}

std::string JoinRequest::key_print(std::string_view t) {
  if (t.size() != 16) return "";
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return std::string(t);
}

Result<JoinRequest> JoinRequest::read(const json& j) {
  if (!j.is_object()) return fail("people: a join that is no object");
  JoinRequest r;
  r.id = text(j, "id");
  if (r.id.empty()) return fail("a join with no id");
  r.name = text(j, "name");
  r.platform = text(j, "platform");
  r.role = text(j, "role");
  if (auto it = j.find("guest"); it != j.end()) r.guest = GuestScope::read(*it);
  std::string code = text(j, "code");
  if (!loose<std::string>(j, "code"))
    if (auto n = loose<int64_t>(j, "code")) code = std::to_string(*n);
  r.code = digits(code);
  r.fp = key_print(text(j, "fp"));
  r.created = text(j, "created");
  return r;
}

std::optional<std::vector<JoinRequest>> JoinRequest::list(std::string_view data) {
  return list_of(json::parse(data, nullptr, false));
}

std::optional<std::vector<JoinRequest>> JoinRequest::list_of(const json& answer) {
  return lossy_answer<JoinRequest>(answer, "joins", JoinRequest::read);
}

std::vector<JoinedNotice> JoinedNotice::list(std::string_view data) { return list_of(json::parse(data, nullptr, false)); }

std::vector<JoinedNotice> JoinedNotice::list_of(const json& j) {
  // A row whose keys hold another type than text fails, and the list steps over it.
  auto row = [](const json& r) -> Result<JoinedNotice> {
    if (!r.is_object()) return fail("people: a join row that is no object");
    for (const char* k : {"name", "platform", "role", "at"})
      if (auto f = r.find(k); f != r.end() && !f->is_null() && !f->is_string())
        return fail("people: a join row with a key of another type");
    std::string name(trim_space(text(r, "name")));
    if (name.empty()) return fail("people: a join row with no name");
    return JoinedNotice{std::move(name), text(r, "platform"), text(r, "role"), date(r, "at")};
  };
  return lossy_items<JoinedNotice>(j, "joined", row);
}

std::string JoinedNotice::line(Time now, const Calendar& calendar, std::string_view locale) const {
  std::string s = name + " joined by a QR code";
  if (at) s += " at " + AccountWords::time(*at, now, calendar, locale);
  s += role == "guest" ? ", as a Guest" : ", as a Member";
  if (platform == "web") s += ", from a browser";
  return s + ".";
}

const std::string_view JoinApprovals::changed =
    "That request changed since it was shown: the code below is the one to check now.";

std::string JoinApprovals::approve(std::string_view id) { return "/local/joins/" + PathPart::escape(id) + "/approve"; }
std::string JoinApprovals::deny(std::string_view id) { return "/local/joins/" + PathPart::escape(id) + "/deny"; }
json JoinApprovals::body(const JoinRequest& r) { return {{"code", r.code}, {"fp", r.fp}}; }

std::optional<std::string> JoinApprovals::refusal(std::string_view data) {
  auto j = json::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string JoinApprovals::note(std::optional<int> status, std::string_view data, bool approve) {
  if (status && *status >= 200 && *status <= 299) return "";
  if (status == 409 && refusal(data) == "join_changed") return std::string(changed);
  if (status)
    if (auto m = ErrorAnswer::message(data)) return *m;
  return approve ? "That join was not approved." : "That join was not denied.";
}

JoinStep JoinQueue::take(const std::vector<JoinRequest>& requests) {
  std::set<std::string> now;
  for (const auto& r : requests) now.insert(r.shown());
  bool fresh = false;
  for (const auto& s : now)
    if (!seen.contains(s)) fresh = true;
  JoinStep step = fresh ? JoinStep::open : !now.empty() ? JoinStep::stay : !seen.empty() ? JoinStep::close : JoinStep::stay;
  seen = std::move(now);
  return step;
}

}  // namespace tolvo::companion
