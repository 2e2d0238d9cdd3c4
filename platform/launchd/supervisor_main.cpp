// tolvo-launchd: the supervisor that the launchctl stand-in starts for each loaded job.
//   tolvo-launchd --state <job folder> [--ready-fd <n>] <property list>
#include <cstdlib>
#include <iostream>
#include <string>

#include "lib/proc/proc.hpp"
#include "platform/launchd/launchd.hpp"

int main(int argc, char** argv) {
  std::string state, plist;
  int ready = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--state" && i + 1 < argc) {
      state = argv[++i];
    } else if (a == "--ready-fd" && i + 1 < argc) {
      ready = std::atoi(argv[++i]);
    } else if (plist.empty() && !a.starts_with("-")) {
      plist = a;
    } else {
      plist.clear();
      break;
    }
  }
  if (state.empty() || plist.empty()) {
    std::cerr << "usage: tolvo-launchd --state <job folder> [--ready-fd <n>] <property list>\n";
    return 2;
  }
  return tolvo::launchd::supervise(state, plist, ready, tolvo::proc::current_env());
}
