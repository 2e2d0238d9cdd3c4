// The transcript search over 1,000 threads of generated Claude transcripts (about 100 MB of
// JSON Lines, seeded, a Zipf-like vocabulary of made-up words), index warm. Each query runs
// through the index and through a plain reference, alternately: a linear std::string::find of
// every word over the same texts folded in advance. Prints p50 and p95 of both for one-word,
// three-word and misspelt queries, and the first warm-up's MB/s and peak memory.
//   build/bench/search_bench [threads] [kb_per_thread]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/latency.hpp"
#include "bench/transcripts.hpp"
#include "internal/search/search.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace {

using namespace tolvo;
using namespace tolvo::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Messages holding every word, as the index counts them.
size_t reference(const Corpus& c, const std::vector<std::string>& words) {
  size_t hits = 0;
  for (const auto& texts : c.folded) {
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      bool all = true;
      for (const auto& w : words) all = all && it->find(w) != std::string::npos;
      hits += all;
    }
  }
  return hits;
}

}  // namespace

int main(int argc, char** argv) {
  size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  size_t kb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  std::mt19937 rng(20261218);
  auto vocab = make_vocabulary(rng, 20000);
  Corpus c = generate(threads, kb, vocab, rng);
  std::printf("corpus: %zu threads, %.1f MB of JSON Lines, %.1f MB of message text\n", threads, c.file_bytes / 1e6,
              c.text_bytes / 1e6);
  // The reference's folded texts are the bench's own; the peak the index adds is what counts.
  long before = peak_kib();

  search::Readers readers{
      .file = [&](const std::string& id) -> Result<moxel::TranscriptFile> {
        std::string p = (c.dir / (id + ".jsonl")).string();
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return fail_wrap("bench", files::ErrNotExist);
        return moxel::TranscriptFile{.path = p,
                                     .size = st.st_size,
                                     .mtime = std::chrono::system_clock::time_point(
                                         std::chrono::seconds(st.st_mtim.tv_sec)),
                                     .agent = "claude"};
      },
      .read_claude = [](const Context& ctx, const std::string& p) { return moxel::read_claude_jsonl(ctx, p); },
      .read_other = {},
  };
  search::Index ix(readers);
  auto start = Clock::now();
  if (!ix.warm(Context::background(), c.list, std::chrono::seconds(-1))) return 1;
  ix.wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long after = peak_kib();
  std::printf("first warm-up: %.2f s, %.0f MB/s of JSON Lines; peak memory %.0f MiB (before %.0f MiB, +%.0f MiB;"
              " goal under 2x the text + 64 MiB = %.0f MiB)\n",
              secs, c.file_bytes / 1e6 / secs, after / 1024.0, before / 1024.0, (after - before) / 1024.0,
              2 * c.text_bytes / 1048576.0 + 64);

  Queries qs = make_queries(vocab, rng, 30);
  struct Kind {
    const char* name;
    std::vector<std::vector<std::string>>* queries;
  };
  for (Kind k : {Kind{"one word", &qs.one}, Kind{"three words", &qs.three}, Kind{"misspelt", &qs.typo}}) {
    std::vector<double> ours, ref;
    size_t found = 0, counted = 0, ref_found = 0;
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : *k.queries) {
        auto t0 = Clock::now();
        auto r = ix.search(q, {.limit = 20, .per_session = 3});
        auto t1 = Clock::now();
        size_t n = reference(c, q);
        auto t2 = Clock::now();
        ours.push_back(bench::micros(t1 - t0) / 1000);
        ref.push_back(bench::micros(t2 - t1) / 1000);
        found += r.sessions.size();
        for (const auto& t : r.sessions) counted += static_cast<size_t>(t.count);
        ref_found += n;
      }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(ref.begin(), ref.end());
    auto at = [](const std::vector<double>& v, double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; };
    std::printf("%-12s index p50 %7.1f ms p95 %7.1f ms | reference p50 %7.1f ms p95 %7.1f ms | p95 ratio %.2f"
                " (threads listed %zu; messages: listed threads' %zu, reference %zu)\n",
                k.name, at(ours, 0.5), at(ours, 0.95), at(ref, 0.5), at(ref, 0.95), at(ours, 0.95) / at(ref, 0.95),
                found, counted, ref_found);
  }
  std::error_code ec;
  fs::remove_all(c.dir, ec);
  return 0;
}
