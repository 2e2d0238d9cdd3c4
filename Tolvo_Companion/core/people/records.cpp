#include "Tolvo_Companion/core/people/records.hpp"

namespace tolvo::companion {

namespace {

std::vector<std::string> texts(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::optional<GuestScope> GuestScope::read(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  GuestScope g;
  if (auto it = j.find("projects"); it != j.end()) g.projects = texts(*it);
  if (auto it = j.find("sessions"); it != j.end()) g.sessions = texts(*it);
  if (auto it = j.find("mode"); it != j.end() && it->is_string()) g.mode = it->get<std::string>();
  if (auto it = j.find("ends"); it != j.end() && it->is_string()) g.ends = it->get<std::string>();
  return g;
}

OwnerNotices OwnerNotices::decode(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  OwnerNotices n;
  if (!j.is_object()) return n;
  auto st = j.find("seenThrough");
  if (st != j.end() && !st->is_null() && !st->is_number()) return {};
  if (st != j.end() && st->is_number()) n.seen_through = st->get<double>();
  auto seen = j.find("seen");
  if (seen == j.end() || !seen->is_object()) return {};
  for (const auto& [k, v] : seen->items()) {
    if (!v.is_string()) return {};
    n.seen[k] = v.get<std::string>();
  }
  return n;
}

std::string OwnerNotices::encode() const {
  nlohmann::json j = {{"seen", seen}};
  if (seen_through) j["seenThrough"] = *seen_through;
  return j.dump();
}

}  // namespace tolvo::companion
