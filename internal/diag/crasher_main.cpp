// Test program: runs the recorder on a data folder, then crashes as TOLVO_TEST_CRASH asks.
//   diag_crasher DIR plain|guarded|thread|overflow
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/diag/diag.hpp"

using namespace tolvo;

namespace {

// Recurses until the stack runs out: the crash handler must run on its own stack.
volatile int depth_limit = 1 << 30;

[[gnu::noinline]] int deep(int n) {
  volatile char pad[512];
  pad[0] = char(n);
  if (n >= depth_limit) return pad[0];
  return deep(n + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: diag_crasher DIR MODE\n");
    return 2;
  }
  auto rec = diag::start(argv[1], "0.21.0");
  if (!rec) {
    std::fprintf(stderr, "%s\n", rec.error().what());
    return 1;
  }
  std::string mode = argv[2];
  const char* env = std::getenv("TOLVO_TEST_CRASH");
  const std::string how = env ? env : "";
  if (mode == "plain") {
    diag::test_crash_hook(how);
  } else if (mode == "guarded") {
    diag::guard([&] { diag::test_crash_hook(how); });
  } else if (mode == "overflow") {
    std::printf("%d\n", deep(0));
  } else if (mode == "thread") {
    std::thread t([&] { diag::guard([&] { diag::test_crash_hook(how); }); });
    t.join();
  }
  (*rec)->close();
  return 0;
}
