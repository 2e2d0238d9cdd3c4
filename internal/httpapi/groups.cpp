#include "internal/httpapi/groups.hpp"

namespace tolvo::httpapi {

Status Groups::check() const {
  for (const Need& n : needs_) {
    if (!n.met(*this)) return std::unexpected(Error("httpapi: the " + n.by + " group needs the " + n.what + " group, which is not made"));
  }
  return {};
}

}  // namespace tolvo::httpapi
