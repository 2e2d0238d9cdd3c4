#include "tolvo-screen/input.hpp"

#include <cmath>
#include <limits>

#include "lib/base/strings.hpp"

namespace tolvo::helper {

bool LocalUse::ignores_phone(double since_local, double since_posted, bool phone_first) {
  if (phone_first) return false;
  if (since_local >= kHold) return false;
  return since_posted - since_local > kEcho;
}

bool LocalUse::warns(double since_warned) { return since_warned > kWarnEvery; }

std::vector<std::u32string> text_chunks(std::string_view text, size_t max_units) {
  std::vector<std::u32string> out;
  std::u32string cur;
  size_t cur_units = 0;
  auto units = [](char32_t c) -> size_t { return c > 0xFFFF ? 2 : 1; };
  auto add = [&](const std::u32string& piece, size_t n) {
    if (!cur.empty() && cur_units + n > max_units) {
      out.push_back(std::move(cur));
      cur.clear();
      cur_units = 0;
    }
    cur += piece;
    cur_units += n;
  };
  // Characters are approximated as a scalar and the combining, joining and modifying scalars
  // that follow it, which keeps flags, emoji sequences and accents whole.
  auto joins = [](char32_t c, char32_t prev) {
    return (c >= 0x300 && c <= 0x36F) || c == 0x200D || prev == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x20D0 && c <= 0x20FF);
  };
  std::vector<char32_t> scalars;
  for (size_t i = 0; i < text.size();) scalars.push_back(str::next_char(text, i));
  for (size_t i = 0; i < scalars.size();) {
    size_t j = i + 1;
    bool flag = scalars[i] >= 0x1F1E6 && scalars[i] <= 0x1F1FF;
    if (flag && j < scalars.size() && scalars[j] >= 0x1F1E6 && scalars[j] <= 0x1F1FF) ++j;
    while (j < scalars.size() && joins(scalars[j], scalars[j - 1])) ++j;
    std::u32string ch(scalars.begin() + static_cast<long>(i), scalars.begin() + static_cast<long>(j));
    size_t n = 0;
    for (char32_t c : ch) n += units(c);
    if (n <= max_units) {
      add(ch, n);
    } else {
      for (char32_t c : ch) add(std::u32string(1, c), units(c));
    }
    i = j;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

uint32_t keysym_of(char32_t c) {
  if (c == 0x0A) return 0xFF0D;
  if (c == 0x09) return 0xFF09;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

uint32_t named_keysym(std::string_view name) {
  static const std::pair<std::string_view, uint32_t> kNamed[] = {
      {"return", 0xFF0D}, {"enter", 0xFF8D}, {"tab", 0xFF09},    {"escape", 0xFF1B},   {"delete", 0xFF08},
      {"forwarddelete", 0xFFFF}, {"space", 0x20}, {"left", 0xFF51}, {"up", 0xFF52},    {"right", 0xFF53},
      {"down", 0xFF54},   {"home", 0xFF50},  {"end", 0xFF57},    {"pageup", 0xFF55},   {"pagedown", 0xFF56},
      {"f1", 0xFFBE},     {"f2", 0xFFBF},    {"f3", 0xFFC0},     {"f4", 0xFFC1},       {"f5", 0xFFC2},
      {"f6", 0xFFC3},     {"f7", 0xFFC4},    {"f8", 0xFFC5},     {"f9", 0xFFC6},       {"f10", 0xFFC7},
      {"f11", 0xFFC8},    {"f12", 0xFFC9}};
  for (const auto& [n, k] : kNamed) {
    if (n == name) return k;
  }
  return 0;
}

std::vector<int> Wheel::clicks(double dx, double dy) {
  std::vector<int> out;
  // A wheel click is a whole 40 pixels; a distance no 32-bit wheel value holds is dropped whole.
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(std::round(dx)) > kMax || std::fabs(std::round(dy)) > kMax) {
    return out;
  }
  rest_y += dy;
  rest_x += dx;
  while (std::fabs(rest_y) >= 40) {
    out.push_back(rest_y > 0 ? 5 : 4);
    rest_y += rest_y > 0 ? -40 : 40;
  }
  while (std::fabs(rest_x) >= 40) {
    out.push_back(rest_x > 0 ? 7 : 6);
    rest_x += rest_x > 0 ? -40 : 40;
  }
  return out;
}

}  // namespace tolvo::helper
