// The inner frames a phone seals into data frames: what the bridge decodes it must encode back
// to a frame that decodes the same, and encoding that again changes nothing.
#include "fuzz/fuzz.hpp"
#include "internal/relay/agent_impl.hpp"

namespace tolvo::fuzz {
namespace {

bool same(const relay::Inner& a, const relay::Inner& b) {
  return a.t == b.t && a.id == b.id && a.m == b.m && a.p == b.p && a.q == b.q && a.h == b.h && a.b == b.b &&
         a.more == b.more && a.s == b.s && a.e == b.e;
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto f = relay::decode_inner(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) return 0;
  std::string once = relay::encode_inner(*f);
  auto back = relay::decode_inner(once);
  if (!back) fuzz::broken("an encoded frame does not decode");
  if (!fuzz::same(*f, *back)) fuzz::broken("a frame changed on its way back");
  if (relay::encode_inner(*back) != once) fuzz::broken("encoding is not stable");
  return 0;
}
