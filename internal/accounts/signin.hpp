#pragma once
// Each tool's own command-line sign-in, as a recipe: its command, the hosts its sign-in link may
// point to, where it shows a one-time code, and whether it waits for a pasted code.
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/runtime_seam.hpp"

namespace tolvo::accounts {

struct Flow {
  std::vector<std::string> argv{};
  std::vector<std::string> hosts{};        // lowercase; subdomains count too
  std::shared_ptr<const RE2> code_after{};  // the tool shows a code for the web page after this
  bool paste = false;                      // the tool waits for a code typed into its terminal
  std::shared_ptr<const RE2> refused{};     // the tool did not take a pasted code
};

// An account that does not sign in: the text is a whole sentence for the person.
struct NoSignIn {
  std::string msg{};
};
inline const NoSignIn* as_no_sign_in(const Error& err) { return err.detail<NoSignIn>(); }

Result<Flow> sign_in_flow(const Account& a);
// The login's environment: no credentials of the bridge's own, no browser opened here.
std::vector<std::string> sign_in_env(const Account& a, const std::vector<std::string>& environ, const Runtime& rt);

}  // namespace tolvo::accounts
