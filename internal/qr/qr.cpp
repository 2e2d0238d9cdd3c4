#include "internal/qr/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lib/base/errno.hpp"

namespace tolvo::qr {

Result<Code> Code::encode(std::string_view text) {
  if (text.empty()) return fail("qr: nothing to encode");
  // Byte mode takes any bytes, a NUL included, and is what links are in anyway.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> q(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!q) {
    if (errno == ERANGE) return failf("qr: {} bytes do not fit in a QR code", text.size());
    return fail(errno_error("qr: encode", "", errno));
  }
  Code c;
  c.version_ = q->version;
  c.width_ = q->width;
  c.dark_.resize(static_cast<size_t>(q->width) * q->width);
  for (size_t i = 0; i < c.dark_.size(); ++i) c.dark_[i] = (q->data[i] & 1) != 0;
  return c;
}

bool Code::dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= width_) return false;
  return dark_[static_cast<size_t>(y) * width_ + x];
}

Result<std::string> Code::png(int size) const {
  const int modules = width_ + 2 * kQuietZone;
  const int side = std::max(size, modules);
  const int scale = side / modules;
  const int origin = (side - width_ * scale) / 2;  // leftover pixels widen the quiet zone evenly
  std::vector<uint8_t> pixels(static_cast<size_t>(side) * side, 0xFF);
  for (int y = 0; y < width_; ++y) {
    for (int x = 0; x < width_; ++x) {
      if (!dark(x, y)) continue;
      for (int py = 0; py < scale; ++py) {
        auto* row = &pixels[static_cast<size_t>(origin + y * scale + py) * side + origin + x * scale];
        std::memset(row, 0, static_cast<size_t>(scale));
      }
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  // The first call measures, the second writes.
  std::string out;
  png_alloc_size_t bytes = 0;
  for (void* into : {static_cast<void*>(nullptr), static_cast<void*>(&out)}) {
    if (into != nullptr) out.resize(bytes);
    if (!png_image_write_to_memory(&image, into != nullptr ? out.data() : nullptr, &bytes, 0, pixels.data(),
                                   side, nullptr)) {
      std::string why = image.message;
      png_image_free(&image);
      return failf("qr: png: {}", why);
    }
  }
  out.resize(bytes);
  return out;
}

std::string Code::terminal() const {
  static constexpr const char* kGlyphs[4] = {" ", "\u2584", "\u2580", "\u2588"};  // [top * 2 + bottom]
  const int from = -kQuietZone, to = width_ + kQuietZone;
  std::string out;
  for (int y = from; y < to; y += 2) {
    for (int x = from; x < to; ++x) out += kGlyphs[(dark(x, y) ? 2 : 0) + (dark(x, y + 1) ? 1 : 0)];
    out += '\n';
  }
  return out;
}

Result<std::string> link_png(std::string_view link) {
  auto code = TRY(Code::encode(link));
  return code.png(kImageSize);
}

}  // namespace tolvo::qr
