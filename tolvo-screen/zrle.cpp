#include "tolvo-screen/zrle.hpp"

#include <algorithm>
#include <cstring>

#include "tolvo-screen/rfb.hpp"

namespace tolvo::helper {

void Framebuffer::resize(int w, int h) {
  std::lock_guard l(lock);
  width = w;
  height = h;
  pixels.assign(static_cast<size_t>(w) * h * 4, 0);
}

bool Framebuffer::clipped(int x, int y, int w, int h) const {
  return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= width && y + h <= height;
}

void Framebuffer::put(int x, int y, int w, int h, const uint8_t* px, size_t len) {
  // An empty rectangle (a server may send one) has no pixels, and maybe no memory behind px.
  if (!clipped(x, y, w, h) || w == 0 || h == 0 || len < static_cast<size_t>(w) * h * 4) return;
  const size_t row = static_cast<size_t>(w) * 4;
  for (int r = 0; r < h; ++r) {
    std::memcpy(pixels.data() + (static_cast<size_t>(y + r) * width + x) * 4, px + r * row, row);
  }
}

void Framebuffer::take(int x, int y, int w, int h, std::vector<uint8_t>& px) {
  if (x == 0 && y == 0 && w == width && h == height && px.size() == pixels.size()) {
    pixels.swap(px);
  } else {
    put(x, y, w, h, px.data(), px.size());
  }
}

void Framebuffer::copy(int from_x, int from_y, int x, int y, int w, int h) {
  if (!clipped(from_x, from_y, w, h) || !clipped(x, y, w, h)) return;
  // Through a block of its own, so that overlapping source and target come out right.
  const size_t row = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> tmp(row * h);
  for (int r = 0; r < h; ++r) {
    std::memcpy(tmp.data() + r * row, pixels.data() + (static_cast<size_t>(from_y + r) * width + from_x) * 4, row);
  }
  put(x, y, w, h, tmp.data(), tmp.size());
}

namespace {

const char* const kShort = "The remote desktop sent short ZRLE data.";
const char* const kBadPalette = "The remote desktop sent a bad ZRLE palette.";

struct Reader {
  const uint8_t* p;
  size_t n, pos = 0;
  bool has(size_t k) const { return pos + k <= n; }
};

// A run length: 1 plus the bytes that follow, up to and with the first that is not 255.
bool run_length(Reader& r, size_t& len) {
  len = 1;
  for (;;) {
    if (!r.has(1)) return false;
    const uint8_t b = r.p[r.pos++];
    len += b;
    if (b != 255) return true;
  }
}

}  // namespace

Result<std::vector<uint8_t>> zrle_decode(const std::vector<uint8_t>& data, int width, int height) {
  std::vector<uint8_t> out;
  TRY_STATUS(zrle_decode(data.data(), data.size(), width, height, out));
  return out;
}

Status zrle_decode(const uint8_t* data, size_t n, int width, int height, std::vector<uint8_t>& out) {
  if (width <= 0 || height <= 0) {
    out.clear();
    return {};
  }
  // Only grown pixels are filled: every tile below writes all of its own.
  out.resize(static_cast<size_t>(width) * height * 4, 0xFF);
  Reader r{data, n};
  uint32_t palette[128];
  auto cpixel = [&](const uint8_t* c) { return uint32_t{c[0]} | (uint32_t{c[1]} << 8) | (uint32_t{c[2]} << 16) | 0xFF000000u; };
  for (int ty = 0; ty < height; ty += 64) {
    const int th = std::min(64, height - ty);
    for (int tx = 0; tx < width; tx += 64) {
      const int tw = std::min(64, width - tx);
      if (!r.has(1)) return fail(broken(kShort));
      const uint8_t sub = r.p[r.pos++];
      auto at = [&](int row, int col) { return out.data() + ((static_cast<size_t>(ty + row)) * width + tx + col) * 4; };
      const int total = tw * th;
      // Runs fill the tile in row order; a run longer than what is left ends at the tile's end.
      int run_row = 0, run_col = 0;
      auto fill = [&](size_t len, uint32_t px) {
        while (len > 0 && run_row < th) {
          const int take = static_cast<int>(std::min<size_t>(len, static_cast<size_t>(tw - run_col)));
          std::fill_n(reinterpret_cast<uint32_t*>(at(run_row, run_col)), take, px);
          len -= static_cast<size_t>(take);
          run_col += take;
          if (run_col == tw) {
            run_col = 0;
            ++run_row;
          }
        }
      };
      auto filled = [&] { return run_row >= th; };
      if (sub == 0) {
        if (!r.has(static_cast<size_t>(total) * 3)) return fail(broken(kShort));
        // Four bytes read for each three-byte pixel while a byte follows the tile's data.
        const bool spare = r.has(static_cast<size_t>(total) * 3 + 1);
        for (int row = 0; row < th; ++row) {
          uint8_t* d = at(row, 0);
          for (int col = 0; col < tw; ++col, r.pos += 3, d += 4) {
            if (spare) {
              uint32_t v;
              std::memcpy(&v, r.p + r.pos, 4);
              v |= 0xFF000000u;
              std::memcpy(d, &v, 4);
            } else {
              d[0] = r.p[r.pos];
              d[1] = r.p[r.pos + 1];
              d[2] = r.p[r.pos + 2];
              d[3] = 0xFF;
            }
          }
        }
      } else if (sub == 1) {
        if (!r.has(3)) return fail(broken(kShort));
        const uint32_t px = cpixel(r.p + r.pos);
        r.pos += 3;
        for (int row = 0; row < th; ++row) std::fill_n(reinterpret_cast<uint32_t*>(at(row, 0)), tw, px);
      } else if (sub <= 16) {
        const int size = sub;
        if (!r.has(static_cast<size_t>(size) * 3)) return fail(broken(kShort));
        for (int i = 0; i < size; ++i, r.pos += 3) palette[i] = cpixel(r.p + r.pos);
        const int bits = size == 2 ? 1 : size <= 4 ? 2 : 4;
        const size_t row_bytes = (static_cast<size_t>(tw) * bits + 7) / 8;
        if (!r.has(row_bytes * th)) return fail(broken(kShort));
        const uint32_t mask = (1u << bits) - 1;
        for (int row = 0; row < th; ++row) {
          const uint8_t* src = r.p + r.pos + row * row_bytes;
          uint32_t* d = reinterpret_cast<uint32_t*>(at(row, 0));
          uint32_t acc = 0;
          int left = 0;  // bits of acc not yet used; a row starts on a fresh byte
          for (int col = 0; col < tw; ++col) {
            if (left == 0) {
              acc = *src++;
              left = 8;
            }
            left -= bits;
            const uint32_t idx = (acc >> left) & mask;
            if (idx >= static_cast<uint32_t>(size)) return fail(broken(kBadPalette));
            d[col] = palette[idx];
          }
        }
        r.pos += row_bytes * th;
      } else if (sub == 128) {
        while (!filled()) {
          if (!r.has(3)) return fail(broken(kShort));
          const uint32_t px = cpixel(r.p + r.pos);
          r.pos += 3;
          size_t len;
          if (!run_length(r, len)) return fail(broken(kShort));
          fill(len, px);
        }
      } else if (sub >= 130) {
        const int size = sub - 128;
        if (!r.has(static_cast<size_t>(size) * 3)) return fail(broken(kShort));
        for (int i = 0; i < size; ++i, r.pos += 3) palette[i] = cpixel(r.p + r.pos);
        while (!filled()) {
          if (!r.has(1)) return fail(broken(kShort));
          const uint8_t b = r.p[r.pos++];
          const int idx = b & 0x7F;
          if (idx >= size) return fail(broken(kBadPalette));
          size_t len = 1;
          if (b >= 128 && !run_length(r, len)) return fail(broken(kShort));
          fill(len, palette[idx]);
        }
      } else {
        return fail(broken("The remote desktop sent a ZRLE tile this client does not read."));
      }
    }
  }
  return {};
}

}  // namespace tolvo::helper
