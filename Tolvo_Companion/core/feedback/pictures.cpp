#include "Tolvo_Companion/core/feedback/pictures.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::companion::feedback {

namespace {

// The picture drawn over white and scaled to w by h by averaging the source pixels each
// target pixel covers.
std::vector<uint8_t> draw(const Pixels& p, int w, int h) {
  std::vector<uint32_t> sum(size_t(w) * size_t(h) * 3, 0);
  std::vector<uint32_t> count(size_t(w) * size_t(h), 0);
  // The source columns each target column covers, as runs: the rows are then read in order.
  std::vector<int> first(size_t(w) + 1, p.width);
  for (int x = p.width - 1; x >= 0; --x) first[size_t(std::min(w - 1, int(int64_t(x) * w / p.width)))] = x;
  for (int t = w - 1; t >= 0; --t) first[size_t(t)] = std::min(first[size_t(t)], first[size_t(t) + 1]);
  for (int y = 0; y < p.height; ++y) {
    int ty = std::min(h - 1, int(int64_t(y) * h / p.height));
    const uint8_t* row = p.rgba.data() + size_t(y) * size_t(p.width) * 4;
    uint32_t* srow = sum.data() + size_t(ty) * size_t(w) * 3;
    uint32_t* crow = count.data() + size_t(ty) * size_t(w);
    for (int t = 0; t < w; ++t) {
      uint32_t r = 0, g = 0, b = 0;
      for (int x = first[size_t(t)]; x < first[size_t(t) + 1]; ++x) {
        const uint8_t* px = row + size_t(x) * 4;
        unsigned a = px[3];
        if (a == 255) {  // most pixels of a screenshot: nothing to blend
          r += px[0];
          g += px[1];
          b += px[2];
        } else {
          r += (px[0] * a + 255 * (255 - a) + 127) / 255;
          g += (px[1] * a + 255 * (255 - a) + 127) / 255;
          b += (px[2] * a + 255 * (255 - a) + 127) / 255;
        }
      }
      srow[size_t(t) * 3] += r;
      srow[size_t(t) * 3 + 1] += g;
      srow[size_t(t) * 3 + 2] += b;
      crow[t] += uint32_t(first[size_t(t) + 1] - first[size_t(t)]);
    }
  }
  std::vector<uint8_t> out(sum.size());
  for (size_t t = 0; t < count.size(); ++t)
    for (int c = 0; c < 3; ++c)
      out[t * 3 + size_t(c)] = count[t] ? uint8_t(sum[t * 3 + size_t(c)] / count[t]) : 255;
  // A target pixel no source pixel fell on (only when enlarging, which never happens) stays white.
  return out;
}

}  // namespace

std::optional<std::string> jpeg(const Pixels& p) {
  if (p.width < 1 || p.height < 1 || p.rgba.size() < size_t(p.width) * size_t(p.height) * 4) return std::nullopt;
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return std::nullopt;
  for (const auto& [side, quality] : kShrinkSteps) {
    auto [w, h] = scaled(p.width, p.height, side);
    auto rgb = draw(p, int(w), int(h));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    int q = int(std::lround(quality * 100));
    if (tjCompress2(tj.get(), rgb.data(), int(w), 0, int(h), TJPF_RGB, &buf, &size, TJSAMP_420, q, TJFLAG_ACCURATEDCT) !=
        0) {
      tjFree(buf);
      continue;
    }
    std::string file(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    if (file.size() <= kImageBudget) return file;
  }
  return std::nullopt;
}

void add(std::vector<FeedbackImage>& images, const std::vector<std::optional<Pixels>>& offered, std::string& note) {
  note.clear();
  int failed = 0;
  for (const auto& o : offered) {
    if (images.size() >= kMaxImages) break;
    std::optional<std::string> file = o ? jpeg(*o) : std::nullopt;
    if (!file) {
      ++failed;
      continue;
    }
    std::string id;
    for (unsigned char b : crypto::random_bytes(16)) id += fmt::format("{:02x}", b);
    images.push_back({std::move(id), std::move(*file), "image/jpeg"});
  }
  if (failed == 1) note = "One picture could not be added.";
  else if (failed > 1) note = std::to_string(failed) + " pictures could not be added.";
}

std::string model() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string line;
  std::getline(in, line);
  std::string m(str::trim(line));
  return m.empty() ? "Mac" : m;
}

}  // namespace tolvo::companion::feedback
