// A box's bring-up with its image present, against a bare `docker run -d` with the same flags
// and the same browser probe every 250 ms; and a kept box's restart against `docker start`
// and the probe. Medians of five rounds, the two sides taking turns.
//
//   python3 tests/docker/engine.py start $PWD/build/docker-run   (and the sandbox_image fixture)
//   DOCKER_HOST=unix://$PWD/build/docker-run/docker.sock PATH=$PWD/build/docker-run/bin:$PATH
//   build/bench/sandbox_bench "$(cat build/docker-run/sandbox-image)"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

std::string g_image;

// The image is there: only what the bring-up itself does is timed.
class Present : public Manager {
 private:
  Result<std::string> image_step(const Context&, const Runtime&) override { return g_image; }
};

const char* const kProbe = "import urllib.request; urllib.request.urlopen('http://127.0.0.1:9222/json/version', timeout=1)";

bool probe_until_up(const std::string& bin, const std::string& name) {
  auto end = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < end) {
    if (run(Context::background().with_timeout(10s), {bin, "exec", name, "python3", "-c", kProbe})) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main_(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sandbox_bench <image reference>\n");
    return 2;
  }
  g_image = argv[1];
  std::string bin = look("docker");
  Runtime rt{"docker", bin};
  testing::TempDir dir{"sandbox-bench"};
  auto ctx = Context::background();
  std::vector<double> up, bare, restart, start;
  for (int round = 0; round < 5; ++round) {
    Present m;
    m.dir = dir.path().string();
    std::string session = "bench-" + crypto::hex_encode(crypto::random_bytes(4));
    auto fit = m.fitted(ctx, rt, 0, "");
    std::string ref_name = "tolvo-bench-" + crypto::hex_encode(crypto::random_bytes(4));
    auto bare_run = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = run(ctx, m.run_argv(rt, ref_name, session + "-ref", false, g_image, fit.cpus, fit.mem));
      if (!r || !probe_until_up(bin, ref_name)) std::fprintf(stderr, "reference did not come up\n");
      bare.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    };
    auto box_run = [&] {
      auto t0 = std::chrono::steady_clock::now();
      if (!m.start(ctx, session, true) || !m.ready(ctx.with_timeout(120s), session)) {
        std::fprintf(stderr, "box did not come up\n");
      }
      up.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    };
    if (round % 2 == 0) {
      box_run();
      bare_run();
    } else {
      bare_run();
      box_run();
    }
    // Both stopped, then started again.
    std::ignore = m.stop(ctx, session);
    std::ignore = run(ctx, {bin, "stop", "-t", "3", ref_name});
    auto box_restart = [&] {
      auto t0 = std::chrono::steady_clock::now();
      if (!m.ready(ctx.with_timeout(120s), session)) std::fprintf(stderr, "kept box did not come back\n");
      restart.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    };
    auto bare_start = [&] {
      auto t0 = std::chrono::steady_clock::now();
      if (!run(ctx, {bin, "start", ref_name}) || !probe_until_up(bin, ref_name)) {
        std::fprintf(stderr, "reference did not start again\n");
      }
      start.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    };
    if (round % 2 == 0) {
      box_restart();
      bare_start();
    } else {
      bare_start();
      box_restart();
    }
    std::ignore = m.remove(ctx, session);
    std::ignore = run(ctx, {bin, "rm", "-f", ref_name});
    std::printf("round %d: bring-up %.0f ms, docker run %.0f ms; restart %.0f ms, docker start %.0f ms\n", round + 1,
                up.back(), bare.back(), restart.back(), start.back());
  }
  std::printf("bring-up: median %.0f ms against %.0f ms, %.2fx (goal 1.2x)\n", median(up), median(bare),
              median(up) / median(bare));
  std::printf("kept restart: median %.0f ms against %.0f ms, %.2fx (goal 1.2x)\n", median(restart), median(start),
              median(restart) / median(start));
  return 0;
}

}  // namespace
}  // namespace tolvo::sandbox

int main(int argc, char** argv) { return tolvo::sandbox::main_(argc, argv); }
