// Searching the index: every query word (or one of its typo expansions) must occur in a
// message, inside words too; threads rank by exact, phrase and word-start matches, then time.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "internal/search/chars.hpp"
#include "internal/search/search.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::search {

namespace {

constexpr size_t kSnippetRunes = 160;
constexpr size_t kSnippetLead = 50;
constexpr size_t kSnippetSnap = 16;
// Below this many threads a worker of its own is not worth its start.
constexpr size_t kDocsPerWorker = 64;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// How often a byte turns up in text, roughly, as a rank: letters by their share of English,
// then the rest. Candidates are found by the term's rarest byte, so that long texts are
// crossed by memchr in long strides.
int commonness(unsigned char c) {
  static constexpr std::string_view kLetters = "zqxjkvbpygfwmucldrhsnioate";  // rarest first
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
  if (size_t i = kLetters.find(static_cast<char>(c)); i != std::string_view::npos) return 10 + static_cast<int>(i);
  if (c >= '0' && c <= '9') return 20;
  if (c == ' ' || c >= 0x80) return 40;
  return 25;
}

// The offset of the byte of term that candidates are found by.
size_t anchor(std::string_view term) {
  size_t best = 0;
  for (size_t k = 1; k < term.size(); ++k) {
    if (commonness(static_cast<unsigned char>(term[k])) < commonness(static_cast<unsigned char>(term[best]))) best = k;
  }
  return best;
}

char upper_of(char c, bool fold) { return fold && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Whether term lies at start in text, but for the byte at skip, which the caller matched.
bool holds_at(const char* start, std::string_view term, size_t skip, bool fold) {
  for (size_t k = 0; k < term.size(); ++k) {
    if (k != skip && (fold ? ascii_lower(start[k]) : start[k]) != term[k]) return false;
  }
  return true;
}

// The next place from at before last that holds c; last when none.
const char* next_byte(char c, const char* at, const char* last) {
  if (at >= last) return last;
  const void* p = std::memchr(at, c, static_cast<size_t>(last - at));
  return p ? static_cast<const char*>(p) : last;
}

// The first place from `from` where text holds term, ASCII letters folded. Candidates are
// found with memchr for either case of the term's rarest byte.
int64_t index_fold(std::string_view text, std::string_view term, size_t from) {
  if (term.empty()) return static_cast<int64_t>(from);
  if (term.size() > text.size() || from > text.size() - term.size()) return -1;
  size_t off = anchor(term);
  char lo = term[off], up = upper_of(lo, true);
  const char* base = text.data();
  const char* last = base + (text.size() - term.size()) + off + 1;  // candidates lie before it
  const char* a = next_byte(lo, base + from + off, last);
  const char* b = up == lo ? last : next_byte(up, base + from + off, last);
  while (a < last || b < last) {
    const char* at = std::min(a, b);
    if (holds_at(at - off, term, off, true)) return at - off - base;
    if (at == a) a = next_byte(lo, at + 1, last);
    if (at == b) b = next_byte(up, at + 1, last);
  }
  return -1;
}

bool match_at(std::string_view text, std::string_view term, bool fold, size_t at) {
  if (at + term.size() > text.size()) return false;
  if (!fold) return text.substr(at, term.size()) == term;
  for (size_t k = 0; k < term.size(); ++k) {
    if (ascii_lower(text[at + k]) != term[k]) return false;
  }
  return true;
}

std::u32string lower32(std::u32string s) {
  for (char32_t& c : s) c = chars::lower(c);
  return s;
}

std::string lower_text(std::string_view s) { return chars::encode(lower32(chars::decode(s))); }

size_t find32(std::u32string_view hay, std::u32string_view needle, size_t from = 0) { return hay.find(needle, from); }

}  // namespace

nlohmann::ordered_json to_json(const Hit& h) {
  nlohmann::ordered_json j{{"id", h.id}, {"role", h.role}, {"snippet", h.snippet}};
  if (!h.ts.empty()) j["ts"] = h.ts;
  return j;
}

FirstHeld::FirstHeld(const std::vector<std::string>& terms, bool fold) : terms_(&terms), fold_(fold), empty_(terms.size()) {
  for (size_t t = 0; t < terms.size(); ++t) {
    const std::string& term = terms[t];
    if (term.empty()) {
      empty_ = t;
      break;
    }
    size_t off = anchor(term);
    char lo = term[off];
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.lo == lo; });
    if (it == streams_.end()) it = streams_.insert(streams_.end(), Stream{.lo = lo, .up = upper_of(lo, fold), .first = off});
    it->terms.emplace_back(t, off);
    it->first = std::min(it->first, off);
    it->tail = std::max(it->tail, static_cast<int64_t>(off) - static_cast<int64_t>(term.size()));
  }
}

size_t FirstHeld::in(std::string_view text) {
  const auto& terms = *terms_;
  size_t best = empty_;
  if (best == 0) return 0;
  if (terms.size() == 1) return locate(text, terms[0], fold_, 0) >= 0 ? 0 : 1;
  const char* base = text.data();
  const char* end = base + text.size();
  for (auto& s : streams_) {
    int64_t reach = static_cast<int64_t>(text.size()) + s.tail + 1;
    s.last = reach > static_cast<int64_t>(s.first) ? base + reach : base;
    s.a = next_byte(s.lo, base + s.first, s.last);
    s.b = s.up == s.lo ? s.last : next_byte(s.up, base + s.first, s.last);
  }
  // The candidates of the streams that could still give an earlier term, in text order.
  for (;;) {
    Stream* s = nullptr;
    const char* at = nullptr;
    for (auto& c : streams_) {
      if (c.terms.front().first >= best) continue;
      const char* here = std::min(c.a, c.b);
      if (here < c.last && (at == nullptr || here < at)) s = &c, at = here;
    }
    if (s == nullptr) return best;
    for (auto [t, off] : s->terms) {
      if (t >= best) break;
      const std::string& term = terms[t];
      if (at - base < static_cast<ptrdiff_t>(off) || end - (at - off) < static_cast<ptrdiff_t>(term.size())) continue;
      if (holds_at(at - off, term, off, fold_)) {
        if (t == 0) return 0;
        best = t;
        break;
      }
    }
    if (at == s->a) s->a = next_byte(s->lo, at + 1, s->last);
    if (at == s->b) s->b = next_byte(s->up, at + 1, s->last);
  }
}

int64_t locate(std::string_view text, std::string_view term, bool fold, size_t from) {
  if (from > text.size()) return -1;
  if (fold) return index_fold(text, term, from);
  size_t at = text.find(term, from);
  return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
}

bool starts_word(std::string_view text, size_t offset) {
  if (offset == 0) return true;
  size_t b = offset - 1;
  while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
  size_t i = b;
  char32_t before = str::next_char(text, i);
  if (!chars::letter_or_digit(before)) return true;
  if (!chars::lower_letter(before) || offset >= text.size()) return false;
  i = offset;
  return chars::upper_letter(str::next_char(text, i));
}

int64_t word_start_index(std::string_view text, std::string_view term, bool fold) {
  for (int64_t at = locate(text, term, fold, 0); at >= 0; at = locate(text, term, fold, static_cast<size_t>(at) + 1)) {
    if (starts_word(text, static_cast<size_t>(at))) return at;
  }
  return -1;
}

int64_t phrase_index(std::string_view text, const std::vector<std::string>& ws, bool fold) {
  if (ws.empty()) return -1;
  for (int64_t at = locate(text, ws[0], fold, 0); at >= 0; at = locate(text, ws[0], fold, static_cast<size_t>(at) + 1)) {
    size_t p = static_cast<size_t>(at) + ws[0].size();
    bool whole = true;
    for (size_t w = 1; w < ws.size() && whole; ++w) {
      size_t spaces = 0;
      while (p < text.size()) {
        size_t i = p;
        char32_t c = str::next_char(text, i);
        if (!unicode::is_white_space(c)) break;
        p = i;
        ++spaces;
      }
      whole = spaces > 0 && match_at(text, ws[w], fold, p);
      p += ws[w].size();
    }
    if (whole) return at;
  }
  return -1;
}

std::string snippet(std::string_view text, const std::vector<std::string>* phrase, std::string_view term) {
  std::u32string flat;
  bool gap = false;
  for (char32_t c : chars::decode(text)) {
    if (unicode::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !flat.empty()) flat.push_back(U' ');
    gap = false;
    flat.push_back(c);
  }
  size_t n = flat.size();
  if (n <= kSnippetRunes) return chars::encode(flat);
  std::u32string low = lower32(flat);
  size_t anchor = std::u32string::npos, alen = 0;
  if (phrase && !phrase->empty()) {
    std::string joined;
    for (const auto& w : *phrase) joined += (joined.empty() ? "" : " ") + w;
    std::u32string j = chars::decode(joined);
    anchor = find32(low, j);
    if (anchor != std::u32string::npos) alen = j.size();
  }
  if (anchor == std::u32string::npos) {
    std::u32string t = chars::decode(term);
    alen = t.size();
    for (size_t at = find32(low, t); at != std::u32string::npos; at = find32(low, t, at + 1)) {
      if (chars::word_start(flat, at)) {
        anchor = at;
        break;
      }
    }
    if (anchor == std::u32string::npos) anchor = find32(low, t);
    if (anchor == std::u32string::npos) alen = 0;
  }
  bool has = anchor != std::u32string::npos;
  size_t m = has ? anchor : 0;
  size_t base = 0;
  if (has) {
    base = anchor > kSnippetLead ? anchor - kSnippetLead : 0;
    if (alen > kSnippetRunes - kSnippetLead) base = anchor;
  }
  if (base + kSnippetRunes > n) base = n - kSnippetRunes;
  size_t start = base;
  if (base > 0) {
    for (size_t k = base; k < base + kSnippetSnap && k < m; ++k) {
      if (flat[k] == U' ') {
        start = k + 1;
        break;
      }
    }
  }
  size_t end = base + kSnippetRunes;
  if (end < n) {
    for (size_t k = base + kSnippetRunes - 1; k + kSnippetSnap > base + kSnippetRunes && k >= m + alen; --k) {
      if (flat[k] == U' ') {
        end = k;
        break;
      }
    }
  }
  std::string out = std::string(str::trim(chars::encode(std::u32string_view(flat).substr(start, end - start))));
  if (start > 0) out = "…" + out;
  if (end < n) out += "…";
  return out;
}

Found Index::search(const std::vector<std::string>& ws, const Options& o) const {
  Found res;
  res.terms = ws;
  if (ws.empty()) return res;
  std::vector<std::pair<std::string, std::shared_ptr<const Doc>>> docs;
  std::unordered_map<std::string, std::string> last;
  std::shared_ptr<const Vocab> vocab;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, d] : docs_) {
      if (!o.keep || o.keep(id)) docs.emplace_back(id, d);
    }
    last = last_;
    vocab = vocab_;
  }
  struct Group {
    std::vector<std::string> terms;
    std::vector<bool> used;
  };
  std::vector<Group> groups;
  bool ascii = true;
  for (const auto& w : ws) {
    Group g{{w}, {}};
    if (vocab) {
      for (auto& e : vocab->expansions(w)) g.terms.push_back(std::move(e));
    }
    g.used.assign(g.terms.size(), false);
    for (const auto& t : g.terms) {
      for (unsigned char c : t) ascii = ascii && c < 0x80;
    }
    groups.push_back(std::move(g));
  }
  const std::vector<std::string>* phrase = ws.size() >= 2 ? &ws : nullptr;
  struct HitRow {
    const Row* row;
    const std::string* term;
    bool phrase;
  };
  struct Thread {
    const std::string* id = nullptr;
    int64_t count = 0;
    std::vector<HitRow> rows{};
    bool exact = false, phrase = false, word_start = false;
    std::string ts{};
    timefmt::WideTime when{};  // the unset time, the earliest, when none parses
  };
  // The threads are shared out among the workers, each with its own scratch; the sort below
  // makes the order they finish in of no account.
  struct Part {
    std::vector<Thread> found{};
    std::vector<std::vector<char>> used{};
    std::vector<FirstHeld> held{};
    std::vector<size_t> matched{};
    std::string lowered{};
  };
  auto scan = [&](Part& p, const std::string& id, const Doc& doc) {
    Thread th{&id};
    for (auto r = doc.rows.rbegin(); r != doc.rows.rend(); ++r) {
      std::string_view text = r->text;
      if (!ascii) {
        p.lowered = lower_text(r->text);
        text = p.lowered;
      }
      bool all = true;
      for (size_t g = 0; g < groups.size() && all; ++g) {
        p.matched[g] = p.held[g].in(text);
        all = p.matched[g] < groups[g].terms.size();
      }
      if (!all) continue;
      bool exact = true;
      for (size_t g = 0; g < groups.size(); ++g) {
        if (p.matched[g] == 0) continue;
        exact = false;
        p.used[g][p.matched[g]] = 1;
      }
      bool starts = true;
      for (size_t g = 0; g < groups.size() && starts; ++g) {
        starts = word_start_index(text, groups[g].terms[p.matched[g]], ascii) >= 0;
      }
      bool ph = exact && phrase && phrase_index(text, *phrase, ascii) >= 0;
      ++th.count;
      th.exact |= exact;
      th.phrase |= ph;
      th.word_start |= starts;
      if (th.ts.empty() && !r->ts.empty()) th.ts = r->ts;
      if (static_cast<int>(th.rows.size()) < o.per_session) th.rows.push_back({&*r, &groups[0].terms[p.matched[0]], ph});
    }
    if (th.count == 0) return;
    std::string when = th.ts;
    if (when.empty()) {
      auto l = last.find(id);
      if (l != last.end()) when = l->second;
    }
    if (auto t = timefmt::parse_rfc3339_wide(when)) th.when = *t;
    p.found.push_back(std::move(th));
  };
  size_t workers = std::clamp<size_t>(docs.size() / kDocsPerWorker, 1, static_cast<size_t>(workers_));
  std::vector<Part> parts(workers);
  for (auto& p : parts) {
    for (const auto& g : groups) {
      p.used.emplace_back(g.terms.size(), 0);
      p.held.emplace_back(g.terms, ascii);
    }
    p.matched.resize(groups.size());
  }
  // Every workers-th thread, so that each worker has its share whoever starts first.
  auto work = [&](size_t w) {
    for (size_t i = w; i < docs.size(); i += workers) scan(parts[w], docs[i].first, *docs[i].second);
  };
  {
    TaskGroup helpers;
    for (size_t w = 1; w < workers; ++w) helpers.start("search scan", [&, w] { work(w); });
    work(0);
  }
  std::vector<Thread> found;
  for (auto& p : parts) {
    std::move(p.found.begin(), p.found.end(), std::back_inserter(found));
    for (size_t g = 0; g < groups.size(); ++g) {
      for (size_t t = 0; t < groups[g].terms.size(); ++t) groups[g].used[t] = groups[g].used[t] || p.used[g][t];
    }
  }
  std::sort(found.begin(), found.end(), [](const Thread& a, const Thread& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.phrase != b.phrase) return a.phrase;
    if (a.word_start != b.word_start) return a.word_start;
    if (a.when != b.when) return a.when > b.when;
    if (a.count != b.count) return a.count > b.count;
    return *a.id < *b.id;
  });
  if (o.limit > 0 && found.size() > static_cast<size_t>(o.limit)) found.resize(static_cast<size_t>(o.limit));
  for (const auto& th : found) {
    SessionHits s{*th.id, th.count, {}};
    for (const auto& h : th.rows) {
      s.hits.push_back({h.row->id, h.row->role, snippet(h.row->text, h.phrase ? phrase : nullptr, *h.term), h.row->ts});
    }
    res.sessions.push_back(std::move(s));
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t t = 1; t < groups[g].terms.size(); ++t) {
      if (!groups[g].used[t]) continue;
      res.terms.push_back(groups[g].terms[t]);
      res.expanded[ws[g]].push_back(groups[g].terms[t]);
    }
  }
  return res;
}

}  // namespace tolvo::search
