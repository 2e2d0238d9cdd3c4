#include "Tolvo_Companion/core/text/graphemes.hpp"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::companion {
namespace {

// A break iterator is costly to make and not shared between threads: one per thread.
icu::BreakIterator* characters() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) b.reset();
    return b;
  }();
  return it.get();
}

// Calls each(byte offset) at every cluster end of text until it returns false.
template <class F>
void each_end(std::string_view text, F&& each) {
  if (text.empty()) return;
  auto* it = characters();
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &st);
  if (!it || U_FAILURE(st)) {
    utext_close(ut);
    // Without ICU's rules, code points are the nearest count.
    for (size_t i = 0; i < text.size();) {
      str::next_char(text, i);
      if (!each(i)) return;
    }
    return;
  }
  it->setText(ut, st);
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
    if (!each(size_t(end))) break;
  utext_close(ut);
}

}  // namespace

std::size_t grapheme_count(std::string_view text) {
  // Plain ASCII without CR LF pairs is one cluster a byte: no rules to run.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c > '\r' && static_cast<unsigned char>(c) < 0x80; }))
    return text.size();
  std::size_t n = 0;
  each_end(text, [&](size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string_view grapheme_prefix(std::string_view text, std::size_t n) {
  if (n == 0) return text.substr(0, 0);
  std::size_t seen = 0, cut = text.size();
  each_end(text, [&](size_t end) {
    if (++seen < n) return true;
    cut = end;
    return false;
  });
  return text.substr(0, cut);
}

namespace {
template <class Is>
std::string_view trim_by(std::string_view text, Is&& is) {
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t i = b;
    if (!is(str::next_char(text, i))) break;
    b = i;
  }
  while (e > b) {
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    size_t i = s;
    if (!is(str::next_char(text, i)) || i != e) break;
    e = s;
  }
  return text.substr(b, e - b);
}
}  // namespace

std::string_view trim_space(std::string_view text) { return trim_by(text, unicode::is_white_space); }

std::string_view trim_blank(std::string_view text) {
  return trim_by(text, [](char32_t c) { return c == U'\t' || u_charType(UChar32(c)) == U_SPACE_SEPARATOR; });
}

namespace {
std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}
}  // namespace

std::string upper_first(std::string_view text) {
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (!text.empty() && ascii(text[0]) && (text.size() == 1 || ascii(text[1]))) {
    std::string out(text);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    return out;
  }
  auto first = grapheme_prefix(text, 1);
  return utf8(unicode(first).toUpper(icu::Locale::getRoot())) + std::string(text.substr(first.size()));
}

std::string lower_text(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }

}  // namespace tolvo::companion
