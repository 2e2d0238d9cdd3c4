#include "internal/e2e/e2e.hpp"
#include "internal/e2e/handshake.hpp"
#include "internal/e2e/labels.hpp"

namespace tolvo::e2e {

namespace {

// Every box is sealed once under a key of its own fresh ephemeral key, so the nonce is fixed.
const crypto::GcmNonce kZeroNonce{};

// head(kind) and the ephemeral public key: the first 35 bytes of every box.
std::string box_start(uint8_t kind, const PublicKey& eph) {
  auto h = head(kind);
  std::string out(view(h));
  out += view(eph.bytes);
  return out;
}

Result<PrivateKey> ephemeral(const Random& random) {
  PrivateKey k;
  TRY_STATUS(random(k.bytes));
  return k;
}

}  // namespace

Result<std::string> seal_to(const PublicKey& to, std::string_view data) { return seal_to(to, data, secure_random()); }

Result<std::string> seal_to(const PublicKey& to, std::string_view data, const Random& random) {
  if (data.size() > kMaxBoxPlain) return fail(ErrSize);
  PrivateKey eph = TRY(ephemeral(random));
  Bytes32 shared = TRY(dh(eph, to));
  Bytes32 key;
  // No salt: HKDF's 32 zero bytes, written out so no reading of "empty" can differ.
  static const std::string kNoSalt(32, '\0');
  TRY_WRAP(crypto::hkdf_sha256(view(shared), kNoSalt, kPairboxLabel, key), "e2e: pairing box key");
  std::string box = box_start(kKindBox, eph.public_key());
  std::string aad = box + std::string(view(to.bytes));
  crypto::Aead(key).seal(kZeroNonce, aad, data, box);
  return box;
}

Result<Bytes32> account_key(const Bytes32& shared, const PublicKey& eph, const PublicKey& recipient,
                            std::string_view code) {
  std::string info(kAccountLabel);
  info += view(eph.bytes);
  info += view(recipient.bytes);
  Bytes32 key;
  TRY_WRAP(crypto::hkdf_sha256(view(shared), code, info, key), "e2e: account box key");
  return key;
}

Result<std::string> seal_account(const PublicKey& to, std::string_view code, std::string_view bundle) {
  return seal_account(to, code, bundle, secure_random());
}

Result<std::string> seal_account(const PublicKey& to, std::string_view code, std::string_view bundle,
                                 const Random& random) {
  if (bundle.size() > kMaxAccountPlain) return fail(ErrSize);
  if (code.empty()) return fail(ErrBox);
  PrivateKey eph = TRY(ephemeral(random));
  Bytes32 shared = TRY(dh(eph, to));
  PublicKey eph_pub = eph.public_key();
  Bytes32 key = TRY(account_key(shared, eph_pub, to, code));
  std::string box = box_start(kKindAccount, eph_pub);
  std::string aad = box + std::string(view(to.bytes)) + std::string(code);
  crypto::Aead(key).seal(kZeroNonce, aad, bundle, box);
  return box;
}

Result<std::string> open_account(const PrivateKey& own, std::string_view code, std::string_view box) {
  if (box.size() < kAccountHead + kTagLen || !has_head(box, kKindAccount) || code.empty()) return fail(ErrBox);
  PublicKey eph{bytes32(box, 3)};
  auto shared = dh(own, eph);
  if (!shared) return fail(ErrBox);
  PublicKey me = own.public_key();
  auto key = account_key(*shared, eph, me, code);
  if (!key) return fail(ErrBox);
  std::string aad = std::string(box.substr(0, kAccountHead)) + std::string(view(me.bytes)) + std::string(code);
  std::string bundle;
  if (!crypto::Aead(*key).open(kZeroNonce, aad, box.substr(kAccountHead), bundle)) return fail(ErrBox);
  if (bundle.size() > kMaxAccountPlain) return fail(ErrSize);
  return bundle;
}

}  // namespace tolvo::e2e
