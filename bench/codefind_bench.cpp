// Finding a file by a few letters in a 20,000-file git repository, warm: the whole find (git's
// list through the hardened runner, scoring every path, checking the 50 best on disk) against
// plain `git ls-files -co --exclude-standard`, the list alone, alternately, each 20 times.
// Then the same queries through GET /api/sessions/{id}/code/find on the route table. Goal:
// median under 150 ms.
//   build/bench/codefind_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/api.hpp"
#include "bench/latency.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/net/recorder.hpp"
#include "internal/codefolder/codefolder.hpp"
#include "internal/review/testrepo.hpp"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;

using bench::median;
double ms(const std::function<void()>& f) { return bench::millis(f); }

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  review::testrepo::Repo r;
  static const char* words[] = {"login", "server", "index", "render", "model", "view", "util", "cache"};
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 200; ++f) {
      r.write("src/" + std::string(words[d % 8]) + std::to_string(d) + "/" + words[f % 8] + "_" + std::to_string(f) + ".ts",
              "x\n");
    }
  }
  r.commit("base");
  auto folder = codefolder::Folder::open({}, r.dir.string());
  if (!folder) {
    std::fprintf(stderr, "codefind_bench: %s\n", folder.error().message().c_str());
    return 1;
  }
  review::Git git = r.review();
  size_t hits = 0, listed = 0;
  for (const char* q : {"login", "rndr", "srvix", "cache_199"}) {
    std::string needle = codefolder::find_needle(q);
    double list_ms = 0, score_ms = 0;
    auto ours = [&] {
      codefolder::Candidates c;
      list_ms += ms([&] { c = folder->find_files(Context::background().with_timeout(codefolder::kFindTimeout), git); });
      listed = c.paths.size();
      score_ms += ms([&] { hits = folder->best_matches(c.paths, needle).size(); });
    };
    auto plain = [&] { std::ignore = r.git({"ls-files", "-z", "-co", "--exclude-standard"}); };
    ours();
    plain();
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
      a.push_back(ms(ours));
      b.push_back(ms(plain));
    }
    std::printf("q=%-10s find %7.1f ms (list %.1f + score %.1f on average; %zu paths, %zu hits)   git ls-files %7.1f ms"
                "   ratio %.2f (goal: find under 150 ms)\n",
                q, median(a), list_ms / (runs + 1), score_ms / (runs + 1), listed, hits, median(b), median(a) / median(b));
  }
  // The route: the owner's call, the session's record, the folder opened and the find.
  bench::Api api = bench::make_api(r.base() / "data");
  auto sessions = std::make_shared<httpapi::Sessions>(
      httpapi::Sessions::Deps{.daemon = std::make_shared<bench::SessionAt>(r.dir.string())});
  api.server->groups.set(sessions);
  api.server->groups.set(std::make_shared<httpapi::Workspace>(
      httpapi::Workspace::Deps{.sessions = sessions, .guests = api.guests, .git = git, .log = api.quiet}));
  net::Handler h = api.server->handler();
  for (const char* q : {"login", "rndr", "srvix", "cache_199"}) {
    auto find = [&] {
      net::Recorder rec;
      net::Request req = net::make_request("GET", std::string("/api/sessions/sess-bench1/code/find?q=") + q);
      req.headers.set("X-Pelk-Mobile", "1");
      req.headers.set("Authorization", "Bearer " + api.key);
      h(rec, req);
      if (rec.status() != 200) {
        std::fprintf(stderr, "codefind_bench: code/find answered %d %s\n", rec.status(), rec.body.c_str());
        std::exit(1);
      }
    };
    find();
    std::vector<double> a;
    for (int i = 0; i < runs; ++i) a.push_back(ms(find));
    std::printf("q=%-10s GET .../code/find %7.1f ms median (goal under 150 ms)\n", q, median(a));
  }
  return 0;
}
