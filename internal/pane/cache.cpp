#include "internal/pane/cache.hpp"

namespace tolvo::pane {

Cache::Observed Cache::observe(const std::string& id, const std::string& text, std::optional<int64_t> query) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = slots_.try_emplace(id);
  Snap& s = it->second;
  // A return to an earlier text is a new generation too: generations only grow.
  if (fresh) {
    s.gen = 1;
  } else if (s.text != text) {
    ++s.gen;
  }
  s.text = text;
  if (query && *query == s.gen) return {"", s.gen};
  return {text, s.gen};
}

}  // namespace tolvo::pane
