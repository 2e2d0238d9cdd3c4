#pragma once
// The entry's decision of what runs, and with which exit status: one table of commands.
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolvo/args.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

// The system parse_args is told the program runs on. A host build (TOLVO_FORCE_HOST)
// says "linux", which always runs headless as a host; otherwise the host mode comes from
// the command line alone.
std::string_view build_os();

// How a command's words are read.
enum class Words {
  Own,    // every word after it is its own: it is matched before any flag, and the common flags do not apply
  Alone,  // as Own, but only as the only word; followed by others it is an unknown word
  Flags,  // the common flags before and after it; a word left after them is a usage error
  Rest,   // the common flags before it; the words after it are kept unread in Options::rest
};

// What a command runs with. options, origin and logger are set only after the common flags.
struct Call {
  std::string_view word;
  const std::vector<std::string>& args;  // own words: the ones after the command word; else Options::rest
  std::istream& in;
  std::ostream& out;
  const Options* options = nullptr;
  std::string origin = {};  // the public origin in use, from Options::public_url
  std::shared_ptr<log::Logger> logger = {};
};

// A failure is written to standard error and ends the program with status 1.
struct Command {
  std::string_view word;
  Words words;
  Status (*run)(const Call& call);
};

// Every command, in the order they are matched: the ones with words of their own first.
std::span<const Command> commands();
// The command with this word among those read after the common flags; nullptr for none.
const Command* find_command(std::string_view word);

// Runs the program for args (the words after the program name) and returns its exit
// status: 0 success, 1 a failed command, 2 a usage error.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tolvo::cli
