// GET /api/sessions/acp-… of a 20,000-entry direct thread, window 60, through the route table,
// against encoding those 60 messages alone in the same run; and the p99 of an answer to a
// phone that holds the current generation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/runtime.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/recorder.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntries = 20000;
const std::string kId = "0123456789abcdef0123456789abcdef";

void write_log(const fs::path& dir) {
  fs::create_directories(dir / "acp");
  auto p = dir / "acp" / (kId + ".jsonl");
  std::ofstream f(p, std::ios::binary);
  f << nlohmann::json{{"op", "meta"}, {"meta", {{"agent", "gemini"}, {"cwd", "/tmp"}, {"started", "2026-01-01T00:00:00Z"}}}}
           .dump()
    << "\n";
  for (int i = 1; i <= kEntries; ++i) {
    std::string text = (i % 2 ? "Please look at the parser and tell me why line " : "The parser drops the last token when ") +
                       std::to_string(i) + std::string(160, 'x');
    f << nlohmann::json{{"op", "add"},
                        {"seq", i},
                        {"entry", {{"seq", i}, {"role", i % 2 ? "user" : "assistant"}, {"text", text},
                                   {"at", "2026-01-01T00:00:01.5Z"}}}}
             .dump()
      << "\n";
  }
  f.close();
  ::chmod(p.c_str(), 0600);
}

template <class F>
std::vector<double> times(int n, F&& f) {
  std::vector<double> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double median(const std::vector<double>& v) { return v[v.size() / 2]; }
double p99(const std::vector<double>& v) { return v[v.size() * 99 / 100]; }

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("threads-http-bench-" + std::to_string(::getpid()));
  write_log(dir);
  auto keeper = pair::Keeper::load(dir, "");
  if (!keeper) return 1;
  std::ifstream kf(dir / "key");
  std::string key((std::istreambuf_iterator<char>(kf)), {});
  key = std::string(str::trim(key));

  auto rt = acp::Runtime::open(dir.string());
  auto server = std::make_shared<httpapi::Server>();
  server->keeper = *keeper;
  int null_fd = ::open("/dev/null", O_WRONLY);
  server->process_log = std::make_shared<log::Logger>(null_fd, log::Level::Info);
  server->acp_lookup = [rt](const std::string& id) { return rt->session(id); };
  auto rows = std::make_shared<httpapi::Rows>(httpapi::Rows::Deps{.acp = rt});
  auto threads = std::make_shared<httpapi::Threads>(httpapi::Threads::Deps{.rows = rows, .acp = rt});
  server->groups.set(threads);
  net::Handler h = server->handler();

  auto get = [&](const std::string& target) {
    net::Recorder rec;
    net::Request r = net::make_request("GET", target);
    r.headers.set("X-Pelk-Mobile", "1");
    r.headers.set("Authorization", "Bearer " + key);
    h(rec, r);
    return rec.body;
  };
  const std::string path = "/api/sessions/acp-" + kId;
  auto first = nlohmann::json::parse(get(path));
  const std::string gen = first["transcript"]["generation"];
  const size_t shown = first["transcript"]["messages"].size();

  // The reference: the window's 60 messages alone, converted and encoded.
  auto s = rt->session(kId);
  auto tail = s->range(kEntries - static_cast<int64_t>(shown), kEntries);
  auto encode = [&] {
    auto msgs = httpapi::acp_messages(tail);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : msgs) list.push_back(httpapi::to_json(m));
    volatile size_t n = httpapi::json_text(list).size();
    (void)n;
  };
  for (int i = 0; i < 50; ++i) {
    get(path);
    encode();
  }
  auto full = times(500, [&] { get(path); });
  auto alone = times(500, encode);
  auto same = times(5000, [&] { get(path + "?generation=" + gen); });

  std::printf("thread of %d entries, window of %zu messages\n", kEntries, shown);
  std::printf("GET window 60:        median %8.1f us  p99 %8.1f us\n", median(full), p99(full));
  std::printf("encode 60 alone:      median %8.1f us  p99 %8.1f us\n", median(alone), p99(alone));
  std::printf("ratio (medians):      %.2fx (limit 3x)\n", median(full) / median(alone));
  std::printf("GET unchanged:        median %8.1f us  p99 %8.1f us (limit 1000 us)\n", median(same), p99(same));
  rt->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
