#include "internal/relay/pairbox.hpp"

#include "lib/crypto/crypto.hpp"

namespace tolvo::relay {

Result<nlohmann::json> pairbox_frame(std::string_view pairing, std::string_view sealed) {
  bool id_ok = pairing.size() == 32;
  for (char c : pairing) id_ok = id_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!id_ok) return fail("relay: pairing id must be 32 lower-case hex digits");
  if (sealed.empty() || sealed.size() > kMaxPairbox || sealed.size() % 4 != 0)
    return fail("relay: the box does not fit the mailbox");
  if (!crypto::base64_decode(sealed, crypto::B64::Std)) return fail("relay: the box is not base64");
  return nlohmann::json{{"t", "pairbox"}, {"pairing", pairing}, {"sealed", sealed}};
}

Status send_pairbox(std::string_view pairing, std::string_view sealed, const PairboxWay& way) {
  auto frame = TRY(pairbox_frame(pairing, sealed));
  if (!way.up || !way.up()) return fail(ErrNotUp);
  if (way.flush) TRY_STATUS(way.flush());
  return way.send(frame);
}

}  // namespace tolvo::relay
