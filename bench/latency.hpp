#pragma once
// Latency figures shared by the round-trip benchmarks: median and p99 of samples in microseconds.
#include <algorithm>
#include <chrono>
#include <vector>

namespace tolvo::bench {

struct Stats {
  double median_us, p99_us;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace tolvo::bench
