// GET /api/search through the route table over 1,000 desktop-app sessions whose Claude
// transcripts (about 100 MB of generated JSON Lines, seeded) lie where the transcript reader
// looks, index warm, against `rg -F -i -c` over the same files in the same run (the page cache
// warm). Prints p50 and p95 of both for one-word, three-word and misspelt queries, and the
// first warm-up's MB/s and peak memory.
//   build/bench/search_http_bench [sessions] [kb_per_session] [rounds]
// bench/search_http.sh installs ripgrep and runs it; without rg, `grep -rFic` is the reference.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/api.hpp"
#include "bench/latency.hpp"
#include "bench/transcripts.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/recorder.hpp"
#include "lib/proc/proc.hpp"

namespace {

using namespace tolvo;
using namespace tolvo::bench;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The daemon's side of a search: the session list and no projects.
class Listing : public daemon::Caller {
 public:
  explicit Listing(Json sessions) : sessions_(std::move(sessions)) {}
  Result<Json> call(const Context&, const Json& req, const daemon::Opt&) override {
    std::string type = req.value("type", "");
    if (type == "sessions:list") return Json{{"type", type}, {"sessions", sessions_}};
    if (type == "projects:list") return Json{{"type", type}, {"projects", Json::array()}};
    return fail("bench: no answer for " + type);
  }
  daemon::Snapshot snapshot() override { return {}; }

 private:
  Json sessions_;
};

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "search_http_bench: %s failed\n", what);
    std::exit(1);
  }
}

double at(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  size_t kb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  std::mt19937 rng(20261218);
  auto vocab = make_vocabulary(rng, 20000);
  Corpus c = generate(threads, kb, vocab, rng, false);
  std::printf("corpus: %zu sessions, %.1f MB of JSON Lines, %.1f MB of message text\n", threads, c.file_bytes / 1e6,
              c.text_bytes / 1e6);

  // Each session's manifest names its transcript, as the desktop app writes them.
  fs::path moxel_dir = c.dir / "moxel";
  fs::create_directories(moxel_dir / "sessions");
  Json sessions = Json::array();
  for (const auto& m : c.list) {
    std::ofstream(moxel_dir / "sessions" / (m.id + ".json"))
        << Json{{"currentPath", (c.dir / (m.id + ".jsonl")).string()}, {"currentAgent", "claude"}}.dump();
    sessions.push_back({{"id", m.id}, {"name", "Session " + m.id}, {"updatedAt", m.last_activity}});
  }

  Api api = make_api(c.dir / "data");
  auto& server = api.server;
  auto ss = std::make_shared<httpapi::Sessions>(httpapi::Sessions::Deps{.daemon = std::make_shared<Listing>(sessions)});
  server->groups.set(ss);
  httpapi::Workspace::Deps d{.sessions = ss, .guests = api.guests, .log = api.quiet};
  d.moxel.moxel_dir = moxel_dir.string();
  auto ws = std::make_shared<httpapi::Workspace>(std::move(d));
  server->groups.set(ws);
  net::Handler h = server->handler();

  auto search = [&](const std::string& q) {
    net::Recorder rec;
    net::Request req = net::make_request("GET", "/api/search?q=" + net::escape_query(q));
    req.headers.set("X-Pelk-Mobile", "1");
    req.headers.set("Authorization", "Bearer " + api.key);
    h(rec, req);
    must(rec.status() == 200, "search");
    return Json::parse(rec.body)["messages"].size();
  };

  long before = peak_kib();
  auto start = Clock::now();
  search("warm");
  ws->search_index()->wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long after = peak_kib();
  std::printf("first warm-up: %.2f s, %.0f MB/s of JSON Lines; peak memory %.0f MiB (+%.0f MiB; goal under 2x the text"
              " + 64 MiB = %.0f MiB)\n",
              secs, c.file_bytes / 1e6 / secs, after / 1024.0, (after - before) / 1024.0,
              2 * c.text_bytes / 1048576.0 + 64);

  bool have_rg = proc::look_path("rg").has_value();
  auto reference = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = have_rg ? std::vector<std::string>{"rg", "-F", "-i", "-c", "--no-messages"}
                                            : std::vector<std::string>{"grep", "-rFic"};
    for (const auto& w : words) {
      argv.push_back("-e");
      argv.push_back(w);
    }
    argv.push_back(c.dir.string());
    auto out = proc::run(Context::background(), proc::Spec{.argv = argv});
    must(out.has_value(), "reference");
  };

  Queries qs = make_queries(vocab, rng, 20);
  struct Kind {
    const char* name;
    std::vector<std::vector<std::string>>* queries;
  };
  for (Kind k : {Kind{"one word", &qs.one}, Kind{"three words", &qs.three}, Kind{"misspelt", &qs.typo}}) {
    std::vector<double> ours, ref;
    size_t found = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const auto& q : *k.queries) {
        std::string text;
        for (const auto& w : q) text += (text.empty() ? "" : " ") + w;
        ours.push_back(bench::millis([&] { found += search(text); }));
        ref.push_back(bench::millis([&] { reference(q); }));
      }
    }
    std::printf("%-12s GET /api/search p50 %7.1f ms p95 %7.1f ms | %s p50 %7.1f ms p95 %7.1f ms | p95 ratio %.2f"
                " (goal p95 < 200 ms, ratio <= 3; sessions with hits %zu)\n",
                k.name, at(ours, 0.5), at(ours, 0.95), have_rg ? "rg -F -i -c" : "grep -rFic", at(ref, 0.5),
                at(ref, 0.95), at(ours, 0.95) / at(ref, 0.95), found);
  }
  ws.reset();
  server.reset();
  std::error_code ec;
  fs::remove_all(c.dir, ec);
  return 0;
}
