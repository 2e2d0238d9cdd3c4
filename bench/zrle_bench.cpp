// ZRLE decoding of the VNC client over updates recorded from Xvnc (1920×1080, repainted with
// moving content by screen_paint): Inflater, zrle_decode and Framebuffer::take, against zlib
// inflating the same bytes alone. Goal: at least half inflate's throughput, and at least 60
// full 1080p updates a second on one core.
//   build/bench/zrle_bench    (needs Xvnc; screen_paint is found beside it)
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tolvo-screen/rfb.hpp"
#include "tolvo-screen/zrle.hpp"

namespace {

using namespace tolvo;
using namespace tolvo::helper;

struct Rect {
  int x, y, w, h;
  std::string data;
};
std::vector<std::vector<Rect>> updates;
size_t compressed = 0, pixels_bytes = 0;

bool record(int count) {
  int port = 0;
  ::close(testing::listen_loopback(0, &port));
  auto x = proc::Child::start({.argv = {"Xvnc", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-geometry",
                                        "1920x1080", "-depth", "24", "-rfbport", std::to_string(port), "-localhost",
                                        "-SecurityTypes", "None"},
                               .out = proc::Stdio::Pipe, .err = proc::Stdio::Null});
  if (!x) return false;
  std::string num;
  char b[16];
  while (num.find('\n') == std::string::npos) {
    ssize_t n = ::read(x->stdout_fd(), b, sizeof b);
    if (n <= 0) return false;
    num.append(b, static_cast<size_t>(n));
  }
  const std::string display = ":" + num.substr(0, num.find('\n'));
  const auto painter_path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screen_paint";
  auto paint = proc::Child::start({.argv = {painter_path.string(), display}, .out = proc::Stdio::Null});
  if (!paint) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto sock = RfbSocket::connect("127.0.0.1", port);
  if (!sock) return false;
  auto server = rfb_handshake(**sock, std::nullopt);
  if (!server || !rfb_setup(**sock)) return false;
  for (int u = 0; u < count; ++u) {
    std::string req = {3, 0};
    put16(req, 0), put16(req, 0), put16(req, 1920), put16(req, 1080);
    if (!(*sock)->write(req)) return false;
    for (;;) {
      auto type = (*sock)->u8();
      if (!type) return false;
      if (*type != 0) return false;  // only updates are asked for
      std::ignore = (*sock)->skip(1);
      const int n = *(*sock)->u16();
      std::vector<Rect> rects;
      for (int i = 0; i < n; ++i) {
        Rect r{*(*sock)->u16(), *(*sock)->u16(), *(*sock)->u16(), *(*sock)->u16(), {}};
        const int32_t enc = *(*sock)->i32();
        if (enc != 16) return false;
        r.data = *(*sock)->bytes(*(*sock)->u32());
        compressed += r.data.size();
        pixels_bytes += static_cast<size_t>(r.w) * r.h * 4;
        rects.push_back(std::move(r));
      }
      updates.push_back(std::move(rects));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  (*sock)->close();
  return true;
}

void BM_ZrleDecode(benchmark::State& state) {
  Framebuffer fb(1920, 1080);
  std::vector<uint8_t> raw, px;  // as the session keeps them
  for (auto _ : state) {
    Inflater inf;
    for (const auto& u : updates) {
      for (const auto& r : u) {
        auto n = inf.inflate(r.data, static_cast<size_t>(r.w) * r.h * 4, raw);
        Status st = n ? zrle_decode(raw.data(), *n, r.w, r.h, px) : Status(fail(n.error()));
        if (!st) {
          state.SkipWithError(st.error().message().c_str());
          return;
        }
        std::lock_guard l(fb.lock);
        fb.take(r.x, r.y, r.w, r.h, px);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compressed));
  state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * updates.size()),
                                                       benchmark::Counter::kIsRate);
}

void BM_InflateOnly(benchmark::State& state) {
  std::vector<uint8_t> out(1 << 24);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    bool first = true;
    for (const auto& u : updates) {
      for (const auto& r : u) {
        std::string_view d = r.data;
        if (first) d.remove_prefix(2);
        first = false;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
        z.avail_in = static_cast<uInt>(d.size());
        do {
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          inflate(&z, Z_SYNC_FLUSH);
        } while (z.avail_out == 0);
      }
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compressed));
}

}  // namespace

BENCHMARK(BM_ZrleDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (!record(60)) {
    std::fputs("zrle_bench: could not record updates from Xvnc (is it installed?)\n", stderr);
    return 1;
  }
  std::printf("recorded %zu updates from Xvnc: %zu compressed bytes for %zu pixel bytes\n", updates.size(), compressed,
              pixels_bytes);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
