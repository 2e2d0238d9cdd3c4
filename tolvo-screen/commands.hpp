#pragma once
// The helper's commands, as the dispatch in main.cpp runs them.
#include <string>
#include <vector>

namespace tolvo::helper {

inline constexpr const char* kUsage = "usage: tolvo-screen info | stream [--display ID] | vnc|vnc-test --host H --port P\n";

void info_command();
[[noreturn]] void stream_command(const std::string* display_arg);
// rest: the arguments after the command word.
[[noreturn]] void vnc_stream_command(const std::vector<std::string>& rest);
void vnc_test_command(const std::vector<std::string>& rest);

}  // namespace tolvo::helper
