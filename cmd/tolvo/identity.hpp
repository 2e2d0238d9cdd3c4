#pragma once
// `tolvo identity`, and the naming rules of the relay for the name hooks.
#include <functional>
#include <ostream>
#include <string>

#include "cmd/tolvo/helpers.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

// The saved name of the data folder and the cleaning rule phones see.
Naming relay_naming();

// {"computerId","e2e","name","version"} as one compact JSON text: the computer identity and the
// end-to-end key of dir (each made when missing) and the host name.
Result<std::string> identity_line(const std::string& dir, const std::function<Result<std::string>()>& host,
                                  log::Logger& log);
// The identity line of the data folder, and a line break.
Status print_identity(std::ostream& out);

}  // namespace tolvo::cli
