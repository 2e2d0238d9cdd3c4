// The VNC client's own rules: DES, sizes, arguments, ZRLE tiles, the framebuffer, inflation.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tolvo-screen/rfb.hpp"
#include "tolvo-screen/vnc.hpp"
#include "tolvo-screen/zrle.hpp"

namespace tolvo::helper {
namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(HelperRfb, VncResponseIsDesWithMirroredKeyBytes) {
  // The classic DES vector: key 01 23 45 67 89 AB CD EF, whose bytes mirrored are the password's.
  const std::string password = "\u0080\u00C4\u00A2\u00E6\u0091\u00D5\u00B3\u00F7";
  EXPECT_EQ(hex(vnc_response("Now is the time ", password)), "3fa40e8a984d48156a271787ab8883f9");
  // Only the first 8 scalars count, and each its low 8 bits.
  EXPECT_EQ(vnc_response("Now is the time ", password + "more"), vnc_response("Now is the time ", password));
  EXPECT_EQ(vnc_response("0123456789abcdef", "\u0141"), vnc_response("0123456789abcdef", "A"));
  EXPECT_NE(vnc_response("0123456789abcdef", "secret"), vnc_response("0123456789abcdef", "secreT"));
}

TEST(HelperRfb, VideoSizesAndArguments) {
  EXPECT_EQ(vnc_video_size(2560, 1440, 1920), std::make_pair(1920, 1080));
  EXPECT_EQ(vnc_video_size(1024, 768, 1920), std::make_pair(1024, 768));
  EXPECT_EQ(vnc_video_size(1001, 751, 1920), std::make_pair(1000, 750));
  EXPECT_EQ(vnc_video_size(1, 1, 1920), std::make_pair(2, 2));
  struct Case {
    std::vector<std::string> rest;
    std::string host;
    int port;
  } cases[] = {
      {{"--host", "h", "--port", "5901"}, "h", 5901},
      {{"--port", "5901", "--host", "h"}, "h", 5901},
      {{"x", "--host", "h"}, "", 5900},
      {{"--port", "abc", "--host", "h"}, "h", 5900},
      {{"--port", "5901", "--port", ""}, "", 5900},
      {{"--port", "+5901"}, "", 5901},
      {{"--port", "-7"}, "", -7},
  };
  for (const auto& c : cases) {
    auto t = vnc_arguments(c.rest);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Pixel i of a decoded picture as 0xRRGGBB.
uint32_t rgb(const std::vector<uint8_t>& px, size_t i) {
  return (uint32_t{px[i * 4 + 2]} << 16) | (uint32_t{px[i * 4 + 1]} << 8) | px[i * 4];
}

TEST(HelperZrle, TilesOfEverySubEncoding) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<uint8_t> data;
    std::vector<uint32_t> want;  // the pixels, or empty when the failure is given
    const char* failure;
  } cases[] = {
      {"raw", 2, 1, bytes({0, 1, 2, 3, 4, 5, 6}), {0x030201, 0x060504}, nullptr},
      {"solid", 3, 1, bytes({1, 9, 8, 7}), {0x070809, 0x070809, 0x070809}, nullptr},
      // Two colours, 10 wide: two bytes a row, the last 6 bits unused.
      {"packed rows", 10, 2, bytes({2, 0, 0, 0, 255, 255, 255, 0b10000000, 0b01000000, 0b00000000, 0b11000000}),
       {0xFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFF, 0xFFFFFF}, nullptr},
      {"packed 4 colours", 4, 1, bytes({4, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 0b00011011}), {1, 2, 3, 4}, nullptr},
      {"bad packed index", 2, 1, bytes({3, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0b11000000}), {}, "The remote desktop sent a bad ZRLE palette."},
      // Plain RLE: 255, 255, 3 is a run of 514, cut at the tile's end.
      {"plain rle", 3, 1, bytes({128, 1, 0, 0, 0, 2, 0, 0, 255, 255, 3}), {1, 2, 2}, nullptr},
      // Palette RLE: 0x00 is entry 0 once, 0x81 0x01 entry 1 twice, 0x80 0x00 entry 0 once.
      {"palette rle", 4, 1, bytes({130, 5, 0, 0, 6, 0, 0, 0x00, 0x81, 0x01, 0x80, 0x00}), {5, 6, 6, 5}, nullptr},
      {"palette rle index", 1, 1, bytes({130, 5, 0, 0, 6, 0, 0, 0x05}), {}, "The remote desktop sent a bad ZRLE palette."},
      {"short solid", 1, 1, bytes({1}), {}, "The remote desktop sent short ZRLE data."},
      {"short run", 2, 1, bytes({128, 1, 0, 0, 255}), {}, "The remote desktop sent short ZRLE data."},
      {"no tile", 1, 1, bytes({}), {}, "The remote desktop sent short ZRLE data."},
      {"17", 1, 1, bytes({17, 0, 0, 0}), {}, "The remote desktop sent a ZRLE tile this client does not read."},
      {"129", 1, 1, bytes({129, 0, 0, 0}), {}, "The remote desktop sent a ZRLE tile this client does not read."},
      // 65 × 1: a tile of 64 and one of 1.
      {"two tiles", 65, 1, [] {
         auto d = bytes({1, 1, 0, 0});
         auto b = bytes({1, 2, 0, 0});
         d.insert(d.end(), b.begin(), b.end());
         return d;
       }(), [] {
         std::vector<uint32_t> v(64, 1);
         v.push_back(2);
         return v;
       }(), nullptr},
  };
  for (const auto& c : cases) {
    auto r = zrle_decode(c.data, c.w, c.h);
    if (c.failure != nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.failure) << c.name;
      EXPECT_EQ(rfb_code_word(r.error()), "remote_protocol");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->size(), c.want.size() * 4) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(rgb(*r, i), c.want[i]) << c.name << " pixel " << i;
      EXPECT_EQ((*r)[i * 4 + 3], 0xFF) << c.name;
    }
  }
  EXPECT_TRUE(zrle_decode({}, 0, 5)->empty());
}

TEST(HelperZrle, FramebufferPutAndOverlappingCopy) {
  Framebuffer fb(4, 2);
  const std::vector<uint8_t> row = bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
  fb.put(0, 0, 4, 1, row.data(), row.size());
  fb.copy(0, 0, 1, 0, 3, 1);  // onto itself, one to the right
  EXPECT_EQ(std::vector<uint8_t>(fb.pixels.begin(), fb.pixels.begin() + 16),
            bytes({1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  const auto before = fb.pixels;
  fb.put(3, 0, 2, 1, row.data(), row.size());  // past the right edge
  fb.copy(2, 1, 0, 0, 3, 1);                   // a source past the edge
  fb.put(0, 1, 2, 1, row.data(), 4);           // too few bytes
  fb.put(1, 1, 0, 0, nullptr, 0);              // an empty rectangle, with no memory behind it
  std::vector<uint8_t> none;
  fb.take(2, 0, 0, 2, none);
  EXPECT_EQ(fb.pixels, before);
  EXPECT_TRUE(fb.clipped(0, 0, 4, 2));
  EXPECT_FALSE(fb.clipped(-1, 0, 1, 1));
}

TEST(HelperZrle, InflaterKeepsOneStreamAndDropsTheHeaderOnce) {
  // A zlib stream of two rectangles, flushed between them as servers do.
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  std::string out(4096, '\0');
  auto deflate_part = [&](const std::string& in) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    return out.substr(0, out.size() - z.avail_out);
  };
  const std::string a = deflate_part(std::string(1000, 'a')), b = deflate_part(std::string(500, 'b'));
  deflateEnd(&z);
  Inflater inf;
  EXPECT_TRUE(inf.inflate(a.substr(0, 1), 1000)->empty());  // a header byte alone
  auto first = inf.inflate(a.substr(1), 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), std::string(1000, 'a'));
  auto second = inf.inflate(b, 500);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->begin(), second->end()), std::string(500, 'b'));
  EXPECT_EQ(inf.inflate("\xff\xff\xff\xff", 10).error().message(), "The remote desktop's pixels did not decompress.");
}

TEST(HelperZrle, InflaterStopsAtMoreThanThePictureHolds) {
  std::string big(300000, 'x'), packed(compressBound(big.size()), '\0');
  uLongf n = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(big.data()), big.size()), Z_OK);
  Inflater inf;
  auto r = inf.inflate(packed.substr(0, n), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The remote desktop sent more pixels than its picture holds.");
}

}  // namespace
}  // namespace tolvo::helper
