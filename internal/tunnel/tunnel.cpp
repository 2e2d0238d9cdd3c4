// Finding the program, origins, quick tunnel addresses, masking and the line cutter.
#include "internal/tunnel/tunnel.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::tunnel {

namespace {

constexpr size_t kKeep = 300;  // the longest masked text kept

const RE2& tunnel_host() {
  static const RE2 re(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.trycloudflare\.com$)");
  return re;
}
const RE2& re_tunnel() {
  static const RE2 re(
      R"((?i)https?://[a-z0-9.-]*trycloudflare\.com\S*|[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.trycloudflare\.com)");
  return re;
}
const RE2& re_long_hex() {
  static const RE2 re(R"(\b[0-9a-fA-F]{32,}\b)");
  return re;
}
const RE2& re_long_secret() {
  static const RE2 re(R"([A-Za-z0-9+/_=-]{48,})");
  return re;
}

bool word_break(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(': case ')': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// One word as a quick tunnel address: "https://" and its host, or nothing.
std::optional<std::string> address_of(std::string_view word) {
  while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ';')) word.remove_suffix(1);
  auto u = boost::urls::parse_uri(word);
  if (!u || !str::iequals(u->scheme(), "https") || u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return std::nullopt;
  }
  if (auto p = u->encoded_path(); !p.empty() && p != "/") return std::nullopt;
  std::string host(u->encoded_host());
  if (!RE2::FullMatch(host, tunnel_host())) return std::nullopt;
  return "https://" + host;
}

}  // namespace

std::string Refused::text() const {
  if (token) return "Cloudflare refused this tunnel token: " + why;
  if (why.empty()) return "cloudflared stopped before the tunnel came up";
  return "cloudflared stopped before the tunnel came up: " + why;
}

std::string State::get() const {
  std::lock_guard lock(mu_);
  return url_;
}

void State::set(std::string_view raw) {
  if (raw.empty()) {
    std::lock_guard lock(mu_);
    url_.clear();
    return;
  }
  auto found = parse_url(raw);
  if (!found) return;
  std::lock_guard lock(mu_);
  url_ = *found;
}

std::string get(const State* s) { return s ? s->get() : std::string(); }
void set(State* s, std::string_view raw) {
  if (s) s->set(raw);
}

Result<std::string> look() {
  auto p = proc::look_path("cloudflared");
  if (!p) return fail(ErrNotInstalled);
  return p->string();
}

Result<std::string> origin_url(std::string_view port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return fail("bad listen port");
  }
  return "http://127.0.0.1:" + std::to_string(n);
}

Status loopback_origin(std::string_view origin) {
  const char* bad = "a tunnel's origin must be http://127.0.0.1 and a port";
  auto u = boost::urls::parse_uri(origin);
  if (!u || !str::iequals(u->scheme(), "http") || u->encoded_host() != "127.0.0.1" || u->has_userinfo() ||
      u->has_query() || u->has_fragment()) {
    return fail(bad);
  }
  if (auto p = u->encoded_path(); !p.empty() && p != "/") return fail(bad);
  TRY_STATUS(origin_url(u->port()));
  return {};
}

std::optional<std::string> parse_url(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && word_break(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !word_break(text[i])) ++i;
    if (i > start) {
      if (auto a = address_of(text.substr(start, i - start))) return a;
    }
  }
  return std::nullopt;
}

std::string redact_line(std::string_view line) {
  std::string out(line);
  RE2::GlobalReplace(&out, re_tunnel(), "[tunnel]");
  RE2::GlobalReplace(&out, re_long_hex(), "REDACTED");
  if (out.size() > kKeep) out.resize(str::cut_utf8(out, kKeep).size());
  return out;
}

std::string redact_secret(std::string_view line, std::string_view token) {
  std::string out(line);
  if (!token.empty()) {
    for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + 7)) {
      out.replace(at, token.size(), "[token]");
    }
  }
  RE2::GlobalReplace(&out, re_long_secret(), "REDACTED");
  return redact_line(out);
}

size_t Lines::write(std::string_view data) {
  buf_.append(data);
  size_t from = 0;
  for (size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n', from)) {
    std::string_view line(buf_.data() + from, nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn_(line);
    from = nl + 1;
  }
  buf_.erase(0, from);
  if (buf_.size() > kMaxLine) {
    fn_(buf_);
    buf_.clear();
  }
  return data.size();
}

void Lines::flush() {
  if (buf_.empty()) return;
  std::string_view line(buf_);
  if (line.back() == '\r') line.remove_suffix(1);
  fn_(line);
  buf_.clear();
}

}  // namespace tolvo::tunnel
