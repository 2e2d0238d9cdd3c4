// Test program: arms the companion's crash source on a folder, then faults on request.
//   companion_crasher DIR
#include "Tolvo_Companion/platform/crashsource/crashsource.hpp"
#include "internal/diag/recorder.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tolvo::companion::CrashSource source(argv[1], {.version = "0.3.0"});
  (void)source.start();
  tolvo::diag::test_crash_hook("segv");
  return 0;
}
