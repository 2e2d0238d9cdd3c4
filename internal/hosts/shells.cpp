// What the phones' ssh terminals need of the saved computers: a stable id per computer and the
// command line of an interactive login there.
#include "internal/hosts/hosts.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::hosts {

std::string shell_id(const Host& h) { return crypto::sha256_hex(h.target).substr(0, 16); }
std::string Installer::shell_id(const Host& h) { return hosts::shell_id(h); }

std::optional<Host> Installer::by_shell(const std::string& id) const {
  for (auto& h : list())
    if (shell_id(h) == id) return h;
  return std::nullopt;
}

std::vector<std::string> Installer::shell_argv(const Host& h) const {
  auto c = conn_of(h);
  std::vector<std::string> argv = {"ssh", "-tt"};
  auto o = c.options();
  argv.insert(argv.end(), o.begin(), o.end());
  // No agent or X forwarding and no local commands from a phone's terminal; a dead link ends
  // within two minutes.
  argv.insert(argv.end(), {"-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4", "-a", "-x", "-o",
                           "ClearAllForwardings=yes", "-o", "PermitLocalCommand=no"});
  if (c.port > 0 && c.port != 22) argv.insert(argv.end(), {"-p", std::to_string(c.port)});
  argv.insert(argv.end(), {"--", c.dest});
  return argv;
}

}  // namespace tolvo::hosts
