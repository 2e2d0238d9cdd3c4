// The vocabulary of the indexed messages and the typo expansion of query words: a word rare
// in the transcripts whose close neighbour is common is searched as that neighbour too.
#include <algorithm>

#include "internal/search/chars.hpp"
#include "internal/search/search.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::search {

namespace {

constexpr size_t kMaxVocabBytes = 40;
constexpr size_t kMinTypoRunes = 5;
constexpr size_t kMinCandRunes = 4;
constexpr size_t kMaxExpansions = 3;
constexpr int kRareSessions = 3;
constexpr int64_t kRareFreq = 2;
constexpr int64_t kNeighbourRatio = 10;
constexpr size_t kMaxRunes = 41;

size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Calls fn with each word of text: runs of letters and digits, lower-cased.
template <class Fn>
void each_word(std::string_view text, Fn&& fn) {
  std::string word;
  auto end = [&] {
    if (!word.empty()) fn(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        word.push_back(static_cast<char>(b));
      } else if (b >= 'A' && b <= 'Z') {
        word.push_back(static_cast<char>(b + 32));
      } else {
        end();
      }
      continue;
    }
    char32_t cp = 0;
    size_t n = str::decode_utf8(text, i, cp);
    if (n == 0) {
      ++i;
      end();
      continue;
    }
    i += n;
    if (chars::letter_or_digit(cp)) {
      str::append_utf8(word, chars::lower(cp));
    } else {
      end();
    }
  }
  end();
}

}  // namespace

int edit_distance(std::string_view a8, std::string_view b8, int k) {
  std::u32string a = chars::decode(a8), b = chars::decode(b8);
  int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  if (std::abs(n - m) > k) return k + 1;
  // Three rows for the swap; fixed for the vocabulary's words, grown for longer ones.
  int fixed[3][kMaxRunes + 1];
  std::vector<int> grown;
  int* rows[3] = {fixed[0], fixed[1], fixed[2]};
  if (m + 1 > static_cast<int>(kMaxRunes + 1)) {
    grown.assign(3 * static_cast<size_t>(m + 1), 0);
    for (int r = 0; r < 3; ++r) rows[r] = grown.data() + r * (m + 1);
  }
  int* two = rows[0];
  int* prev = rows[1];
  int* cur = rows[2];
  for (int j = 0; j <= m; ++j) prev[j] = j;
  for (int i = 1; i <= n; ++i) {
    cur[0] = i;
    int least = cur[0];
    for (int j = 1; j <= m; ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, two[j - 2] + 1);
      cur[j] = v;
      least = std::min(least, v);
    }
    if (least > k) return k + 1;
    std::swap(two, prev);
    std::swap(prev, cur);
  }
  return std::min(prev[m], k + 1);
}

Vocab Vocab::build(const std::vector<const std::vector<Row>*>& docs) {
  Vocab v;
  for (size_t d = 0; d < docs.size(); ++d) {
    for (const Row& row : *docs[d]) {
      each_word(row.text, [&](const std::string& w) {
        if (w.size() > kMaxVocabBytes) return;
        auto [it, fresh] = v.words_.try_emplace(w);
        Entry& e = it->second;
        if (fresh) e.word = w;
        ++e.freq;
        if (e.last != static_cast<int64_t>(d)) {
          e.last = static_cast<int64_t>(d);
          ++e.docs;
        }
      });
    }
  }
  for (const auto& [w, e] : v.words_) {
    size_t n = runes(w);
    if (n < std::size(v.by_len_)) v.by_len_[n].push_back(&e);
  }
  for (auto& list : v.by_len_) {
    std::sort(list.begin(), list.end(), [](const Entry* a, const Entry* b) { return a->word < b->word; });
  }
  return v;
}

int Vocab::sessions_holding(std::string_view word) const {
  auto it = words_.find(std::string(word));
  if (it != words_.end() && it->second.docs >= kRareSessions) return static_cast<int>(it->second.docs);
  int64_t sum = 0;
  for (const auto& [w, e] : words_) {
    if (w.find(word) == std::string::npos) continue;
    sum += e.docs;
    if (sum >= kRareSessions) break;
  }
  return static_cast<int>(sum);
}

std::vector<std::string> Vocab::expansions(std::string_view word) const {
  if (word.size() > kMaxVocabBytes) return {};
  std::u32string cps = chars::decode(word);
  for (char32_t c : cps) {
    if (!chars::letter_or_digit(c)) return {};
  }
  size_t n = cps.size();
  if (n < kMinTypoRunes) return {};
  int k = n < 8 ? 1 : 2;
  struct Cand {
    const Entry* e;
    int dist;
  };
  std::vector<Cand> cands;
  size_t lo = std::max(n - static_cast<size_t>(k), kMinCandRunes), hi = std::min(n + k, kMaxVocabBytes);
  for (size_t len = lo; len <= hi; ++len) {
    for (const Entry* e : by_len_[len]) {
      if (e->word == word) continue;
      int d = edit_distance(word, e->word, k);
      if (d <= k) cands.push_back({e, d});
    }
  }
  if (cands.empty()) return {};
  int nearest = std::min_element(cands.begin(), cands.end(), [](auto& a, auto& b) { return a.dist < b.dist; })->dist;
  std::erase_if(cands, [&](const Cand& c) { return c.dist != nearest; });
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.e->freq != b.e->freq) return a.e->freq > b.e->freq;
    return a.e->word < b.e->word;
  });
  auto own = words_.find(std::string(word));
  int64_t f = own == words_.end() ? 0 : own->second.freq;
  bool expand = (f <= kRareFreq && cands.front().e->freq >= kNeighbourRatio * std::max<int64_t>(f, 1)) ||
                sessions_holding(word) < kRareSessions;
  if (!expand) return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < cands.size() && i < kMaxExpansions; ++i) out.push_back(cands[i].e->word);
  return out;
}

}  // namespace tolvo::search
