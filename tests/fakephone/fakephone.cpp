#include "tests/fakephone/fakephone.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tolvo::fakephone {

std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> unb64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string wrap(std::string_view id_hex, std::string_view frame) {
  std::string out(1, '\x01');
  for (size_t i = 0; i + 1 < id_hex.size(); i += 2) {
    out += static_cast<char>(nibble(id_hex[i]) << 4 | nibble(id_hex[i + 1]));
  }
  return out + std::string(frame);
}

std::optional<std::pair<std::string, std::string>> unwrap(std::string_view msg) {
  if (msg.size() < 9 || msg[0] != '\x01') return std::nullopt;
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (size_t i = 1; i < 9; ++i) {
    auto b = static_cast<unsigned char>(msg[i]);
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return std::make_pair(id, std::string(msg.substr(9)));
}

std::string discovery_tag(std::string_view phone_priv, std::string_view mac_pub, std::string_view computer_id,
                          int64_t epoch) {
  std::string secret = e2e_phone::shared(phone_priv, mac_pub);
  if (secret.empty()) return "";
  std::string key = e2e_phone::hkdf(secret, "pelk-mobile find v1", computer_id, 32);
  std::string msg = "pelk-tags v2|" + std::to_string(epoch);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &n);
  // Six bytes make eight base64 characters with no padding; then the URL-safe alphabet.
  std::string t = b64(std::string_view(reinterpret_cast<const char*>(mac), 6));
  for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return t;
}

Phone::Phone(std::string long_term_priv) : phone_(std::move(long_term_priv)) {}

namespace {
std::string fresh32() {
  std::string b(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), 32);
  return b;
}
}  // namespace

std::string Phone::hello() { return phone_.hello(fresh32(), fresh32()); }

std::string Phone::join_hello() { return phone_.join_hello(fresh32(), fresh32()); }

bool Phone::finish(std::string_view mac_pub, std::string_view reply, std::string_view psk) {
  auto ch = phone_.finish(mac_pub, reply, psk);
  if (!ch) return false;
  ch_ = *ch;
  return true;
}

std::optional<nlohmann::json> Phone::open(std::string_view frame) {
  auto plain = ch_.open(frame);
  if (!plain) return std::nullopt;
  auto j = nlohmann::json::parse(*plain, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

nlohmann::json Phone::request(int64_t id, std::string method, std::string path,
                              std::map<std::string, std::string> headers, std::string body) {
  nlohmann::json f{{"t", "req"}, {"id", id}, {"m", std::move(method)}, {"p", std::move(path)}};
  if (!headers.empty()) f["h"] = headers;
  if (!body.empty()) f["b"] = b64(body);
  return f;
}

bool Phone::take(const nlohmann::json& f, std::map<int64_t, Answer>& answers) {
  auto& a = answers[f.value("id", int64_t{0})];
  const std::string t = f.value("t", "");
  if (t == "head") {
    a.status = f.value("s", 0);
    if (f.contains("h") && f["h"].contains("content-type")) {
      a.has_type = true;
      a.content_type = f["h"]["content-type"].get<std::string>();
    }
  } else if (t == "data") {
    auto bytes = unb64(f.value("b", "")).value_or("<bad base64>");
    a.body += bytes;
    a.pieces++;
    a.largest = std::max(a.largest, bytes.size());
  } else if (t == "end") {
    a.ended = true;
    return true;
  } else if (t == "err") {
    a.err = f.value("e", "");
    return true;
  }
  return false;
}

}  // namespace tolvo::fakephone
