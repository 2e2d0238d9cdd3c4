// What wording the accounts card costs: titles, readings, meter lines and time texts of 200
// rows, against as many ICU date formats on cached formatters (the floor of its time texts).
// The first pass after start, which makes the formatters, is timed once and printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "Tolvo_Companion/core/accounts/account_words.hpp"
#include "Tolvo_Companion/core/accounts/rows.hpp"
#include "Tolvo_Companion/core/accounts/usage_words.hpp"

namespace {

using namespace tolvo::companion;
using Clock = std::chrono::system_clock;

const Calendar kZone{"America/New_York"};
const Time kNow = tolvo::timefmt::parse_rfc3339("2026-12-14T20:00:00Z").value();
constexpr int kRows = 200;

struct Card {
  std::vector<CompanionAccount> accounts;
  UsageList usage;
};

Card card() {
  Card c;
  for (int i = 0; i < kRows; ++i) {
    std::string id = "a" + std::to_string(i);
    Time until = kNow + std::chrono::hours(2 + i % 100);
    c.accounts.push_back({.id = id, .provider = i % 2 ? "claude" : "codex", .label = "Account " + std::to_string(i),
                          .kind = "login", .status = "limited", .until = tolvo::timefmt::rfc3339(until)});
    LoginUsage u{.id = id};
    u.meters = {{"5-hour", double(i % 100), tolvo::timefmt::rfc3339(kNow + std::chrono::hours(3 + i % 150))},
                {"7-day", double(i % 60), std::nullopt}};
    u.checked = tolvo::timefmt::rfc3339(kNow - std::chrono::seconds(30 + i * 5));
    u.week = {.turns = i, .tokens = i * 1234, .cost_usd = i * 0.37};
    c.usage.accounts.push_back(std::move(u));
  }
  return c;
}

// The rows are joined once per change of the model; every draw words them again.
size_t word(const std::vector<AccountRowModel>& rows) {
  size_t bytes = 0;
  for (const auto& row : rows) {
    auto reading = AccountsListing::reading(row, kNow, kZone, "en_US");
    bytes += row.title().size() + reading.line.value_or("").size();
    for (const auto& m : row.usage->meters) bytes += UsageWords::meter_line(m, kNow, kZone, "en_US").size();
    bytes += AccountWords::status(row.account->status, row.account->until, row.kind, kNow, kZone, "en_US").size();
    bytes += UsageWords::week(AccountsListing::week(row)).value_or("").size();
  }
  return bytes;
}

void BM_CardWords(benchmark::State& state) {
  Card c = card();
  auto rows = AccountsListing::rows(c.accounts, &c.usage);
  for (auto _ : state) benchmark::DoNotOptimize(word(rows));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CardWords)->Unit(benchmark::kMicrosecond);

// The reference: the format calls the card's time texts make (the same times with the same
// skeletons, chosen before the clock starts), each on a formatter made once.
void BM_CachedFormats(benchmark::State& state) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc("en_US");
  std::unique_ptr<icu::DateTimePatternGenerator> gen(icu::DateTimePatternGenerator::createInstance(loc, st));
  std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
  for (const char* skeleton : {"jmm", "EEEjmm", "MMMdjmm", "MMMd"}) {
    auto f = std::make_unique<icu::SimpleDateFormat>(gen->getBestPattern(skeleton, st), loc, st);
    f->adoptTimeZone(icu::TimeZone::createTimeZone("America/New_York"));
    formats[skeleton] = std::move(f);
  }
  std::vector<std::pair<icu::SimpleDateFormat*, UDate>> calls;
  auto ahead = [](Time t) { return std::chrono::duration<double>(t - kNow).count(); };
  for (const auto& a : card().accounts) {
    Time until = *AccountWords::date(a.until);
    Time reset = *AccountWords::date(*card().usage.usage(a.id)->meters[0].resets_at);
    const char* s1 = kZone.same_day(until, kNow) ? "jmm" : ahead(until) < 518'400 ? "EEEjmm" : "MMMdjmm";
    const char* s2 = kZone.same_day(reset, kNow) ? "jmm" : ahead(reset) < 561'600 ? "EEEjmm" : "MMMd";
    calls.emplace_back(formats[s1].get(), UDate(tolvo::timefmt::unix_millis(until)));
    calls.emplace_back(formats[s2].get(), UDate(tolvo::timefmt::unix_millis(reset)));
  }
  for (auto _ : state) {
    for (auto [f, at] : calls) {
      icu::UnicodeString out;
      f->format(at, out);
      std::string s;
      out.toUTF8String(s);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CachedFormats)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Card c = card();
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(word(AccountsListing::rows(c.accounts, &c.usage)));
  auto first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("first pass after start: %.1f ms for %d rows (bound 50 ms)\n", first, kRows);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
