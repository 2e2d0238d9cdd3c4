#pragma once
// The entry's decision of what runs, and with which exit status.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::cli {

// The system parse_args is told the program runs on. A host build (TOLVO_FORCE_HOST)
// says "linux", which always runs headless as a host; otherwise the host mode comes from
// the command line alone.
std::string_view build_goos();

// Runs the program for args (the words after the program name) and returns its exit
// status: 0 success, 1 a failed command, 2 a usage error.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tolvo::cli
