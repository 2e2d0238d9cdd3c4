// The hardened git queries against plain git on one work tree: 10,000 tracked files, 20 of them
// changed and 5 new, warm. Each pair runs alternately, 20 times; the medians and their ratio
// are printed. Also the file list (which has no goal of its own), and the snapshot seeded from
// the repository's index against one built afresh.
//   build/bench/review_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/latency.hpp"
#include "internal/review/review.hpp"
#include "internal/review/testrepo.hpp"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;

using bench::median;
double ms(const std::function<void()>& f) { return bench::millis(f); }

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "review_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Runs a and b alternately, runs times each, after one warming run of both.
void pair(const char* name, const char* ref, int runs, const std::function<void()>& a, const std::function<void()>& b,
          double goal) {
  a();
  b();
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(ms(a));
    tb.push_back(ms(b));
  }
  double ma = median(ta), mb = median(tb);
  std::printf("%-34s %8.2f ms   %-52s %8.2f ms   ratio %.2f", name, ma, ref, mb, ma / mb);
  if (goal > 0) std::printf(" (goal <= %.1f)", goal);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  review::testrepo::Repo r;
  r.bench_tree();

  review::Git g = r.review();
  Context ctx = Context::background();
  const std::string dir = r.dir.string();
  const std::string path = "src/d10/f7.txt";
  auto plain = [&](std::vector<std::string> args) {
    auto out = r.try_git(std::move(args));
    must(out.exit.ok(), "plain git");
  };

  // What one more git process costs in this run: the price of the filter query.
  pair("git config -z --get-regexp ^filter\\.", "git rev-parse --show-prefix", runs,
       [&] { std::ignore = r.try_git({"config", "-z", "--get-regexp", "^filter\\."}); },
       [&] { plain({"rev-parse", "--show-prefix"}); }, 1.0);

  pair("review::status_in", "git status --porcelain=v1 -z --untracked-files=all", runs,
       [&] {
         auto s = g.status_in(ctx, dir, "", 8 << 20);
         must(s && s->items.size() == 25, "status_in");
       },
       [&] { plain({"status", "--porcelain=v1", "-z", "--untracked-files=all"}); }, 1.3);

  pair("review::list_files", "git ls-files -z -co --exclude-standard", runs,
       [&] {
         auto l = g.list_files(ctx, dir, 8 << 20);
         must(l && l->items.size() == 10005, "list_files");
       },
       [&] { plain({"ls-files", "-z", "-co", "--exclude-standard"}); }, 0);

  std::string head = g.head_tree(ctx, dir);
  auto snap = g.snapshot(ctx, dir);
  must(snap.has_value(), "snapshot");
  pair("review::diff (one file)", "git diff HEAD -- <path>", runs,
       [&] {
         auto d = g.diff(ctx, dir, head, *snap, path);
         must(d && d->find("+changed") != std::string::npos, "diff");
       },
       [&] { plain({"diff", "HEAD", "--", path}); }, 1.3);

  pair("review::Git::snapshot (seeded)", "the same, index built afresh", runs,
       [&] { must(g.snapshot(ctx, dir).value_or("") == *snap, "seeded snapshot"); },
       [&] { must(g.snapshot_unseeded(ctx, dir).value_or("") == *snap, "unseeded snapshot"); }, 1.0);

  pair("snapshot + review::Git::files", "git status --porcelain; git diff HEAD --numstat", runs,
       [&] {
         auto b = g.snapshot(ctx, dir);
         must(b && g.files(ctx, dir, head, *b)->size() == 25, "files");
       },
       [&] {
         plain({"status", "--porcelain"});
         plain({"diff", "HEAD", "--numstat"});
       },
       2.0);
  return 0;
}
