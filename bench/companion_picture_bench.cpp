// Shrinking a 12-megapixel screenshot to one picture's budget, against cjpeg encoding the
// same pixels at the quality the shrink ends on, once per step it tried.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Tolvo_Companion/core/feedback/pictures.hpp"

namespace {

namespace fb = tolvo::companion::feedback;
using tolvo::companion::Pixels;

// Flat panels, window frames and rows of text-like specks: a desktop at 4000 x 3000.
Pixels screenshot() {
  Pixels p{4000, 3000, {}};
  p.rgba.assign(size_t(p.width) * p.height * 4, 0);
  std::mt19937 rng(7);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      uint8_t* px = &p.rgba[(size_t(y) * p.width + x) * 4];
      bool window = (x / 900) % 2 == (y / 700) % 2;
      uint8_t base = window ? 245 : 60;
      bool text = window && (y % 24) < 12 && (rng() % 3 == 0);
      uint8_t v = text ? uint8_t(rng() % 80) : base;
      px[0] = v;
      px[1] = uint8_t(window ? v : v + 30);
      px[2] = uint8_t(window ? v : v + 90);
      px[3] = 255;
    }
  return p;
}

// Nearest-pixel scaling to the step's size, written as a PPM for cjpeg.
std::filesystem::path ppm(const Pixels& p, double side, const std::filesystem::path& dir) {
  auto [w, h] = fb::scaled(p.width, p.height, side);
  int W = int(w), H = int(h);
  auto path = dir / ("step-" + std::to_string(W) + ".ppm");
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << W << " " << H << "\n255\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t* px = &p.rgba[(size_t(y) * p.height / H * p.width + size_t(x) * p.width / W) * 4];
      out.write(reinterpret_cast<const char*>(px), 3);
    }
  return path;
}

const Pixels& picture() {
  static Pixels p = screenshot();
  return p;
}

void shrink(benchmark::State& state) {
  for (auto _ : state) {
    auto out = fb::jpeg(picture());
    if (!out) state.SkipWithError("no step fits");
    benchmark::DoNotOptimize(out);
  }
}

// The steps the shrink tries, found by cjpeg's own sizes; the quality the last one uses.
struct Tried {
  std::vector<double> sides;
  int quality = 0;
};
const Tried& tried(const std::filesystem::path& dir) {
  static Tried t = [&] {
    Tried out;
    for (auto [side, q] : fb::kShrinkSteps) {
      out.sides.push_back(side);
      out.quality = int(q * 100);
      auto jpg = dir / "probe.jpg";
      std::string cmd = "cjpeg -quality " + std::to_string(out.quality) + " -outfile " + jpg.string() + " " +
                        ppm(picture(), side, dir).string();
      if (std::system(cmd.c_str()) != 0) break;
      if (std::filesystem::file_size(jpg) <= fb::kImageBudget) break;
    }
    return out;
  }();
  return t;
}

// cjpeg at the final quality, once per step tried: full marks the whole 12-megapixel picture
// (the shrink's own input), else the pixels already scaled to each step (no scaling counted).
void cjpeg(benchmark::State& state, bool full) {
  auto dir = std::filesystem::temp_directory_path() / "tolvo-picture-bench";
  std::filesystem::create_directories(dir);
  const Tried& t = tried(dir);
  std::vector<std::filesystem::path> inputs;
  for (double side : t.sides) inputs.push_back(ppm(picture(), full ? 1e9 : side, dir));
  state.counters["steps"] = double(t.sides.size());
  for (auto _ : state)
    for (const auto& in : inputs) {
      std::string cmd = "cjpeg -quality " + std::to_string(t.quality) + " -outfile /dev/null " + in.string();
      benchmark::DoNotOptimize(std::system(cmd.c_str()));
    }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(shrink)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cjpeg, whole_picture, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cjpeg, scaled_pixels, false)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
