#include "internal/httpapi/groups.hpp"

namespace tolvo::httpapi {

// The groups' test holds these to their kName.
const std::array<std::string_view, std::tuple_size_v<Groups::All>> Groups::kNames = {
    "health", "paths", "phones", "joins", "setup", "guests", "threads", "starts", "streams", "accounts",
    "companion", "sessions", "bedrock", "workspace", "terminals", "desk", "hosts", "screens", "sandboxes"};

Status Groups::check() const {
  for (const Need& n : needs_) {
    if (!n.met(*this)) return std::unexpected(Error("httpapi: the " + n.by + " group needs the " + n.what + " group, which is not made"));
  }
  for (size_t i = 0; i < kCount; ++i) {
    if (hooks_[i]) TRY_STATUS(hooks_status(std::string(kNames[i]) + " group", hooks_[i](*this)));
  }
  for (const Service& s : services_) TRY_STATUS(hooks_status(s.what, s.unset()));
  return {};
}

Status Groups::hooks_status(std::string_view what, const std::vector<std::string>& unset) {
  if (unset.empty()) return {};
  return std::unexpected(Error("httpapi: the " + std::string(what) + "'s " + unset.front() + " hook is not set"));
}

Status Groups::check_every() const {
  for (size_t i = 0; i < kCount; ++i) {
    if (!hooks_[i]) return std::unexpected(Error("httpapi: the " + std::string(kNames[i]) + " group is not made"));
  }
  return check();
}

}  // namespace tolvo::httpapi
