// tolvo-screen: the bridge's screen helper. Frames on standard output, commands on standard input.
#include <cstdio>
#include <string>
#include <vector>

#include "tolvo-screen/commands.hpp"

int main(int argc, char** argv) {
  using namespace tolvo::helper;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    const std::string& cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "info") {
      info_command();
      return 0;
    }
    if (cmd == "stream") {
      const std::string* display = nullptr;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--display") {
          if (i + 1 < rest.size()) display = &rest[i + 1];
          break;
        }
      }
      stream_command(display);
    }
    if (cmd == "vnc") vnc_stream_command(rest);
    if (cmd == "vnc-test") {
      vnc_test_command(rest);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
