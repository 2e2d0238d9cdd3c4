// GET /api/sessions/{id}/changes?scope=uncommitted through the route table (the session's record
// from the daemon, a snapshot of the work tree, the list of changed files with their viewed
// marks) against `git status --porcelain` plus `git diff HEAD --numstat` on the same work tree:
// 10,000 tracked files, 20 changed and 5 new, warm. Alternately, 20 runs each; the medians and
// their ratio are printed.
//   build/bench/workspace_bench [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/pair/pair.hpp"
#include "internal/review/testrepo.hpp"
#include "bench/api.hpp"
#include "bench/latency.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/recorder.hpp"

namespace {

using namespace tolvo;
using nlohmann::json;

using bench::median;
double ms(const std::function<void()>& f) { return bench::millis(f); }

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "workspace_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  review::testrepo::Repo r;
  r.bench_tree();

  const auto data = r.base() / "data";
  bench::Api api = bench::make_api(data);
  auto& server = api.server;
  auto& guests = api.guests;
  auto& quiet = api.quiet;
  auto sessions = std::make_shared<httpapi::Sessions>(httpapi::Sessions::Deps{.daemon = std::make_shared<bench::SessionAt>(r.dir.string())});
  server->groups.set(sessions);
  server->groups.set(std::make_shared<httpapi::Workspace>(httpapi::Workspace::Deps{
      .sessions = sessions, .guests = guests, .review = review::Store::open(data), .git = r.review(), .log = quiet}));
  net::Handler h = server->handler();

  auto changes = [&] {
    net::Recorder rec;
    net::Request req = net::make_request("GET", "/api/sessions/sess-bench1/changes?scope=uncommitted");
    req.headers.set("X-Pelk-Mobile", "1");
    req.headers.set("Authorization", "Bearer " + api.key);
    h(rec, req);
    must(rec.status() == 200 && nlohmann::json::parse(rec.body)["files"].size() == 25, "changes");
  };
  auto plain = [&] {
    must(r.try_git({"status", "--porcelain"}).exit.ok(), "git status");
    must(r.try_git({"diff", "HEAD", "--numstat"}).exit.ok(), "git diff");
  };
  changes();
  plain();
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(ms(changes));
    tb.push_back(ms(plain));
  }
  double ma = median(ta), mb = median(tb);
  std::printf("%-44s %8.2f ms   %-48s %8.2f ms   ratio %.2f (goal <= 2.0)\n", "GET .../changes?scope=uncommitted", ma,
              "git status --porcelain; git diff HEAD --numstat", mb, ma / mb);
  return 0;
}
