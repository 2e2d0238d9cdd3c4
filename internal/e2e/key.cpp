#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/handshake.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::e2e {

namespace fs = std::filesystem;

const Random& secure_random() {
  static const Random r = [](std::span<uint8_t> out) -> Status {
    crypto::random_fill(out);
    return {};
  };
  return r;
}

Result<PublicKey> parse_public(std::string_view raw) {
  if (raw.size() != kKeyLen) return fail(ErrFrame);
  return PublicKey{bytes32(raw)};
}

Result<PublicKey> parse_public_b64(std::string_view text) {
  auto raw = crypto::base64_decode(text, crypto::B64::Std);
  if (!raw) return fail(ErrFrame);
  return parse_public(*raw);
}

namespace {

// The key a file holds, or nullopt when it holds none: not JSON, no "private" text, not padded
// standard base64, or not 32 bytes.
std::optional<PrivateKey> parse_key_file(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("private");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto raw = crypto::base64_decode(it->get_ref<const std::string&>(), crypto::B64::Std);
  if (!raw || raw->size() != kKeyLen) return std::nullopt;
  return PrivateKey{bytes32(*raw)};
}

}  // namespace

Result<PrivateKey> load_or_create(const fs::path& dir, log::Logger& log) {
  const fs::path path = dir / "e2e.json";
  auto text = files::read_stored(path);
  if (!text && !text.error().is(files::ErrTooLarge)) return fail(Error::wrap("e2e: read the key", text.error()));
  if (!text || *text) {
    if (text) {
      if (auto key = parse_key_file(**text)) return *key;
    }
    // A file that is there but holds no key: keep it for whoever wants to look into it, rather
    // than overwrite what may be the one copy of the key the phones know. Its copies have always
    // carried the compact stamp.
    TRY_WRAP(files::set_aside_damaged(path, log, "e2e", files::Stamp::Compact), "e2e: set the key aside");
  }

  PrivateKey key;
  crypto::random_fill(key.bytes);
  std::string file = "{\"private\":\"" + crypto::base64_encode(view(key.bytes), crypto::B64::Std) + "\"}";
  TRY_WRAP(files::make_dirs(dir), "e2e: make the data folder");
  // Temp, fsync and rename: a crash mid-write leaves the old state, never a torn key.
  TRY_WRAP(files::write_atomic(path, file, fs::perms(0600)), "e2e: write the key");
  return key;
}

}  // namespace tolvo::e2e
