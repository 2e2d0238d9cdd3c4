// The desktop-app session lists: a cold cache under 100 concurrent recent lists, and one
// recent list cut from 5,000 cached sessions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/httpapi/sessions/sessions.hpp"

using namespace tolvo;
using nlohmann::json;

namespace {

json sessions_reply(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2026-01-%02dT%02d:%02d:%02dZ", 1 + i % 28, i % 24, i % 60, (i / 60) % 60);
    list.push_back({{"id", "session-" + std::to_string(100000 + i)},
                    {"projectId", "proj-" + std::to_string(1000 + i % 40)},
                    {"name", "Session " + std::to_string(i)},
                    {"goal", std::string(600, 'g')},
                    {"lastUserMessage", std::string(300, 'm')},
                    {"status", i % 7 == 0 ? "running" : "completed"},
                    {"updatedAt", stamp},
                    {"tmuxSession", "pelk-" + std::to_string(i)}});
  }
  return {{"type", "sessions:list"}, {"sessions", list}};
}

// A daemon that answers after a fixed delay and counts the lists it was asked for.
class SlowDaemon : public daemon::Caller {
 public:
  explicit SlowDaemon(json reply) : reply_(std::move(reply)) {}
  Result<json> call(const Context&, const json& req, const daemon::Opt&) override {
    if (req.value("type", "") == "sessions:list") {
      ++lists;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return reply_;
    }
    return json{{"type", req.value("type", "")}, {"projects", json::array()}};
  }
  daemon::Snapshot snapshot() override { return {}; }
  std::atomic<int> lists{0};

 private:
  json reply_;
};

void ColdRecent100(benchmark::State& state) {
  json reply = sessions_reply(500);
  int lists = 0;
  for (auto _ : state) {
    auto d = std::make_shared<SlowDaemon>(reply);
    httpapi::Sessions s(httpapi::Sessions::Deps{.daemon = d});
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 100; ++i) {
      callers.emplace_back([&] {
        if (s.recent_for(Context::background(), "", false, nullptr)) ++ok;
      });
    }
    for (auto& t : callers) t.join();
    lists = d->lists.load();
    if (ok != 100) state.SkipWithError("a caller failed");
  }
  state.counters["sessions_lists"] = lists;
}
BENCHMARK(ColdRecent100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: one caller alone on a cold cache (one list, one daemon wait).
void ColdRecentAlone(benchmark::State& state) {
  json reply = sessions_reply(500);
  for (auto _ : state) {
    auto d = std::make_shared<SlowDaemon>(reply);
    httpapi::Sessions s(httpapi::Sessions::Deps{.daemon = d});
    benchmark::DoNotOptimize(s.recent_for(Context::background(), "", false, nullptr));
  }
}
BENCHMARK(ColdRecentAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void RecentCached5000(benchmark::State& state) {
  auto d = std::make_shared<SlowDaemon>(sessions_reply(5000));
  httpapi::Sessions s(httpapi::Sessions::Deps{.daemon = d});
  if (!s.recent_for(Context::background(), "", false, nullptr)) state.SkipWithError("no list");
  for (auto _ : state) {
    auto rows = s.recent_for(Context::background(), state.range(0) ? "proj-1007" : "", false, nullptr);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["sessions_lists"] = d->lists.load();
}
BENCHMARK(RecentCached5000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reference: sorting the 5,000 sort keys and copying 50 rows, the least any recent list does.
void SortKeys5000(benchmark::State& state) {
  const json reply = sessions_reply(5000);
  std::vector<httpapi::Listed> all;
  for (const auto& m : reply["sessions"]) all.push_back({m, "", "", m["updatedAt"].get<std::string>()});
  for (auto _ : state) {
    std::vector<const httpapi::Listed*> p;
    for (const auto& l : all) p.push_back(&l);
    std::partial_sort(p.begin(), p.begin() + 50, p.end(), [](auto a, auto b) { return a->key > b->key; });
    std::vector<json> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(p[i]->row);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(SortKeys5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
