#include "lib/net/router.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace tolvo::net {

namespace {

// One segment of a pattern's path. A literal "/" stands for {$}; a nameless multi for the
// trailing slash of a subtree pattern.
struct Segment {
  std::string s;
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string text;
  std::string method;  // empty: every method
  std::vector<Segment> segs;
  Handler handler;
};

enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent: return b;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (b == Rel::Equivalent) return a;
      if (b == inverse(a)) return Rel::Overlaps;
      return b;
  }
  return Rel::Disjoint;
}

Rel compare_methods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compare_segments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;  // one wildcard never matches the end slash
  if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel compare_paths(const Pattern& a, const Pattern& b) {
  bool a_multi = a.segs.back().multi, b_multi = b.segs.back().multi;
  if (a.segs.size() != b.segs.size() && !a_multi && !b_multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compare_segments(a.segs[i], b.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (a.segs.size() == b.segs.size()) return rel;
  if (a.segs.size() < b.segs.size() && a_multi) return combine(rel, Rel::MoreGeneral);
  if (b.segs.size() < a.segs.size() && b_multi) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

bool conflicts(const Pattern& a, const Pattern& b) {
  Rel m = compare_methods(a, b);
  if (m == Rel::Disjoint) return false;
  Rel r = combine(m, compare_paths(a, b));
  return r == Rel::Equivalent || r == Rel::Overlaps;
}

bool valid_wild_name(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<std::unique_ptr<Pattern>> parse_pattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("net: pattern \"{}\": {}", text, why));
  };
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  std::string_view rest = text;
  auto sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!is_token(p->method)) return bad("bad method");
  }
  if (rest.empty()) return bad("empty path");
  if (rest[0] != '/') return bad("host patterns are not supported; the path must begin with '/'");
  if (clean_path(rest) != rest) return bad("path is not clean");

  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p->segs.push_back(Segment{"", true, true});
      break;
    }
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      if (seg.find('}') != std::string_view::npos) return bad("bad wildcard segment");
      p->segs.push_back(Segment{unescape_path(seg), false, false});
      continue;
    }
    if (brace != 0 || seg.back() != '}') return bad("a wildcard must be a whole segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} is not at the end");
      p->segs.push_back(Segment{"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return bad("a {...} wildcard is not at the end");
    }
    if (!valid_wild_name(name)) return bad(fmt::format("bad wildcard name \"{}\"", name));
    if (!names.emplace(name).second) return bad(fmt::format("duplicate wildcard name \"{}\"", name));
    p->segs.push_back(Segment{std::string(name), true, multi});
  }
  return p;
}

struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Node {
  const Pattern* pattern = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Node>, StrHash, std::equal_to<>> lits;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;  // at most one, as conflicts rule out two
};

void insert(Node& root, const Pattern* p) {
  Node* n = &root;
  for (auto& s : p->segs) {
    std::unique_ptr<Node>* slot;
    if (s.multi) {
      slot = &n->multi;
    } else if (s.wild) {
      slot = &n->wild;
    } else {
      auto it = n->lits.find(s.s);
      if (it == n->lits.end()) it = n->lits.emplace(s.s, nullptr).first;
      slot = &it->second;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  n->pattern = p;
}

// The first segment of an escaped path ("/" for the bare end slash) and what follows it.
std::pair<std::string_view, std::string_view> first_segment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  auto i = path.find('/');
  if (i == std::string_view::npos) return {path, {}};
  return {path.substr(0, i), path.substr(i)};
}

std::string decoded(std::string_view s) { return unescape_path(s); }

// Literals beat one-segment wildcards, which beat the rest-of-path wildcard; registration has
// ruled out the ambiguous cases, so the first match found this way is the most specific one.
const Node* match_path(const Node* n, std::string_view path, std::vector<std::string>& caps) {
  if (!n) return nullptr;
  if (path.empty()) return n->pattern ? n : nullptr;
  auto [raw, rest] = first_segment(path);
  bool escaped = raw.find('%') != std::string_view::npos;
  std::string dec = escaped ? decoded(raw) : std::string();
  std::string_view seg = escaped ? std::string_view(dec) : raw;
  if (!n->lits.empty()) {
    auto it = n->lits.find(seg);
    if (it != n->lits.end()) {
      if (auto m = match_path(it->second.get(), rest, caps)) return m;
    }
  }
  if (n->wild && !seg.empty() && raw != "/") {
    caps.emplace_back(seg);
    if (auto m = match_path(n->wild.get(), rest, caps)) return m;
    caps.pop_back();
  }
  if (n->multi) {
    if (!n->multi->pattern->segs.back().s.empty()) caps.push_back(decoded(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

void plain_error(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(fmt::format("{}\n", text));
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string loc = path;
  if (!r.raw_query.empty()) loc += "?" + r.raw_query;
  w.header().set("Location", loc);
  if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(301);
  if (r.method == "GET") w.write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", html_escape(loc)));
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, Node, std::less<>> by_method;
  Node any;

  const Node* find(std::string_view method, std::string_view path, std::vector<std::string>& caps) const {
    if (auto it = by_method.find(method); it != by_method.end()) {
      if (auto n = match_path(&it->second, path, caps)) return n;
      caps.clear();
    }
    if (method == "HEAD") {
      if (auto it = by_method.find("GET"); it != by_method.end()) {
        if (auto n = match_path(&it->second, path, caps)) return n;
        caps.clear();
      }
    }
    auto n = match_path(&any, path, caps);
    if (!n) caps.clear();
    return n;
  }

  // A match that leaves nothing for a rest-of-path wildcard (the request names the pattern's
  // own end), which is what a subtree redirect needs.
  static bool exact(const Node* n, std::string_view path) {
    if (!n) return false;
    if (!n->pattern->segs.back().multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    return n->pattern->segs.size() == size_t(std::count(path.begin(), path.end(), '/'));
  }

  Match make_match(const Node* n, std::vector<std::string>& caps) const {
    Match m;
    m.pattern = n->pattern->text;
    m.handler = &n->pattern->handler;
    size_t i = 0;
    for (auto& s : n->pattern->segs) {
      if (!s.wild || s.s.empty()) continue;
      if (i < caps.size()) m.values.emplace(s.s, std::move(caps[i++]));
    }
    return m;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::handle(std::string_view pattern, Handler h) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  std::unique_ptr<Pattern> p = TRY(parse_pattern(pattern));
  if (!h) return failf("net: pattern \"{}\": no handler", pattern);
  for (auto& q : impl_->patterns) {
    if (conflicts(*p, *q)) {
      return failf("net: pattern \"{}\" conflicts with pattern \"{}\"", pattern, q->text);
    }
  }
  p->handler = std::move(h);
  const Pattern* raw = p.get();
  impl_->patterns.push_back(std::move(p));
  Node& root = raw->method.empty() ? impl_->any : impl_->by_method[raw->method];
  insert(root, raw);
  return {};
}

std::optional<Match> Router::match(std::string_view method, std::string_view path) const {
  if (!impl_) return std::nullopt;
  std::vector<std::string> caps;
  auto n = impl_->find(method, path, caps);
  if (!n) return std::nullopt;
  return impl_->make_match(n, caps);
}

void Router::serve(ResponseWriter& w, Request& r) const {
  std::string_view path = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  std::string cpath = clean_path(path);
  std::vector<std::string> caps;
  const Node* n = impl_ ? impl_->find(r.method, cpath, caps) : nullptr;

  // "/dir" names the subtree "/dir/" when nothing serves "/dir" itself.
  if (impl_ && !Impl::exact(n, cpath) && !cpath.ends_with('/')) {
    std::string slashed = cpath + "/";
    std::vector<std::string> scratch;
    if (Impl::exact(impl_->find(r.method, slashed, scratch), slashed)) {
      redirect(w, r, slashed);
      return;
    }
  }
  if (cpath != path) {
    redirect(w, r, cpath);
    return;
  }
  if (!n) {
    std::set<std::string> allow;
    if (impl_) {
      for (auto& [method, root] : impl_->by_method) {
        std::vector<std::string> scratch;
        if (match_path(&root, cpath, scratch)) {
          allow.insert(method);
          if (method == "GET") allow.insert("HEAD");
        }
      }
    }
    if (!allow.empty()) {
      std::string list;
      for (auto& m : allow) list += (list.empty() ? "" : ", ") + m;
      w.header().set("Allow", list);
      plain_error(w, 405, "Method Not Allowed");
      return;
    }
    plain_error(w, 404, "404 page not found");
    return;
  }
  Match m = impl_->make_match(n, caps);
  r.pattern = std::move(m.pattern);
  r.path_values = std::move(m.values);
  (*m.handler)(w, r);
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  if (!impl_) return out;
  for (auto& p : impl_->patterns) out.push_back(p->text);
  return out;
}

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  // Fast path: already clean.
  bool clean = p[0] == '/';
  for (size_t i = 0; clean && i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view next = p.substr(i + 1);
    if (next.starts_with('/') || next == "." || next.starts_with("./") || next == ".." || next.starts_with("../")) {
      clean = false;
    }
  }
  if (clean) return std::string(p);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  // Keep the trailing slash of a subtree; "/a/.." and "/a/." name the folder itself, as
  // path cleaning does.
  if (p.back() == '/') out += '/';
  return out;
}

}  // namespace tolvo::net
