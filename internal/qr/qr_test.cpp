#include "internal/qr/qr.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "lib/base/strings.hpp"

namespace tolvo::qr {
namespace {

// Byte mode at level M holds 14 bytes in version 1, 26 in version 2, 42 in version 3 and 2331
// in version 40.
TEST(Qr, TheSmallestVersionThatHoldsTheText) {
  struct Case {
    size_t bytes;
    int version;
  } cases[] = {{1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {42, 3}, {43, 4}, {2331, 40}};
  for (const auto& tc : cases) {
    auto c = Code::encode(std::string(tc.bytes, 'a'));
    ASSERT_TRUE(c) << tc.bytes << ": " << c.error().message();
    EXPECT_EQ(c->version(), tc.version) << tc.bytes;
    EXPECT_EQ(c->width(), 17 + 4 * tc.version) << tc.bytes;
  }
  EXPECT_TRUE(Code::encode(std::string("a\0b", 3)));
  EXPECT_FALSE(Code::encode(""));
  auto big = Code::encode(std::string(2332, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("qr: ", 0), 0u) << big.error().message();
}

TEST(Qr, ModulesAreInPlace) {
  auto c = Code::encode("http://192.168.1.20:8787/");
  ASSERT_TRUE(c);
  const int w = c->width();
  // Finder patterns: a dark ring, a light ring, a dark centre, in three corners.
  for (auto [ox, oy] : {std::pair{0, 0}, {w - 7, 0}, {0, w - 7}}) {
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(c->dark(ox + i, oy) && c->dark(ox + i, oy + 6) && c->dark(ox, oy + i) && c->dark(ox + 6, oy + i));
    }
    EXPECT_FALSE(c->dark(ox + 1, oy + 1));
    EXPECT_TRUE(c->dark(ox + 3, oy + 3));
  }
  // Timing patterns alternate along row 6 and column 6, and the lone dark module sits above
  // the bottom left finder.
  for (int i = 8; i < w - 8; ++i) {
    EXPECT_EQ(c->dark(i, 6), i % 2 == 0) << i;
    EXPECT_EQ(c->dark(6, i), i % 2 == 0) << i;
  }
  EXPECT_TRUE(c->dark(8, w - 8));
  EXPECT_FALSE(c->dark(-1, 0));
  EXPECT_FALSE(c->dark(0, w));
}

struct Image {
  png_uint_32 width = 0, height = 0;
  std::vector<uint8_t> gray;
};

// Reads a PNG back through libpng, as gray pixels.
Image read_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> gray(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, gray.data(), 0, nullptr)) return out;
  out.width = image.width;
  out.height = image.height;
  out.gray = std::move(gray);
  return out;
}

uint32_t big_endian(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

TEST(Qr, PngIsTheSymbolOnWhite) {
  struct Case {
    std::string text;
    int size, side;
  } cases[] = {
      {"https://example.test/join#v1.abc", kImageSize, kImageSize},
      {std::string(2331, 'a'), kImageSize, kImageSize},  // 185 modules with the quiet zone
      {"x", 10, 21 + 2 * kQuietZone},                    // too small: one pixel a module
  };
  for (const auto& tc : cases) {
    auto c = Code::encode(tc.text);
    ASSERT_TRUE(c);
    auto png = c->png(tc.size);
    ASSERT_TRUE(png) << png.error().message();
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(*png, 16), static_cast<uint32_t>(tc.side));
    EXPECT_EQ(big_endian(*png, 20), static_cast<uint32_t>(tc.side));

    Image img = read_png(*png);
    ASSERT_EQ(img.width, static_cast<png_uint_32>(tc.side));
    ASSERT_EQ(img.height, static_cast<png_uint_32>(tc.side));
    const int modules = c->width() + 2 * kQuietZone;
    const int scale = tc.side / modules;
    const int origin = (tc.side - c->width() * scale) / 2;
    ASSERT_GE(origin, kQuietZone * scale);
    auto px = [&](int x, int y) { return img.gray[static_cast<size_t>(y) * img.width + x]; };
    for (int y = 0; y < tc.side; ++y) {
      for (int x = 0; x < tc.side; ++x) {
        int mx = x - origin < 0 ? -1 : (x - origin) / scale, my = y - origin < 0 ? -1 : (y - origin) / scale;
        ASSERT_EQ(px(x, y), c->dark(mx, my) ? 0 : 0xFF) << tc.size << " at " << x << "," << y;
      }
    }
  }
}

TEST(Qr, TerminalTextHoldsTwoRowsALine) {
  for (const char* text : {"x", "http://192.168.1.20:8787/"}) {
    auto c = Code::encode(text);
    ASSERT_TRUE(c);
    const int side = c->width() + 2 * kQuietZone;
    auto lines = str::split(c->terminal(), '\n');
    ASSERT_EQ(lines.back(), "") << "every line ends with a line break";
    lines.pop_back();
    ASSERT_EQ(static_cast<int>(lines.size()), (side + 1) / 2);
    for (size_t row = 0; row < lines.size(); ++row) {
      std::vector<char32_t> cells;
      for (size_t i = 0; i < lines[row].size();) {
        char32_t cp = 0;
        size_t n = str::decode_utf8(lines[row], i, cp);
        ASSERT_GT(n, 0u);
        cells.push_back(cp);
        i += n;
      }
      ASSERT_EQ(static_cast<int>(cells.size()), side) << row;
      for (int x = 0; x < side; ++x) {
        int mx = x - kQuietZone, my = static_cast<int>(row) * 2 - kQuietZone;
        bool top = c->dark(mx, my), bottom = c->dark(mx, my + 1);
        char32_t want = top ? (bottom ? U'\u2588' : U'\u2580') : (bottom ? U'\u2584' : U' ');
        ASSERT_EQ(cells[x], want) << row << "," << x;
      }
    }
  }
}

}  // namespace
}  // namespace tolvo::qr
