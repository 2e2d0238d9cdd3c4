#include "cmd/tolvo/identity.hpp"

#include <nlohmann/json.hpp>

#include "cmd/tolvo/commands.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/relay/computer.hpp"
#include "internal/relay/names.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::cli {

Naming relay_naming() {
  return {.saved_name = [](const std::string& dir) { return relay::saved_name(dir); },
          .safe_name = [](std::string_view name) { return relay::safe_name(name); }};
}

Result<std::string> identity_line(const std::string& dir, const std::function<Result<std::string>()>& host,
                                  log::Logger& log) {
  auto computer = TRY(relay::load_computer(dir, log));
  auto key = TRY(e2e::load_or_create(dir, log));
  nlohmann::ordered_json line = {
      {"computerId", computer.id},
      {"e2e", crypto::base64_encode(crypto::as_text(key.public_key().bytes), crypto::B64::Std)},
      {"name", host_name(dir, host, relay_naming())},
      {"version", kVersion},
  };
  return line.dump();
}

Status print_identity(std::ostream& out) {
  auto dir = TRY(confdir::dir());
  // Warnings go to standard error: standard output carries the one line its reader parses.
  log::Logger warnings(2);
  out << TRY(identity_line(dir, system_host_name, warnings)) << "\n" << std::flush;
  return {};
}

}  // namespace tolvo::cli
