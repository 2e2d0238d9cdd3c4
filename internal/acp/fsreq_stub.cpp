// Stand-in until the file requests are built: every request is refused.
#include "internal/acp/fsreq.hpp"

namespace tolvo::acp {

Result<nlohmann::json> answer_fs(const std::string&, const std::string& method, const nlohmann::json&) {
  return failf("acp: {} is not available", method);
}

}  // namespace tolvo::acp
