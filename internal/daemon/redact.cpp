#include "internal/daemon/daemon.hpp"
#include "internal/folders/folders.hpp"

namespace tolvo::daemon {

std::string redact(std::string_view text) { return folders::redact_secrets(text); }

}  // namespace tolvo::daemon
