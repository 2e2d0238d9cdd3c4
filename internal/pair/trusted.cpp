// Phones trusted through the Mac: trusted.json, and the overlay rows a host keeps of them.
#include <algorithm>
#include <set>

#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::pair {

using namespace detail;

namespace detail {

bool TrustedPhone::usable() const { return !id.empty() && role == "owner" && key_hash.size() == 64 && str::is_lower_hex(key_hash); }

Result<Trusted> parse_trusted(std::string_view bytes) {
  Trusted t;
  if (str::trim(bytes).empty()) return t;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return fail("pair: trusted.json is not valid JSON");
  }
  if (!j.is_object()) return fail("pair: trusted.json is not an object");
  std::set<std::string> ids;
  if (auto it = j.find("devices"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("pair: trusted.json has no phone list");
    for (const auto& row : *it) {
      if (!row.is_object()) return fail("pair: trusted.json: a phone is not an object");
      TrustedPhone p;
      for (auto [key, out] : {std::pair{"id", &p.id}, {"name", &p.name}, {"role", &p.role}, {"keyHash", &p.key_hash},
                              {"e2e", &p.e2e}}) {
        auto f = row.find(key);
        if (f == row.end() || f->is_null()) continue;
        if (!f->is_string()) return fail("pair: trusted.json: bad phone");
        *out = f->get<std::string>();
      }
      if (p.usable() && ids.insert(p.id).second) t.phones.push_back(std::move(p));
    }
  }
  t.inherited.emplace();
  if (auto it = j.find("inherited"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("pair: trusted.json has no inherited list");
    for (const auto& h : *it) {
      if (!h.is_string()) return fail("pair: trusted.json: bad inherited key hash");
      const auto& s = h.get_ref<const std::string&>();
      if (s.size() == 64 && str::is_lower_hex(s)) t.inherited->insert(s);
    }
  }
  return t;
}

Merged merge_trusted(const std::vector<TrustedPhone>& phones, std::vector<Device> own) {
  Merged m;
  std::map<std::string, Device> overlay;
  auto trusted_id = [&](const std::string& id) {
    return std::any_of(phones.begin(), phones.end(), [&](const TrustedPhone& p) { return p.id == id; });
  };
  std::vector<Device> kept;
  for (Device& d : own) {
    if (!trusted_id(d.id)) {
      if (d.trusted) {
        m.rewrite = true;  // the Mac no longer lists it
      } else {
        kept.push_back(std::move(d));
      }
      continue;
    }
    bool later = overlay.contains(d.id);
    if (later || !d.trusted || !d.key_hash.empty() || !d.e2e.empty() || !d.name.empty() || !d.role.empty() ||
        !d.created.empty()) {
      m.rewrite = true;
    }
    if (!later) overlay.emplace(d.id, std::move(d));
  }
  for (const TrustedPhone& p : phones) {
    Device d;
    d.id = p.id;
    d.name = p.name;
    d.role = p.role;
    d.key_hash = p.key_hash;
    d.e2e = p.e2e;
    d.trusted = true;
    if (auto it = overlay.find(p.id); it != overlay.end()) {
      d.last_seen = it->second.last_seen;
      set_push_fields(d, device_push(it->second));
    }
    m.rows.push_back(std::move(d));
  }
  for (Device& d : kept) m.rows.push_back(std::move(d));
  return m;
}

Json disk_row(const Device& d) {
  if (!d.trusted) return device_json(d);
  Json j = Json::object();
  j["id"] = d.id;
  j["trusted"] = true;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("lastSeen", d.last_seen);
  text("pushToken", d.push_token);
  text("pushEnv", d.push_env);
  text("pushKey", d.push_key);
  if (d.push_decides) j["pushDecides"] = true;
  if (d.push_action) j["pushAction"] = true;
  text("pushActivity", d.push_activity);
  if (j.size() == 2) return nullptr;  // nothing of its own to keep
  return j;
}

}  // namespace detail

Result<std::string> trusted_for(std::string_view devices_json, std::string_view guests_json) {
  auto rows = TRY(parse_devices(devices_json));
  std::vector<Device> guests;
  if (!str::trim(guests_json).empty()) {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(guests_json);
    } catch (const nlohmann::json::exception&) {
      return fail("pair: guests.json is not valid JSON");
    }
    if (!j.is_object()) return fail("pair: guests.json is not an object");
    if (auto it = j.find("guests"); it != j.end() && !it->is_null()) {
      guests = TRY(parse_devices(it->dump()));
    }
  }
  Json phones = Json::array();
  std::set<std::string> inherited;
  auto inherit = [&](const std::string& h) {
    if (h.size() == 64 && str::is_lower_hex(h)) inherited.insert(h);
  };
  for (const Device& d : rows) {
    TrustedPhone p{d.id, d.name, d.role, d.key_hash, d.e2e};
    if (!d.trusted && p.usable()) {
      phones.push_back(Json{{"id", p.id}, {"name", p.name}, {"role", p.role}, {"keyHash", p.key_hash}, {"e2e", p.e2e}});
    } else {
      inherit(d.key_hash);
    }
  }
  for (const Device& g : guests) inherit(g.key_hash);
  Json list = Json::array();
  for (const std::string& h : inherited) list.push_back(h);  // a std::set is in byte order
  return must_json(Json{{"devices", std::move(phones)}, {"inherited", std::move(list)}});
}

}  // namespace tolvo::pair
