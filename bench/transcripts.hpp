#pragma once
// Generated Claude transcripts for the search benchmarks: a seeded, Zipf-like vocabulary of
// made-up words, one JSON Lines file per thread, and the message texts folded for a plain
// reference.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/search/search.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::bench {

namespace fs = std::filesystem;

inline long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

inline std::vector<std::string> make_vocabulary(std::mt19937& rng, size_t n) {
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

// fold: keep each thread's texts lower-cased for a reference that scans them.
inline Corpus generate(size_t threads, size_t kb, const std::vector<std::string>& vocab, std::mt19937& rng,
                       bool fold = true) {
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
      if (fold) texts.push_back(str::lower(text));
    }
    c.file_bytes += bytes;
    if (fold) c.folded.push_back(std::move(texts));
    char last[32];
    std::snprintf(last, sizeof last, "2026-01-%02zuT23:59:00Z", 1 + t % 28);
    c.list.push_back({id, last});
  }
  return c;
}

// The queries of a run: n of one word of the first 5,000, three common words, and a common word
// with two letters swapped.
struct Queries {
  std::vector<std::vector<std::string>> one, three, typo;
};
inline Queries make_queries(const std::vector<std::string>& vocab, std::mt19937& rng, int n) {
  std::uniform_int_distribution<size_t> common(8, 400), any(8, 5000);
  Queries q;
  for (int i = 0; i < n; ++i) {
    q.one.push_back({vocab[any(rng)]});
    q.three.push_back({vocab[common(rng)], vocab[common(rng)], vocab[common(rng)]});
    std::string w;
    while (w.size() < 6) w = vocab[common(rng)];
    std::swap(w[1], w[2]);
    q.typo.push_back({w});
  }
  return q;
}

}  // namespace tolvo::bench
