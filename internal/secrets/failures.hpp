#pragma once
// The Keychain stores' failures, private to the package; texts as the account store gave them.
#include "lib/base/error.hpp"

namespace tolvo::secrets {

inline const Error kNotAName = Error("accounts: not a name the Keychain takes");
inline const Error kDidNotDoIt = Error("accounts: the Keychain did not do it");
inline const Error kNotWhole = Error("accounts: the Keychain did not keep the whole key");

}  // namespace tolvo::secrets
