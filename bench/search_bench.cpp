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
#include "internal/search/search.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::vector<std::string> make_vocabulary(std::mt19937& rng, size_t n) {
  static const char* syl[] = {"ka", "lo", "re", "mi", "tan", "sel", "por", "ve", "dri", "con", "fig", "ul",
                              "ser", "ch", "in", "dex", "log", "ra", "ne", "to", "bi", "qu", "est", "al"};
  std::uniform_int_distribution<int> parts(1, 4), pick(0, std::size(syl) - 1);
  std::vector<std::string> words = {"the", "a", "to", "and", "of", "in", "is", "it", "fix", "test", "build",
                                    "error", "file", "function", "search", "index", "login", "server", "deploy"};
  while (words.size() < n) {
    std::string w;
    for (int p = parts(rng); p > 0; --p) w += syl[pick(rng)];
    words.push_back(w);
  }
  return words;
}

struct Corpus {
  fs::path dir;
  std::vector<search::Meta> list;
  std::vector<std::vector<std::string>> folded;  // per thread, its message texts lower-cased
  size_t file_bytes = 0, text_bytes = 0;
};

Corpus generate(size_t threads, size_t kb, const std::vector<std::string>& vocab, std::mt19937& rng) {
  Corpus c;
  char tmpl[] = "/tmp/search_bench.XXXXXX";
  c.dir = mkdtemp(tmpl);
  // Zipf-like: rank r is chosen with weight 1/(r+1).
  std::vector<double> w(vocab.size());
  for (size_t r = 0; r < w.size(); ++r) w[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<size_t> word(w.begin(), w.end());
  std::uniform_int_distribution<int> len(8, 120);
  for (size_t t = 0; t < threads; ++t) {
    std::string id = "s" + std::to_string(t);
    fs::path p = c.dir / (id + ".jsonl");
    std::ofstream out(p);
    size_t bytes = 0;
    std::vector<std::string> texts;
    for (int m = 0; bytes < kb * 1024; ++m) {
      std::string text;
      for (int k = len(rng); k > 0; --k) {
        std::string v = vocab[word(rng)];
        if (k % 17 == 0) v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
        text += (text.empty() ? "" : " ") + v;
      }
      bool user = m % 2 == 0;
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-%02zuT%02d:%02d:00Z", 1 + t % 28, (m / 60) % 24, m % 60);
      nlohmann::json line = {{"type", user ? "user" : "assistant"},
                             {"uuid", id + "-" + std::to_string(m)},
                             {"timestamp", ts}};
      if (user) {
        line["message"] = {{"role", "user"}, {"content", text}};
      } else {
        line["message"] = {{"model", "claude-opus-4"}, {"content", {{{"type", "text"}, {"text", text}}}}};
      }
      std::string s = line.dump() + "\n";
      out << s;
      bytes += s.size();
      c.text_bytes += text.size();
      texts.push_back(str::lower(text));
    }
    c.file_bytes += bytes;
    c.folded.push_back(std::move(texts));
    char last[32];
    std::snprintf(last, sizeof last, "2026-01-%02zuT23:59:00Z", 1 + t % 28);
    c.list.push_back({id, last});
  }
  return c;
}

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

  std::uniform_int_distribution<size_t> common(8, 400), any(8, 5000);
  std::vector<std::vector<std::string>> one, three, typo;
  for (int q = 0; q < 30; ++q) {
    one.push_back({vocab[any(rng)]});
    three.push_back({vocab[common(rng)], vocab[common(rng)], vocab[common(rng)]});
    std::string w;
    while (w.size() < 6) w = vocab[common(rng)];
    std::swap(w[1], w[2]);
    typo.push_back({w});
  }
  struct Kind {
    const char* name;
    std::vector<std::vector<std::string>>* queries;
  };
  for (Kind k : {Kind{"one word", &one}, Kind{"three words", &three}, Kind{"misspelt", &typo}}) {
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
