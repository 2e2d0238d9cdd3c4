// Coverage for libFuzzer from g++. g++ instruments basic blocks only with
// -fsanitize-coverage=trace-pc, whose callback libFuzzer refuses at run time (it reads inline
// 8-bit counters, which only clang emits). This callback, taking the place of libFuzzer's own,
// counts each calling block in a table of such counters handed to libFuzzer at start; blocks
// that share a slot look alike to it, which costs a little guidance and nothing else. g++'s
// trace-cmp also reports floating-point compares, which libFuzzer has no hooks for; they are
// dropped.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);

namespace {

constexpr size_t kSlots = size_t{1} << 18;
alignas(64) uint8_t counters[kSlots];

__attribute__((constructor)) void hand_over() { __sanitizer_cov_8bit_counters_init(counters, counters + kSlots); }

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 18)) & (kSlots - 1)]++;
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
