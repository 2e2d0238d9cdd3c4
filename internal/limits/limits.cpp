#include "internal/limits/limits.hpp"

#include <nlohmann/json.hpp>

#include "lib/files/files.hpp"

namespace tolvo::limits {

std::shared_ptr<Prefs> open(const std::string& dir) {
  std::string path = dir + "/limits.json";
  bool on = true;
  if (auto text = files::read(path)) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("autoResume");
      if (it != j.end() && it->is_boolean()) on = it->get<bool>();
    }
  }
  return std::make_shared<Prefs>(std::move(path), on);
}

bool Prefs::auto_resume() const {
  std::lock_guard lock(mu_);
  return auto_resume_;
}

Status Prefs::set_auto_resume(bool on) {
  std::lock_guard lock(mu_);
  std::string body = on ? R"({"autoResume":true})" : R"({"autoResume":false})";
  // The choice changes only once it is stored, so a failed save leaves nothing changed.
  TRY_STATUS(files::write_atomic_fixed_tmp(path_, body, files::fs::perms(0600)));
  auto_resume_ = on;
  return {};
}

}  // namespace tolvo::limits
