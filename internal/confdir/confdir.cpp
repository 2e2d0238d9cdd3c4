#include "internal/confdir/confdir.hpp"

#include <cstdlib>

#include "lib/crypto/crypto.hpp"

namespace tolvo::confdir {

namespace {

struct Older {
  std::string_view name;
  std::string_view older;
};

// Settings that kept their values under their older names.
constexpr Older kLegacyEnv[] = {
    {"TOLVO_DIR", "PELK_MOBILE_DIR"},
    {"TOLVO_KEY", "PELK_MOBILE_KEY"},
    {"TOLVO_ADDR", "PELK_MOBILE_ADDR"},
    {"TOLVO_PUBLIC_URL", "PELK_MOBILE_PUBLIC_URL"},
    {"TOLVO_QUIET", "PELK_MOBILE_QUIET"},
    {"TOLVO_EDITION", "PELK_MOBILE_EDITION"},
    {"TOLVO_SCREEN_HELPER", "PELK_SCREEN_HELPER"},
    {"TOLVO_ASKPASS_FILE", "PELK_ASKPASS_FILE"},
    {"TOLVO_COMPANION_BIN", "PELK_COMPANION_BIN"},
};

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

Result<std::string> home() {
  std::string h = env("HOME");
  if (h.empty()) return fail("confdir: $HOME is not defined");
  return h;
}

}  // namespace

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined += p;
    any = true;
  }
  if (!any) return "";
  return clean(joined);
}

Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  std::string base = clean(basepath), targ = clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail("confdir: " + targ + " is not relative to " + base);
  // Find the first element where the two differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..")
    return fail("confdir: " + targ + " is not relative to " + base);
  if (b0 != bl) {
    // Climb out of what is left of base, then descend into targ.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == '/') out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

std::string parent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string getenv(std::string_view name) {
  std::string v = env(name);
  if (!v.empty()) return v;
  for (const auto& row : kLegacyEnv)
    if (row.name == name) return env(row.older);
  return "";
}

Result<std::string> dir() {
  std::string d = getenv("TOLVO_DIR");
  if (!d.empty()) return clean(d);
  return default_dir();
}

Result<std::string> default_dir() {
  std::string h = TRY(home());
#ifdef __APPLE__
  return join({h, "Library", "Application Support", "Tolvo"});
#else
  return join({h, ".config", "tolvo"});
#endif
}

Result<std::string> legacy_default() {
  std::string d = TRY(default_dir());
  return join({parent(d), "pelk-mobile"});
}

bool is_default(std::string_view folder) {
  if (folder.empty()) return false;
  auto d = default_dir();
  return d && clean(folder) == *d;
}

std::string mark(std::string_view folder) {
  return crypto::sha256_hex(clean(folder)).substr(0, 12);
}

std::vector<std::string> marks(std::string_view folder) {
  std::vector<std::string> out{mark(folder)};
  auto def = default_dir();
  if (!def || folder.empty()) return out;
  auto old = legacy_default();
  if (!old) return out;
  auto r = rel(*def, clean(folder));
  if (!r || *r == ".." || r->starts_with("../")) return out;
  out.push_back(mark(join({*old, *r})));
  return out;
}

Result<Move> legacy_move() {
  std::string from = TRY(legacy_default());
  std::string to = TRY(default_dir());
  return Move{std::move(from), std::move(to)};
}

}  // namespace tolvo::confdir
