// Read-only queries: the repository's root and prefix, trees of review ranges, the files two
// trees differ in, one file's diff, a folder's status and its files.
#include <algorithm>
#include <charconv>
#include <future>
#include <unordered_set>

#include "internal/review/review.hpp"
#include "internal/review/side.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::review {

namespace {

std::string trimmed(const std::string& s) { return std::string(str::trim(s)); }

int number(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

// The pieces of -z output; the last one (the rest after the final NUL, or an entry the cap cut
// short) dropped when asked.
std::vector<std::string_view> pieces(std::string_view raw, bool drop_last) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string_view::npos) {
      if (!drop_last) out.push_back(raw.substr(start));
      break;
    }
    out.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// A path given to diff: relative, inside, and never read as an option.
bool diffable(std::string_view p) {
  return !p.empty() && p[0] != '-' && p[0] != '/' && p.find("..") == std::string_view::npos;
}

}  // namespace

std::vector<File> parse_raw(std::string_view raw) {
  std::vector<File> files;
  auto ps = pieces(raw, false);
  for (size_t i = 0; i < ps.size();) {
    std::string_view head = ps[i];
    if (head.empty() || head[0] != ':') {
      ++i;
      continue;
    }
    std::vector<std::string_view> fields;
    size_t k = 1;
    while (k < head.size()) {
      size_t sp = head.find_first_of(" \t", k);
      if (sp == std::string_view::npos) sp = head.size();
      if (sp > k) fields.push_back(head.substr(k, sp - k));
      k = sp + 1;
    }
    if (fields.size() < 5 || i + 1 >= ps.size()) {
      ++i;
      continue;
    }
    File f;
    f.status = std::string(fields[4].substr(0, 1));
    f.blob = std::string(fields[3]);
    if (std::all_of(f.blob.begin(), f.blob.end(), [](char c) { return c == '0'; })) f.blob.clear();
    if (f.status == "R" || f.status == "C") {
      if (i + 2 >= ps.size()) break;
      f.from = std::string(ps[i + 1]);
      f.path = std::string(ps[i + 2]);
      i += 3;
    } else {
      f.path = std::string(ps[i + 1]);
      i += 2;
    }
    files.push_back(std::move(f));
  }
  return files;
}

std::map<std::string, Count> parse_numstat(std::string_view raw) {
  std::map<std::string, Count> counts;
  auto ps = pieces(raw, false);
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string_view p = ps[i];
    size_t t1 = p.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = p.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    Count c{.adds = number(p.substr(0, t1)), .dels = number(p.substr(t1 + 1, t2 - t1 - 1)),
            .binary = p.substr(0, t1) == "-"};
    std::string path(p.substr(t2 + 1));
    // A rename: the old and the new path follow in pieces of their own.
    if (path.empty() && i + 2 < ps.size()) {
      path = std::string(ps[i + 2]);
      i += 2;
    }
    counts[path] = c;
  }
  return counts;
}

std::vector<Change> parse_status(std::string_view raw, std::string_view prefix) {
  std::vector<Change> out;
  auto ps = pieces(raw, true);
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string_view p = ps[i];
    if (p.size() < 4 || p[2] != ' ') continue;
    Change c{.code = std::string(p.substr(0, 2))};
    std::string_view path = p.substr(3);
    std::string_view from;
    if (p[0] == 'R' || p[0] == 'C') {
      if (i + 1 >= ps.size()) break;
      from = ps[++i];
    }
    if (!path.starts_with(prefix) || path == prefix) continue;
    c.path = std::string(path.substr(prefix.size()));
    if (from.starts_with(prefix)) c.from = std::string(from.substr(prefix.size()));
    out.push_back(std::move(c));
  }
  return out;
}

nlohmann::ordered_json json_of(const File& f) {
  nlohmann::ordered_json j;
  j["path"] = f.path;
  if (!f.from.empty()) j["from"] = f.from;
  j["status"] = f.status;
  j["adds"] = f.adds;
  j["dels"] = f.dels;
  if (f.binary) j["binary"] = true;
  j["blob"] = f.blob;
  return j;
}

Result<std::string> Git::root(const Context& ctx, const std::string& dir) const {
  return trimmed(TRY(exec(ctx, dir, {}, {"rev-parse", "--show-toplevel"})));
}

std::string Git::head_tree(const Context& ctx, const std::string& dir) const {
  auto out = exec(ctx, dir, {}, {"rev-parse", "--verify", "-q", "HEAD^{tree}"});
  return out ? trimmed(*out) : std::string();
}

Result<std::string> Git::merge_base(const Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& bases) const {
  for (const auto& base : bases) {
    // A name that git would read as an option is no branch.
    if (base.empty() || base[0] == '-') continue;
    auto commit = exec(ctx, dir, {}, {"merge-base", "HEAD", base});
    if (!commit) continue;
    auto tree = exec(ctx, dir, {}, {"rev-parse", trimmed(*commit) + "^{tree}"});
    if (tree) return trimmed(*tree);
  }
  return fail(ErrScope);
}

std::vector<std::string> Git::default_base(const Context& ctx, const std::string& dir) const {
  std::vector<std::string> out;
  if (auto head = exec(ctx, dir, {}, {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"}))
    out.push_back(trimmed(*head));
  out.insert(out.end(), {"origin/main", "main", "origin/master", "master"});
  return out;
}

Result<std::pair<std::string, std::string>> Git::changes_range(const Context& ctx, const std::string& dir,
                                                               const std::vector<std::string>& bases) const {
  // The base needs nothing of the snapshot: side by side.
  auto base = beside([&] {
    auto m = merge_base(ctx, dir, bases);
    return m ? *m : head_tree(ctx, dir);
  });
  auto b = snapshot(ctx, dir);
  std::string a = base.get();
  if (!b) return fail(b.error());
  return std::pair{std::move(a), std::move(*b)};
}

Result<std::vector<File>> Git::files(const Context& ctx, const std::string& dir, std::string a,
                                     const std::string& b) const {
  if (a.empty()) a = kEmptyTree;
  // Between two trees git reads no work-tree file, so no filter can run: no query.
  auto query = [&](const char* form) {
    return exec(ctx, dir, {}, {"diff-tree", "-r", "-z", "--no-ext-diff", "--no-textconv", "--find-renames", form, a, b});
  };
  // The two are independent: side by side.
  auto numstat = beside([&] { return query("--numstat"); });
  auto raw = query("--raw");
  auto counted = numstat.get();
  if (!raw) return fail(raw.error());
  if (!counted) return fail(counted.error());
  auto files = parse_raw(*raw);
  auto counts = parse_numstat(*counted);
  for (auto& f : files) {
    auto it = counts.find(f.path);
    if (it == counts.end()) continue;
    f.adds = it->second.adds;
    f.dels = it->second.dels;
    f.binary = it->second.binary;
  }
  return files;
}

Result<std::string> Git::diff(const Context& ctx, const std::string& dir, std::string a, const std::string& b,
                              const std::string& path, const std::string& from) const {
  if (a.empty()) a = kEmptyTree;
  if (!diffable(path) || (!from.empty() && !diffable(from))) return fail(ErrScope);
  std::vector<std::string> args = {"diff-tree", "-p", "--no-ext-diff", "--no-textconv", "--find-renames",
                                   "--no-color", "-U3", a, b, "--", ":(literal)" + path};
  // Asked by either name, a rename shows as one; by one name alone it is an add or a delete.
  if (!from.empty() && from != path) args.push_back(":(literal)" + from);
  return exec(ctx, dir, {}, args);
}

Result<std::string> Git::repo_prefix(const Context& ctx, const std::string& dir) const {
  auto out = exec(ctx, dir, {}, {"rev-parse", "--show-prefix"});
  if (!out) {
    if (auto e = ctx.err()) return fail(*e);
    return fail(ErrNoRepo);
  }
  return trimmed(*out);
}

Result<Listing<Change>> Git::status_in(const Context& ctx, const std::string& dir, const std::string& path,
                                       size_t limit) const {
  auto filters = no_filters_async(ctx, dir);
  auto prefix = repo_prefix(ctx, dir);
  const Words off = filters.get();
  if (!prefix) return fail(prefix.error());
  std::string spec = path.empty() ? "." : ":(literal)" + path;
  // Submodules: their commits count, but git is not run inside each one.
  auto [raw, cut] = TRY(exec_capped(
      ctx, dir, off, limit,
      {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty", "--", spec}));
  return Listing<Change>{parse_status(raw, *prefix), cut};
}

Result<Listing<std::string>> Git::list_files(const Context& ctx, const std::string& dir, size_t limit) const {
  // Listing reads no file's content, so no filter can run: no filter query, and the check that
  // this is a repository runs beside the listing.
  auto listing = beside([&] {
    return exec_capped(ctx, dir, {}, limit, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  });
  auto prefix = repo_prefix(ctx, dir);
  auto listed = listing.get();
  if (!prefix) return fail(prefix.error());
  if (!listed) return fail(listed.error());
  const auto& [raw, cut] = *listed;
  Listing<std::string> out{.cut = cut};
  auto ps = pieces(raw, true);
  out.items.reserve(ps.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(ps.size());
  for (auto p : ps) {
    if (p.empty() || !seen.insert(p).second) continue;
    out.items.emplace_back(p);
  }
  return out;
}

std::pair<std::string, bool> Git::status_short(const Context& ctx, const std::string& dir) const {
  auto filters = no_filters_async(ctx, dir);
  auto inside = exec(ctx, dir, {}, {"rev-parse", "--is-inside-work-tree"});
  const Words off = filters.get();
  if (!inside) return {"", false};
  auto out = exec(ctx, dir, off, {"status", "--short", "--untracked-files=normal", "--ignore-submodules=dirty"});
  return {out ? *out : std::string(), true};
}

}  // namespace tolvo::review
