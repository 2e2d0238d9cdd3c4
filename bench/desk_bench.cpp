// The desk's two pure costs: scrub_value over a 10 MB reply of nested objects full of home paths
// (throughput against the reply's encoded size, and the peak memory it adds, with a plain deep
// copy of the same reply as the reference, measured in the same run), and GET /api/desk's
// listing built and written.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/latency.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "lib/net/recorder.hpp"

using namespace tolvo;
using json = nlohmann::json;

namespace {

// VmHWM and VmRSS of this process, in kB.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

json reply_of(size_t want) {
  json sessions = json::array();
  size_t bytes = 0;
  for (int i = 0; bytes < want; ++i) {
    std::string n = std::to_string(i);
    json s = {{"id", "sess-" + n},
              {"worktreePath", "/home/ann/src/app-" + n},
              {"path", "src/file" + n + ".c"},
              {"log", "open /home/ann/src/app-" + n + "/main.c: done; see /Users/ann/Library/x and \x1b[32m/home/ann/y"},
              {"token", "0123456789abcdef"},
              {"meta", {{"cwd", "/home/ann/w" + n}, {"files", {"/home/ann/a", "/home/ann/b", "plain text " + n}},
                        {"n", i}, {"ok", true}}}};
    bytes += s.dump().size() + 1;
    sessions.push_back(std::move(s));
  }
  return json{{"type", "sessions:list"}, {"sessions", std::move(sessions)}};
}

}  // namespace

int main() {
  json reply = reply_of(10u << 20);
  const double mb = static_cast<double>(reply.dump().size()) / 1e6;

  // The reference: a plain deep copy of the same reply.
  std::vector<double> copy_ms, scrub_ms;
  long copy_peak = 0, scrub_peak = 0;
  for (int round = 0; round < 5; ++round) {
    malloc_trim(0);
    long base = status_kb("VmRSS:");
    reset_peak();
    json c;
    copy_ms.push_back(bench::millis([&] { c = reply; }));
    copy_peak = std::max(copy_peak, status_kb("VmHWM:") - base);
    // The route hands the reply over, as here: a fresh copy each round, made before the clock.
    json mine = reply;
    malloc_trim(0);
    base = status_kb("VmRSS:");
    reset_peak();
    bool changed = false;
    json scrubbed;
    scrub_ms.push_back(bench::millis([&] { scrubbed = httpapi::scrub_value(std::move(mine), "/home/ann", &changed); }));
    scrub_peak = std::max(scrub_peak, status_kb("VmHWM:") - base);
  }
  double copy = bench::median(copy_ms), scrub = bench::median(scrub_ms);
  std::printf("reply: %.1f MB encoded\n", mb);
  std::printf("deep copy:   median %.1f ms (%.0f MB/s), peak +%.1f MB\n", copy, mb / copy * 1000, copy_peak / 1024.0);
  std::printf("scrub_value: median %.1f ms (%.0f MB/s, limit 100), peak +%.1f MB: %.2fx the encoded reply, %.2fx the "
              "parsed one (a copy's peak; limit 3x)\n",
              scrub, mb / scrub * 1000, scrub_peak / 1024.0, scrub_peak / 1024.0 * 1.048576 / mb,
              static_cast<double>(scrub_peak) / static_cast<double>(copy_peak));

  // The listing, built and written as the route does, against encoding the same object alone.
  std::vector<double> list_us, enc_us;
  auto built = nlohmann::ordered_json::parse(httpapi::Desk::desk_listing());
  for (int i = 0; i < 2000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    net::Recorder w;
    net::Request r = net::make_request("GET", "/api/desk");
    httpapi::Desk::Deps none;
    static httpapi::Desk desk(none);
    desk.desk_list(w, r);
    auto t1 = std::chrono::steady_clock::now();
    std::string text = built.dump();
    auto t2 = std::chrono::steady_clock::now();
    if (w.body.size() < text.size()) return 1;
    list_us.push_back(bench::micros(t1 - t0));
    enc_us.push_back(bench::micros(t2 - t1));
  }
  auto sl = bench::stats(list_us), se = bench::stats(enc_us);
  std::printf("GET /api/desk: median %.1f us (limit 1000), p99 %.1f us; encoding alone median %.1f us\n", sl.median_us,
              sl.p99_us, se.median_us);
  return 0;
}
