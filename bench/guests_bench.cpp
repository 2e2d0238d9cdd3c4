// The guest gate's body check on the largest body it reads: an attach call of 491,520 bytes,
// read from its source and walked, against a full nlohmann parse of the same bytes. The
// "held_per_body" counter is the bytes allocated during one check over the body's size: one
// copy of the body is 1.0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <nlohmann/json.hpp>

#include "internal/httpapi/guests/guests.hpp"

namespace {

using namespace tolvo;

std::atomic<size_t> g_allocated{0};

constexpr size_t kBody = 491520;

// A body as the connection would hand it over: each read appends the next piece.
class Source : public net::BodySource {
 public:
  explicit Source(std::string_view data) : data_(data) {}
  Result<size_t> read(std::string& out, size_t max, size_t) override {
    size_t n = std::min({max, data_.size() - pos_, size_t(64 << 10)});
    out.append(data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

const std::string& attach_body() {
  static const std::string body = [] {
    std::string head = R"({"filename":"screen shot.png","mimeType":"image/png","data":")";
    std::string b = head;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (b.size() < kBody - 2) b += alphabet[b.size() % 64];
    b += "\"}";
    return b;
  }();
  return body;
}

void GateAttach(benchmark::State& state) {
  const auto& rule = httpapi::guest_routes().at("POST /api/sessions/{id}/attach");
  const std::string& body = attach_body();
  size_t held = 0;
  for (auto _ : state) {
    net::Request r;
    r.headers.set("Content-Length", std::to_string(body.size()));
    r.body = net::Body(std::make_shared<Source>(body), net::Body::kDefaultLimit);
    size_t before = g_allocated.load(std::memory_order_relaxed);
    bool ok = httpapi::guest_body(r, rule);
    held = g_allocated.load(std::memory_order_relaxed) - before;
    if (!ok) state.SkipWithError("the body was refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["held_per_body"] = static_cast<double>(held) / static_cast<double>(body.size());
}
BENCHMARK(GateAttach)->Unit(benchmark::kMicrosecond);

// The reference: reading the same body and building a full JSON tree of it.
void NlohmannParse(benchmark::State& state) {
  const std::string& body = attach_body();
  for (auto _ : state) {
    net::Body b(std::make_shared<Source>(body), net::Body::kDefaultLimit);
    auto data = b.read_all();
    auto j = nlohmann::json::parse(*data, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace

// Counts every allocation's size, so the benchmark can tell how much of the body was held.
// The replaced new and delete pair malloc with free, which the compiler cannot see across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
