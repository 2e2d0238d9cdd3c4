#include "Tolvo_Companion/core/people/words.hpp"

#include "lib/base/strings.hpp"

namespace tolvo::companion {

std::string JoinWords::who(const std::string& name) {
  auto n = str::trim(name);
  return n.empty() ? "Someone" : std::string(n);
}

}  // namespace tolvo::companion
