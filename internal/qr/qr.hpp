#pragma once
// QR codes at error-correction level M, drawn as PNG images and as compact terminal text.
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::qr {

// Light modules around the symbol, as scanners expect.
inline constexpr int kQuietZone = 4;
// The side of a PNG in pixels, unless the symbol and its quiet zone need more.
inline constexpr int kImageSize = 256;

class Code {
 public:
  // The text's bytes in the smallest symbol that holds them.
  static Result<Code> encode(std::string_view text);

  int version() const { return version_; }
  // Modules per side, without the quiet zone.
  int width() const { return width_; }
  // x is the column and y the row, both from the top left; outside the symbol is light.
  bool dark(int x, int y) const;

  // Dark modules on white with the quiet zone, size by size pixels (more only when the symbol
  // does not fit), each module a whole number of pixels and the symbol centred.
  Result<std::string> png(int size = kImageSize) const;
  // Two module rows per line with half blocks, dark as the glyphs and light as spaces (not
  // inverted), the quiet zone included; every line ends with a line break.
  std::string terminal() const;

 private:
  int version_ = 0;
  int width_ = 0;
  std::vector<bool> dark_;  // row by row
};

// The PNG of a link's code at the default size, as the invite pages show it.
Result<std::string> link_png(std::string_view link);

}  // namespace tolvo::qr
