// What one status pass of the companion's people side costs: 64 phones with guests, 64 live
// invites and 32 joins decoded, guest scopes merged, owner notices looked at, the join queue
// taken and every line worded; against decoding the same bytes alone with nlohmann-json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/status.hpp"
#include "Tolvo_Companion/core/people/words.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"

namespace {

using namespace tolvo::companion;
using json = nlohmann::json;

const Time kNow = std::chrono::system_clock::time_point{std::chrono::seconds{1743854400}};  // 2025-04-05T12:00:00Z

std::string hex16(int i) {
  char b[17];
  std::snprintf(b, sizeof b, "%016x", i);
  return b;
}

json scope(int i) {
  return {{"projects", {"p" + std::to_string(i), "p" + std::to_string(i + 1)}},
          {"sessions", {"s" + std::to_string(i)}},
          {"mode", "watch"},
          {"ends", RFC3339::string(kNow + std::chrono::hours(24 * (i % 9 + 1)))}};
}

struct Bytes {
  std::string status, invites, joins;
};

const Bytes& bytes() {
  static Bytes b = [] {
    json phones = json::array(), invites = json::array(), joins = json::array(), joined = json::array();
    for (int i = 0; i < 64; ++i) {
      json p = {{"id", hex16(i)}, {"name", "Phone " + std::to_string(i)}};
      if (i % 2) {
        p["role"] = "guest";
        p["guest"] = scope(i);
      } else {
        p["role"] = i % 4 == 0 ? "owner" : "member";
        if (i % 4 == 0) p["ownerSince"] = RFC3339::string(kNow - std::chrono::minutes(i));
      }
      phones.push_back(p);
      json inv = {{"id", hex16(1000 + i)}, {"name", "Invite " + std::to_string(i)}, {"kind", i % 2 ? "link" : "qr"},
                  {"role", i % 3 ? "member" : "guest"}, {"created", RFC3339::string(kNow)},
                  {"expires", RFC3339::string(kNow + std::chrono::minutes(10 + i))}};
      if (!(i % 3)) inv["guest"] = scope(i);
      invites.push_back(inv);
    }
    for (int i = 0; i < 32; ++i) {
      json j = {{"id", hex16(2000 + i)}, {"name", "Joiner " + std::to_string(i)}, {"platform", i % 2 ? "ios" : "web"},
                {"role", i % 2 ? "guest" : "member"}, {"code", std::to_string(1000 + i)},
                {"fp", hex16(3000 + i)}, {"created", "2025-04-05T11:59:00.123456Z"}};
      if (i % 2) j["guest"] = scope(i);
      joins.push_back(j);
      joined.push_back({{"name", "Done " + std::to_string(i)}, {"platform", "ios"}, {"role", "member"},
                        {"at", RFC3339::string(kNow - std::chrono::hours(1))}});
    }
    json status = {{"name", "Desk"}, {"on", true}, {"phones", phones}, {"screen", {{"available", false}, {"on", false}}}};
    return Bytes{status.dump(), json{{"invites", invites}}.dump(), json{{"joins", joins}, {"joined", joined}}.dump()};
  }();
  return b;
}

void BM_DecodeOnly(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::parse(b.status));
    benchmark::DoNotOptimize(json::parse(b.invites));
    benchmark::DoNotOptimize(json::parse(b.joins));
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond);

void BM_StatusPass(benchmark::State& state) {
  const auto& b = bytes();
  const Calendar cal{"UTC"};
  OwnerNotices store{OwnerNotices::seconds(kNow - std::chrono::hours(2)), {}};
  for (auto _ : state) {
    auto status = CompanionStatus::parse(b.status);
    auto phones = status->phones.value_or(std::vector<CompanionPhone>{});
    if (PhoneWords::needs_devices(phones)) phones = PhoneWords::merge(phones, {});
    auto look = store.look(phones, kNow);
    auto live = LiveInvite::list(b.invites);
    auto answer = json::parse(b.joins, nullptr, false);
    auto joins = JoinRequest::list_of(answer);
    auto joined = JoinedNotice::list_of(answer);
    JoinQueue queue;
    benchmark::DoNotOptimize(queue.take(*joins));
    size_t n = 0;
    for (const auto& p : phones) n += PhoneWords::role(p, kNow).size() + PhoneWords::shown(p).size();
    for (const auto& o : look.notices) n += o.line(kNow, cal, "en_US").size();
    for (const auto& i : *live) n += InviteWords::live(i, kNow, cal, "en_US").size();
    for (const auto& r : *joins) {
      n += JoinWords::title(r, "Desk").size();
      for (const auto& l : JoinWords::sees(r, {}, kNow, cal, "en_US")) n += l.size();
    }
    for (const auto& j : joined) n += j.line(kNow, cal, "en_US").size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StatusPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
