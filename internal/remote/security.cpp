// Remote desktop passwords in the macOS Keychain, through the `security` tool.
#include "internal/remote/remote.hpp"

namespace tolvo::remote {

std::shared_ptr<secrets::Keys> password_keychain(secrets::SecurityRun run) {
  return std::make_shared<secrets::PromptSecurity>("tolvo.remote-desktop", "pelk.remote-desktop",
                                                   "Tolvo Companion: remote desktop", std::move(run));
}

}  // namespace tolvo::remote
