// Frames, the start line and the command lines of input events.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/screen/screen.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"
#include "lib/json/json.hpp"

namespace tolvo::screen {

namespace {

constexpr std::array<std::string_view, 3> kButtons{"left", "right", "middle"};
constexpr std::array<std::string_view, 5> kMods{"cmd", "option", "ctrl", "shift", "fn"};
constexpr std::array<std::string_view, 4> kScrollPhases{"began", "changed", "ended", "cancelled"};
constexpr std::array<std::string_view, 3> kMomentumPhases{"begin", "continue", "end"};
constexpr std::array<std::string_view, 27> kKeys{
    "return", "enter", "tab", "escape", "delete", "forwarddelete", "space", "left", "right",
    "up", "down", "home", "end", "pageup", "pagedown", "f1", "f2", "f3", "f4", "f5", "f6",
    "f7", "f8", "f9", "f10", "f11", "f12"};

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool latin1_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Text of at most kTextMax characters without controls or replacement characters.
std::string printable(std::string_view s) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < kTextMax;) {
    char32_t c = str::next_char(s, i);
    if (c == 0xfffd || latin1_control(c)) continue;
    str::append_utf8(out, c);
    ++kept;
  }
  return out;
}

// One whole character that shows: not white space, no control, no replacement character.
bool one_visible_char(std::string_view s) {
  char32_t c = 0;
  size_t n = str::decode_utf8(s, 0, c);
  if (n == 0 || n != s.size()) return false;
  return c != 0xfffd && !unicode::is_white_space(c) && !unicode::is_control(c) && !unicode::is_format(c);
}

// Lines are written with sorted keys and no spaces: an nlohmann::json object sorts itself.
std::string line_of(const nlohmann::json& j) { return json::text(j); }

}  // namespace

Frame Frame::make(uint8_t kind, std::string payload) {
  Frame f;
  f.kind = kind;
  f.data = std::make_shared<const std::string>(std::move(payload));
  return f;
}

bool Frame::key() const { return kind == kKindVideo && !data->empty() && ((*data)[0] & 1) != 0; }

FdReader::FdReader(int fd, size_t buffer) : fd_(fd), buf_(buffer, '\0') {}

Result<size_t> FdReader::read(char* p, size_t n) {
  if (at_ == end_) {
    // Reads at least as large as the buffer skip it.
    if (n >= buf_.size()) {
      for (;;) {
        ssize_t got = ::read(fd_, p, n);
        if (got >= 0) return size_t(got);
        if (errno != EINTR) return fail(errno_error("screen: read", "", errno));
      }
    }
    for (;;) {
      ssize_t got = ::read(fd_, buf_.data(), buf_.size());
      if (got == 0) return size_t(0);
      if (got > 0) {
        at_ = 0;
        end_ = size_t(got);
        break;
      }
      if (errno != EINTR) return fail(errno_error("screen: read", "", errno));
    }
  }
  size_t k = std::min(n, end_ - at_);
  std::copy_n(buf_.data() + at_, k, p);
  at_ += k;
  return k;
}

namespace {

// False at a clean end before any byte; ErrUnexpectedEnd at an end after some.
Result<bool> read_full(ByteReader& r, char* p, size_t n, bool inside) {
  size_t got = 0;
  while (got < n) {
    size_t k = TRY(r.read(p + got, n - got));
    if (k == 0) {
      if (got == 0 && !inside) return false;
      return fail(ErrUnexpectedEnd);
    }
    got += k;
  }
  return true;
}

}  // namespace

Result<Frame> read_frame(ByteReader& r) {
  std::array<char, 5> head{};
  if (!TRY(read_full(r, head.data(), head.size(), false))) return fail(ErrEnd);
  size_t n = (size_t(uint8_t(head[1])) << 24) | (size_t(uint8_t(head[2])) << 16) |
             (size_t(uint8_t(head[3])) << 8) | size_t(uint8_t(head[4]));
  if (n > kMaxFrame) return fail("screen: frame too large");
  std::string payload(n, '\0');
  if (n > 0) TRY(read_full(r, payload.data(), n, true));
  return Frame::make(uint8_t(head[0]), std::move(payload));
}

std::string frame_header(uint8_t kind, size_t n) {
  std::string h(5, '\0');
  h[0] = char(kind);
  h[1] = char((n >> 24) & 0xff);
  h[2] = char((n >> 16) & 0xff);
  h[3] = char((n >> 8) & 0xff);
  h[4] = char(n & 0xff);
  return h;
}

Status write_frame(const std::function<Status(std::string_view)>& write, const Frame& f) {
  TRY_STATUS(write(frame_header(f.kind, f.data->size())));
  if (f.data->empty()) return {};
  return write(*f.data);
}

std::string Options::start() const {
  nlohmann::json j{{"t", "start"}};
  if (fps > 0) j["fps"] = std::min(fps, 60);
  if (kbps > 0) j["kbps"] = std::clamp(kbps, 200, 20000);
  if (max_width > 0) j["maxw"] = std::clamp(max_width, 320, 7680);
  return line_of(j);
}

std::string clip_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = uint8_t(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c == '\t' || c == '\n' || !(c <= 0x1f || c == 0x7f)) {
      // C1 controls are two-byte sequences C2 80..C2 9F.
      if (c == 0xc2 && i + 1 < s.size() && uint8_t(s[i + 1]) >= 0x80 && uint8_t(s[i + 1]) <= 0x9f) {
        ++i;
        continue;
      }
      out.push_back(char(c));
    }
  }
  return out;
}

std::optional<std::string> Event::line() const {
  if (t == "move") {
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
    return line_of({{"t", "move"}, {"x", std::clamp(*x, 0.0, 1.0)}, {"y", std::clamp(*y, 0.0, 1.0)}});
  }
  if (t == "down" || t == "up") {
    if (!among(kButtons, b)) return std::nullopt;
    return line_of({{"b", b}, {"t", t}});
  }
  if (t == "click") {
    if (!among(kButtons, b)) return std::nullopt;
    return line_of({{"b", b}, {"n", std::clamp<int64_t>(n, 1, 3)}, {"t", "click"}});
  }
  if (t == "scroll") {
    auto fine = [](double v) { return std::isfinite(v) && std::fabs(v) <= 10000; };
    if (!fine(dx) || !fine(dy)) return std::nullopt;
    if (!ph.empty() && !among(kScrollPhases, ph)) return std::nullopt;
    if (!mo.empty() && !among(kMomentumPhases, mo)) return std::nullopt;
    if (!ph.empty() && !mo.empty()) return std::nullopt;
    if (dx == 0 && dy == 0 && ph.empty() && mo.empty()) return std::nullopt;
    nlohmann::json j{{"dx", dx}, {"dy", dy}, {"t", "scroll"}};
    if (!ph.empty()) j["ph"] = ph;
    if (!mo.empty()) j["mo"] = mo;
    return line_of(j);
  }
  if (t == "press") {
    std::string key = str::lower(k);
    if (!among(kKeys, key)) {
      if (!one_visible_char(k)) return std::nullopt;
      key = k;
    }
    std::vector<std::string> ms;
    for (const auto& m : mods) {
      if (!among(kMods, m)) return std::nullopt;
      if (std::find(ms.begin(), ms.end(), m) == ms.end()) ms.push_back(m);
    }
    return line_of({{"k", key}, {"mods", ms}, {"t", "press"}});
  }
  if (t == "text") {
    std::string p = printable(s);
    if (p.empty()) return std::nullopt;
    return line_of({{"s", p}, {"t", "text"}});
  }
  if (t == "clip") {
    if (s.size() > kClipMax || !str::valid_utf8(s)) return std::nullopt;
    return line_of({{"s", clip_text(s)}, {"t", "clip"}});
  }
  if (t == "clipsync" || t == "first") {
    if (!on) return std::nullopt;
    return line_of({{"on", *on}, {"t", t}});
  }
  if (t == "resize") {
    auto in = [](int64_t v) { return v >= kResizeMin && v <= kResizeMax; };
    if (w == 0 && h == 0) return line_of({{"h", 0}, {"t", "resize"}, {"w", 0}});
    if (!in(w) || !in(h)) return std::nullopt;
    return line_of({{"h", h & ~int64_t(1)}, {"t", "resize"}, {"w", w & ~int64_t(1)}});
  }
  return std::nullopt;
}

}  // namespace tolvo::screen
