#pragma once
// The agent-account commands the Mac that added this computer runs here over SSH: they answer
// in JSON lines on their output and return ErrTold once a failure is written there.
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "internal/accounts/checks.hpp"
#include "lib/base/error.hpp"

namespace tolvo::cli {

// `tolvo signin [tool]`: lists the tools, or runs one tool's sign-in driven by requests on in.
Status signin_cli(const std::vector<std::string>& words, std::istream& in, std::ostream& out);
// `tolvo accounts take [--replace]`: keeps the account bundle that arrives on in.
Status accounts_cli(const std::vector<std::string>& words, std::istream& in, std::ostream& out);

// The user's home folder as this process's HOME names it (empty when unset), so the commands
// look where the data folder's default is found too.
std::string user_home();
// Overwrites the bytes, so a secret does not linger in freed memory.
void wipe(std::string& s);
// Probes of this computer with its environment and the agent runtime's tables.
accounts::Checks account_checks();

}  // namespace tolvo::cli
