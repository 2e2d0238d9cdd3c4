// The ZRLE stream through zlib as raw DEFLATE; the 2-byte zlib header is dropped here.
#include <zlib.h>

#include "tolvo-screen/rfb.hpp"
#include "tolvo-screen/zrle.hpp"

namespace tolvo::helper {

struct Inflater::Impl {
  z_stream z{};
  bool ready = false;
  size_t header_left = 2;
};

Inflater::Inflater() : impl_(std::make_unique<Impl>()) { impl_->ready = inflateInit2(&impl_->z, -15) == Z_OK; }

Inflater::~Inflater() {
  if (impl_->ready) inflateEnd(&impl_->z);
}

Result<std::vector<uint8_t>> Inflater::inflate(std::string_view data, size_t expect) {
  std::vector<uint8_t> out;
  out.resize(TRY(inflate(data, expect, out)));
  return out;
}

Result<size_t> Inflater::inflate(std::string_view data, size_t expect, std::vector<uint8_t>& out) {
  constexpr size_t kChunk = 65536;
  auto& m = *impl_;
  if (!m.ready) return fail(broken("The decompressor did not start."));
  if (data.empty()) return 0;
  const size_t drop = std::min(m.header_left, data.size());
  data.remove_prefix(drop);
  m.header_left -= drop;
  const size_t limit = expect + kChunk;
  // Grown (and so zeroed) once for the largest rectangle, then reused as it is.
  if (out.size() < expect + kChunk) out.resize(expect + kChunk);
  m.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  m.z.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    // Inflates straight into the result, one chunk of room at a time.
    if (out.size() < used + kChunk) out.resize(used + kChunk);
    m.z.next_out = out.data() + used;
    m.z.avail_out = static_cast<uInt>(kChunk);
    const uInt in_before = m.z.avail_in;
    const int ret = ::inflate(&m.z, Z_SYNC_FLUSH);
    const size_t produced = kChunk - m.z.avail_out;
    used += produced;
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
      return fail(broken("The remote desktop's pixels did not decompress."));
    }
    if (used > limit) return fail(broken("The remote desktop sent more pixels than its picture holds."));
    if (ret == Z_STREAM_END) break;
    if (produced == kChunk) continue;
    if (m.z.avail_in == 0 || (in_before == m.z.avail_in && produced == 0)) break;
  }
  return used;
}

}  // namespace tolvo::helper
