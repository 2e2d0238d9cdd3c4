#pragma once
// Texts the package's tests build.
#include <string>
#include <string_view>

namespace tolvo::accounts::testtext {

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace tolvo::accounts::testtext
