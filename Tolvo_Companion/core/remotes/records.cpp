#include "Tolvo_Companion/core/remotes/records.hpp"

#include <algorithm>
#include <charconv>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"

namespace tolvo::companion {

using nlohmann::json;

std::string CompanionRemote::line() const {
  std::string address = port == RemoteForm::default_port(protocol) ? host : host + ":" + std::to_string(port);
  if (user && !user->empty()) address = *user + " at " + address;
  std::string proto = protocol;
  std::transform(proto.begin(), proto.end(), proto.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
  return proto + " \u00b7 " + address;
}

Result<CompanionRemote> CompanionRemote::read(const json& v) {
  if (!v.is_object()) return fail("remote: not an object");
  CompanionRemote r;
  r.id = TRY(required_key<std::string>(v, "id"));
  r.name = TRY(required_key<std::string>(v, "name"));
  r.protocol = TRY(required_key<std::string>(v, "protocol"));
  r.host = TRY(required_key<std::string>(v, "host"));
  r.port = TRY(required_key<std::int64_t>(v, "port"));
  r.user = TRY(strict_key<std::string>(v, "user"));
  r.secret = TRY(strict_key<bool>(v, "secret"));
  r.fingerprint = TRY(strict_key<std::string>(v, "fingerprint"));
  return r;
}

Result<std::vector<CompanionRemote>> CompanionRemote::read_list(const json& v) {
  if (!v.is_array()) return fail("remote: not a list");
  std::vector<CompanionRemote> out;
  for (const auto& e : v) out.push_back(TRY(read(e)));
  return out;
}

Result<RemoteFound> RemoteFound::read(const json& v) {
  if (!v.is_object()) return fail("remote: not an object");
  RemoteFound f;
  f.ok = TRY(required_key<bool>(v, "ok"));
  f.error = TRY(strict_key<std::string>(v, "error"));
  f.message = TRY(strict_key<std::string>(v, "message"));
  f.name = TRY(strict_key<std::string>(v, "name"));
  f.w = TRY(strict_key<std::int64_t>(v, "w"));
  f.h = TRY(strict_key<std::int64_t>(v, "h"));
  f.security = TRY(strict_key<std::string>(v, "security"));
  f.fingerprint = TRY(strict_key<std::string>(v, "fingerprint"));
  f.confirm = TRY(strict_key<bool>(v, "confirm"));
  return f;
}

std::int64_t RemoteForm::default_port(std::string_view proto) { return proto == "rdp" ? 3389 : 5900; }

namespace {

// An optional sign and at least one ASCII digit, nothing else, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

json RemoteForm::body() const {
  std::string_view p = trim_blank(port);
  json b = {{"name", std::string(trim_blank(name))},
            {"protocol", proto},
            {"host", std::string(trim_blank(host))},
            {"port", p.empty() ? default_port(proto) : decimal(p).value_or(default_port(proto))}};
  if (proto == "rdp") {
    b["user"] = std::string(trim_blank(user));
    b["domain"] = std::string(trim_blank(domain));
    if (!fingerprint.empty()) b["fingerprint"] = fingerprint;
  }
  if (!password.empty()) b["password"] = password;
  return b;
}

}  // namespace tolvo::companion
