#include "Tolvo_Companion/core/accounts/order.hpp"

#include <algorithm>
#include <unordered_set>

namespace tolvo::companion::FallbackOrder {

Chain clean(const Chain& chain, const std::vector<CompanionAccount>& accounts) {
  std::unordered_set<std::string> ids;
  for (const auto& a : accounts) ids.insert(a.id);
  Chain out;
  std::unordered_set<std::string> kept;
  for (const auto& id : chain)
    if (ids.contains(id) && kept.insert(id).second) out.push_back(id);
  return out;
}

std::vector<CompanionAccount> included(const Chain& chain, const std::vector<CompanionAccount>& accounts) {
  std::vector<CompanionAccount> out;
  for (const auto& id : clean(chain, accounts)) {
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.id == id; });
    out.push_back(*it);
  }
  return out;
}

std::vector<CompanionAccount> excluded(const Chain& chain, const std::vector<CompanionAccount>& accounts) {
  std::unordered_set<std::string> in(chain.begin(), chain.end());
  std::vector<CompanionAccount> out;
  for (const auto& a : accounts)
    if (!in.contains(a.id)) out.push_back(a);
  return out;
}

Chain moved(const Chain& chain, const std::set<long>& from, long to) {
  const long n = long(chain.size());
  Chain moving, rest;
  for (long p : from)
    if (p >= 0 && p < n) moving.push_back(chain[size_t(p)]);
  for (long i = 0; i < n; ++i)
    if (!from.contains(i)) rest.push_back(chain[size_t(i)]);
  long below = long(std::count_if(from.begin(), from.end(), [&](long p) { return p < to; }));
  long at = std::clamp(to - below, 0L, long(rest.size()));
  rest.insert(rest.begin() + at, moving.begin(), moving.end());
  return rest;
}

Chain stepped(const Chain& chain, std::string_view id, long by) {
  auto it = std::find(chain.begin(), chain.end(), id);
  if (it == chain.end()) return chain;
  long at = long(it - chain.begin()), target = at + by;
  if (target < 0 || target >= long(chain.size())) return chain;
  Chain out = chain;
  std::swap(out[size_t(at)], out[size_t(target)]);
  return out;
}

Chain including(const Chain& chain, std::string_view id, bool on) {
  Chain out;
  for (const auto& c : chain)
    if (c != id) out.push_back(c);
  if (on) out.emplace_back(id);
  return out;
}

nlohmann::json body(const Chain& chain, bool auto_switch) {
  return nlohmann::json{{"chain", chain}, {"autoSwitch", auto_switch}};
}

}  // namespace tolvo::companion::FallbackOrder
