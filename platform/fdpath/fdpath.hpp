#pragma once
// Linux stand-in for asking the system where an open descriptor's file lies now.
#include <optional>
#include <string>

namespace tolvo::platform::fdpath {

// The current absolute path of fd, read from /proc/self/fd. nullopt for a closed descriptor,
// one of a kind without a path (pipes, sockets) and a file that was deleted since it was opened.
std::optional<std::string> current_path(int fd);

}  // namespace tolvo::platform::fdpath
