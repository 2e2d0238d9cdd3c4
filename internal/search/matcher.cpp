// The fuzzy matcher over a thread's short fields: every query word must appear in one field
// with its characters in order; runs, word starts and the first position score more, gaps cost.
#include <algorithm>
#include <unordered_set>

#include "internal/search/chars.hpp"
#include "internal/search/search.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::search {

namespace {

constexpr size_t kMaxRunes = 500;
constexpr int kScoreMatch = 16;
constexpr int kBonusBoundary = 10;
constexpr int kBonusPrefix = 16;
constexpr int kBonusConsecutive = 8;
constexpr int kBonusExact = 24;
constexpr int kGapStart = 3;
constexpr int kGapExt = 1;
constexpr int kGapMax = 12;
constexpr int kMinScore = -(1 << 30);

}  // namespace

std::vector<std::string> words(std::string_view query) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::u32string word;
  auto take = [&] {
    if (word.empty() || out.size() >= kMaxWords) return;
    std::string w = chars::encode(word);
    if (seen.insert(w).second) out.push_back(std::move(w));
    word.clear();
  };
  for (char32_t c : chars::decode(query)) {
    if (unicode::is_white_space(c)) {
      take();
      word.clear();
    } else {
      word.push_back(chars::lower(c));
    }
  }
  take();
  return out;
}

std::span<const uint32_t> Text::where(char32_t c) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), c);
  if (it == keys_.end() || *it != c) return {};
  size_t i = static_cast<size_t>(it - keys_.begin());
  return {pos_.data() + offs_[i], pos_.data() + offs_[i + 1]};
}

Text prepare(std::string_view text) {
  Text t;
  std::u32string raw = chars::decode(text);
  if (raw.size() > kMaxRunes) raw.resize(kMaxRunes);
  size_t n = raw.size();
  t.low_.resize(n);
  t.start_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    t.low_[i] = chars::lower(raw[i]);
    t.start_[i] = chars::word_start(raw, i) ? 1 : 0;
  }
  t.keys_ = t.low_;
  std::sort(t.keys_.begin(), t.keys_.end());
  t.keys_.erase(std::unique(t.keys_.begin(), t.keys_.end()), t.keys_.end());
  t.offs_.assign(t.keys_.size() + 1, 0);
  auto slot = [&](char32_t c) {
    return static_cast<size_t>(std::lower_bound(t.keys_.begin(), t.keys_.end(), c) - t.keys_.begin());
  };
  for (char32_t c : t.low_) ++t.offs_[slot(c) + 1];
  for (size_t i = 1; i < t.offs_.size(); ++i) t.offs_[i] += t.offs_[i - 1];
  t.pos_.resize(n);
  std::vector<uint32_t> next(t.offs_.begin(), t.offs_.end() - 1);
  for (size_t i = 0; i < n; ++i) t.pos_[next[slot(t.low_[i])]++] = static_cast<uint32_t>(i);
  return t;
}

std::vector<PreparedField> prepare_fields(const std::vector<Field>& fields) {
  std::vector<PreparedField> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back({f.name, f.weight, prepare(f.text)});
  return out;
}

Matcher::Matcher(const std::vector<std::string>& ws) {
  for (const auto& w : ws) {
    std::u32string q = chars::decode(w);
    if (!q.empty()) words_.push_back(std::move(q));
  }
}

std::optional<int> Matcher::score_word(std::string_view word, const Text& t) {
  std::u32string q = chars::decode(word);
  if (q.empty()) return std::nullopt;
  return score_one(q, t);
}

std::optional<int> Matcher::score_one(const std::u32string& q, const Text& t) {
  const std::u32string& low = t.low_;
  if (q.size() > low.size()) return std::nullopt;
  size_t k = 0;
  for (size_t i = 0; i < low.size() && k < q.size(); ++i) {
    if (low[i] == q[k]) ++k;
  }
  if (k < q.size()) return std::nullopt;
  size_t cells = std::max(kMaxRunes, low.size());
  for (int r = 0; r < 2; ++r) {
    if (val_[r].size() < cells) {
      val_[r].resize(cells);
      stamp_[r].resize(cells);
    }
  }
  auto bonus = [&](uint32_t p) { return t.start_[p] ? kBonusBoundary : 0; };

  ++tick_;
  for (uint32_t p : t.where(q[0])) {
    val_[0][p] = kScoreMatch + 2 * bonus(p) + (p == 0 ? kBonusPrefix : 0);
    stamp_[0][p] = tick_;
  }
  uint64_t prev_tick = tick_;
  for (size_t i = 1; i < q.size(); ++i) {
    ++tick_;
    int r = static_cast<int>(i % 2), pr = 1 - r;
    auto has = [&](int64_t p) { return p >= 0 && stamp_[pr][static_cast<size_t>(p)] == prev_tick; };
    auto prev = t.where(q[i - 1]);
    size_t ptr = 0;
    int best_v = kMinScore, best_vp = kMinScore;
    bool any = false;
    for (uint32_t p : t.where(q[i])) {
      while (ptr < prev.size() && prev[ptr] + 2 <= p) {
        uint32_t pp = prev[ptr++];
        if (!has(pp)) continue;
        best_v = std::max(best_v, val_[pr][pp]);
        best_vp = std::max(best_vp, val_[pr][pp] + static_cast<int>(pp));
      }
      int cand = kMinScore;
      if (has(int64_t(p) - 1)) cand = std::max(cand, val_[pr][p - 1] + kBonusConsecutive);
      if (t.start_[p]) {
        if (best_v > kMinScore) {
          cand = std::max({cand, best_vp - static_cast<int>(p) - 1, best_v - kGapMax});
        }
      } else {
        if (has(int64_t(p) - 2)) cand = std::max(cand, val_[pr][p - 2] - kGapStart);
        if (has(int64_t(p) - 3)) cand = std::max(cand, val_[pr][p - 3] - kGapStart - kGapExt);
      }
      if (cand > kMinScore) {
        val_[r][p] = cand + kScoreMatch + bonus(p);
        stamp_[r][p] = tick_;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    prev_tick = tick_;
  }
  int last = static_cast<int>((q.size() - 1) % 2);
  int best = kMinScore;
  for (uint32_t p : t.where(q.back())) {
    if (stamp_[last][p] == tick_) best = std::max(best, val_[last][p]);
  }
  if (q.size() == low.size() && q == low) best += kBonusExact;
  return best <= 0 ? 1 : best;
}

Scored Matcher::score(const std::vector<PreparedField>& fields) {
  if (words_.empty() || fields.empty()) return {};
  constexpr size_t kInline = 8;
  int small[kInline] = {};
  std::vector<int> more;
  int* totals = small;
  if (fields.size() > kInline) {
    more.assign(fields.size(), 0);
    totals = more.data();
  }
  int sum = 0;
  for (const auto& q : words_) {
    int best = 0;
    size_t from = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
      auto s = score_one(q, fields[f].text);
      if (!s) continue;
      int weighted = *s * fields[f].weight;
      if (weighted > best) {
        best = weighted;
        from = f;
      }
    }
    if (best <= 0) return {};
    sum += best;
    totals[from] += best;
  }
  size_t top = 0;
  for (size_t f = 1; f < fields.size(); ++f) {
    if (totals[f] > totals[top]) top = f;
  }
  return {sum, fields[top].name, true};
}

}  // namespace tolvo::search
