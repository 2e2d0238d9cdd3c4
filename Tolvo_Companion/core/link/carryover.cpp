#include "Tolvo_Companion/core/link/carryover.hpp"

#include "internal/confdir/confdir.hpp"

namespace tolvo::companion::Carryover {

std::optional<std::string> env(const std::string& name) {
  std::string v = confdir::getenv(name);
  if (v.empty()) return std::nullopt;
  return v;
}

bool move_folder() {
  if (env("TOLVO_DIR")) return false;
  auto move = confdir::legacy_move();
  if (!move) return false;
  return move->run().moved;
}

bool copy_settings(Defaults& defaults, const std::string& from, const std::string& into) {
  if (!defaults.domain(into).empty()) return false;
  auto older = defaults.domain(from);
  if (older.empty()) return false;
  for (const auto& [k, v] : older.items()) defaults.set(into, k, v);
  return true;
}

bool carry_login(bool launched_at_login, bool enabled, Defaults& defaults, const std::string& domain,
                 const std::function<bool()>& enroll) {
  auto settled = defaults.get(domain, login_settled_key);
  if (settled && settled->is_boolean() && settled->get<bool>()) return false;
  if (enabled) {
    defaults.set(domain, login_settled_key, true);
    return false;
  }
  if (!launched_at_login) return false;
  if (!enroll()) return false;
  defaults.set(domain, login_settled_key, true);
  return true;
}

}  // namespace tolvo::companion::Carryover
