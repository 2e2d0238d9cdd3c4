#pragma once
// A bounded byte sink that keeps only the newest bytes: an agent's diagnostic output.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvo::acp {

// What each agent process keeps of its standard error and stray output.
inline constexpr size_t kRingSize = 65536;

class Ring {
 public:
  explicit Ring(size_t max) : max_(max) {}

  // Always takes all of p; the oldest bytes make room. Safe from any thread.
  size_t write(std::string_view p);
  std::string string() const;
  // The kept text trimmed of white space; past n bytes, its last n bytes, started at a line
  // beginning when that piece holds a line break before its last byte.
  std::string tail(size_t n) const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;
};

// The rule of Ring::tail over any kept text.
std::string tail_text(std::string_view kept, size_t n);

}  // namespace tolvo::acp
