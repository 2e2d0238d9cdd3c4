#include "tolvo-screen/encoder.hpp"

#include <algorithm>
#include <chrono>

namespace tolvo::helper {

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

int clamp_rate(int kbps) { return std::clamp(kbps, 200, 20000); }

void append_annexb(std::string_view units, std::string& out) {
  size_t off = 0;
  while (off + 4 <= units.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(units.data() + off);
    const uint64_t len = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    if (len == 0 || off + 4 + len > units.size()) break;
    out.append("\0\0\0\1", 4);
    out.append(units.substr(off + 4, len));
    off += 4 + len;
  }
}

}  // namespace tolvo::helper
