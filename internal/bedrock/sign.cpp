// AWS Signature Version 4 over a request that is otherwise complete.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/bedrock/bedrock.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::bedrock {
namespace {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Parts {
  std::string host, path, query;  // host with its port; path and query as written
};

Parts split_url(std::string_view url) {
  Parts p;
  auto s = url.find("://");
  std::string_view rest = s == std::string_view::npos ? url : url.substr(s + 3);
  auto end = rest.find_first_of("/?#");
  p.host = str::lower(rest.substr(0, end));
  if (auto at = p.host.rfind('@'); at != std::string::npos) p.host.erase(0, at + 1);
  if (end == std::string_view::npos) return p;
  rest = rest.substr(end);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus is a space only in a query. nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string collapse(std::string_view v) {
  v = str::trim(v);
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string canonical_path(std::string_view raw) {
  auto decoded = unescape(raw, false).value_or(std::string(raw));
  if (decoded.empty()) return "/";
  std::string out;
  bool first = true;
  for (const auto& seg : str::split(decoded, '/')) {
    if (!first) out += '/';
    first = false;
    out += escape(escape(seg));
  }
  return out;
}

std::string canonical_query(std::string_view raw) {
  if (raw.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : str::split(raw, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = unescape(std::string_view(part).substr(0, eq), true);
    auto v = unescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1), true);
    if (!k || !v) continue;
    pairs.emplace_back(escape(*k), escape(*v));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  auto h = crypto::hmac_sha256(key, data);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string amz_time(Time at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Canonical canonical_request(const net::ClientRequest& req) {
  auto parts = split_url(req.url);
  std::vector<std::pair<std::string, std::string>> heads{{"host", parts.host}};
  for (const char* name : {"Content-Type", "X-Amz-Date", "X-Amz-Security-Token"}) {
    auto v = req.headers.value(name);
    if (!v.empty()) heads.emplace_back(str::lower(name), collapse(v));
  }
  std::sort(heads.begin(), heads.end());
  Canonical c;
  std::string lines;
  for (const auto& [k, v] : heads) {
    lines += k + ":" + v + "\n";
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += k;
  }
  auto payload = req.body.empty() ? std::string(kEmptyHash) : crypto::sha256_hex(req.body);
  c.text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, canonical_path(parts.path), canonical_query(parts.query),
                       lines, c.signed_headers, payload);
  return c;
}

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  auto k = hmac("AWS4" + std::string(secret), date);
  k = hmac(k, region);
  k = hmac(k, service);
  return hmac(k, "aws4_request");
}

void sign(net::ClientRequest& req, const Creds& creds, std::string_view region, std::string_view service, Time at) {
  auto when = amz_time(at);
  auto date = when.substr(0, 8);
  req.headers.set("X-Amz-Date", when);
  if (!creds.session_token.empty()) req.headers.set("X-Amz-Security-Token", creds.session_token);
  // The host signed is the one sent, whatever the HTTP library would write for it.
  req.headers.set("Host", split_url(req.url).host);
  auto c = canonical_request(req);
  auto scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  auto to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", when, scope, crypto::sha256_hex(c.text));
  auto sig = crypto::hex_encode(hmac(signing_key(creds.secret_access_key, date, region, service), to_sign));
  req.headers.set("Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                               creds.access_key_id, scope, c.signed_headers, sig));
}

}  // namespace tolvo::bedrock
