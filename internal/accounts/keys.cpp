#include "internal/accounts/keys.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;
using secrets::Keys;
using secrets::Security;

namespace {

struct Choice {
  std::string service, label;
  Security old;
  std::vector<std::string> before;
  std::string file;
};

std::shared_ptr<Keys> choose(std::string_view os_name, const fs::path& dir, Choice c) {
  if (os_name != "darwin") return std::make_shared<secrets::FileKeys>(dir, c.file);
  if (!secrets::owns_items()) return std::make_shared<Security>(std::move(c.old));
  return std::make_shared<secrets::Keychain>(c.service, c.label, std::move(c.old), c.before, secrets::system_items());
}

}  // namespace

std::shared_ptr<Keys> for_os(std::string_view os_name, const fs::path& dir) {
  return choose(os_name, dir, {"tolvo.api-key", "Tolvo Companion: API key", Security{}, {"pelk.bridge.api-key"}, ""});
}

std::shared_ptr<Keys> portable_for_os(std::string_view os_name, const fs::path& dir) {
  const std::string label = "Tolvo Companion: token for other computers";
  Security old;
  old.service = "pelk.portable-token";
  old.label = label;
  return choose(os_name, dir, {"tolvo.portable-token", label, old, {"pelk.bridge.portable-token"}, "portable-tokens.json"});
}

std::shared_ptr<Keys> tunnel_token_for_os(std::string_view os_name, const fs::path& dir) {
  const std::string label = "Tolvo Companion: Cloudflare tunnel token";
  Security old;
  old.service = "tolvo.tunnel-token.security";
  old.label = label;
  return choose(os_name, dir, {"tolvo.tunnel-token", label, old, {}, "tunnel-token.json"});
}

}  // namespace tolvo::accounts
