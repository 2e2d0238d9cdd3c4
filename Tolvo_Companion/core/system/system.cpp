#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

std::optional<nlohmann::json> MemoryDefaults::get(const std::string& domain, const std::string& key) const {
  auto d = domains_.find(domain);
  if (d == domains_.end() || !d->second.contains(key)) return std::nullopt;
  return d->second[key];
}

void MemoryDefaults::set(const std::string& domain, const std::string& key, nlohmann::json value) {
  domains_[domain][key] = std::move(value);
}

void MemoryDefaults::remove(const std::string& domain, const std::string& key) {
  auto d = domains_.find(domain);
  if (d != domains_.end()) d->second.erase(key);
}

nlohmann::json MemoryDefaults::domain(const std::string& domain) const {
  auto d = domains_.find(domain);
  return d == domains_.end() || d->second.is_null() ? nlohmann::json::object() : d->second;
}

}  // namespace tolvo::companion
