// The companion's update download and digest: SHA-256 of a 1 GiB file against sha256sum, and a
// 200 MB package over loopback HTTPS against curl -o, with the peak memory above idle.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "Tolvo_Companion/core/update/feed.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/tls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::companion;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& fn) {
  auto t = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void make_file(const fs::path& p, size_t bytes) {
  std::mt19937_64 rng(3);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&block[i], &v, 8);
  }
  std::ofstream f(p, std::ios::binary);
  for (size_t left = bytes; left > 0; left -= std::min(left, block.size())) f.write(block.data(), std::streamsize(std::min(left, block.size())));
}

long status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

bool run(std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.out = s.err = proc::Stdio::Null;
  auto r = proc::run(Context::background(), s);
  return r && r->exit.ok();
}

}  // namespace

int main() {
  tolvo::testing::TempDir dir("tolvo-update-bench");
  // Digest: three rounds each, the cache warm for both.
  const fs::path big = dir.path() / "big";
  make_file(big, size_t(1) << 30);
  run({"sha256sum", big.string()});
  double ours = 1e9, theirs = 1e9;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, seconds([&] { (void)UpdateDownload::sha256_of(big); }));
    theirs = std::min(theirs, seconds([&] { run({"sha256sum", big.string()}); }));
  }
  std::printf("sha256 1 GiB: ours %.2f s (%.0f MB/s), sha256sum %.2f s (%.0f MB/s), speed ratio %.2f\n", ours,
              1073.741824 / ours, theirs, 1073.741824 / theirs, theirs / ours);
  fs::remove(big);

  // Download: 200 MB served from a file, streamed to a file.
  const fs::path pkg = dir.path() / "pkg";
  const size_t size = 200'000'000;
  make_file(pkg, size);
  tolvo::testing::HttpsServer server([&](const auto&) {
    tolvo::testing::HttpsServer::Reply a;
    a.file = pkg;
    return a;
  });
  ::setenv("TOLVO_TEST_CA", server.ca_file().c_str(), 1);
  const std::string url = server.origin() + "/pkg.tar.gz";
  UpdateDownload::fetch(Context::background(), url, int64_t(size), dir.path() / "warm");
  fs::remove(dir.path() / "warm");
  // Peak memory from here on: the kernel's high-water mark is reset first.
  std::ofstream("/proc/self/clear_refs") << "5";
  long idle = status_kb("VmHWM:");
  double down = 1e9, curl = 1e9;
  for (int i = 0; i < 3; ++i) {
    down = std::min(down, seconds([&] {
      if (UpdateDownload::fetch(Context::background(), url, int64_t(size), dir.path() / "got") != UpdateDownload::Outcome::done)
        std::printf("download failed\n");
    }));
    curl = std::min(curl, seconds([&] {
      run({"curl", "-s", "-o", (dir.path() / "curl").string(), "--cacert", server.ca_file().string(), url});
    }));
  }
  long peak = status_kb("VmHWM:");
  std::printf("download 200 MB: ours %.2f s (%.0f MB/s), curl -o %.2f s (%.0f MB/s), speed ratio %.2f; peak RSS %ld KiB above idle\n",
              down, 200 / down, curl, 200 / curl, curl / down, peak - idle);
  return 0;
}
