#include "internal/acp/ring.hpp"

#include "lib/base/strings.hpp"

namespace tolvo::acp {

size_t Ring::write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (p.size() >= max_) {
    buf_.assign(p.substr(p.size() - max_));
  } else {
    if (buf_.size() + p.size() > max_) buf_.erase(0, buf_.size() + p.size() - max_);
    buf_.append(p);
  }
  return p.size();
}

std::string Ring::string() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string Ring::tail(size_t n) const { return tail_text(string(), n); }

std::string tail_text(std::string_view kept, size_t n) {
  std::string_view t = str::trim(kept);
  if (t.size() <= n) return std::string(t);
  t = t.substr(t.size() - n);
  auto nl = t.find('\n');
  if (nl != std::string_view::npos && nl + 1 < t.size()) t = t.substr(nl + 1);
  return std::string(t);
}

}  // namespace tolvo::acp
