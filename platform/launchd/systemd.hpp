#pragma once
// Loaded jobs as units of systemd's user manager: the unit made from a job's property list, and
// launchctl's bootstrap, bootout and print over `systemctl --user`.
#include <ostream>
#include <string>
#include <string_view>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "platform/launchd/launchd.hpp"

namespace tolvo::launchd::systemd {

// The label with ".service"; a byte a unit name cannot hold is written "\xNN".
std::string unit_name(std::string_view label);
// The unit file that runs the job as the supervisor does: the same program, arguments,
// environment, folder and output files, started again (throttled) while KeepAlive holds.
Result<std::string> unit(const Plist& p);

// launchctl's exit statuses: 0, 5 for a failure (told on err), 3 for bootout of a job that has
// no unit and 113 for print of one the manager does not know (neither is told on err).
// bootstrap answers kNotTaken when the manager would not take the job (told on err), which
// then leaves nothing of it behind; 5 when the job's unit is running already.
inline constexpr int kNotTaken = -1;
int bootstrap(const Context& ctx, const Settings& set, const Plist& p, std::ostream& err);
int bootout(const Context& ctx, const Settings& set, const std::string& label, std::ostream& err);
int print(const Context& ctx, const std::string& target, const std::string& label, std::ostream& out);

}  // namespace tolvo::launchd::systemd
