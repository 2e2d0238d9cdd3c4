#include "Tolvo_Companion/core/desk/connections.hpp"

#include <boost/url/parse.hpp>

#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

namespace {

using tolvo::json::loose;

// The first n characters of the trimmed text (whole UTF-8 sequences).
std::string cut(std::string_view text, size_t n) {
  std::string_view t = str::trim(text);
  size_t i = 0, count = 0;
  while (i < t.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return std::string(t.substr(0, std::min(i, t.size())));
}

}  // namespace

std::optional<TunnelState> Connections::read_state(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  TunnelState s;
  s.hostname = loose<std::string>(j, "hostname").value_or(s.hostname);
  s.token = loose<bool>(j, "token").value_or(s.token);
  s.status = loose<std::string>(j, "status").value_or(s.status);
  s.reason = loose<std::string>(j, "reason").value_or(s.reason);
  s.quick = loose<bool>(j, "quick").value_or(s.quick);
  s.quick_status = loose<std::string>(j, "quickStatus").value_or(s.quick_status);
  s.quick_url = loose<std::string>(j, "quickURL").value_or(s.quick_url);
  s.quick_reason = loose<std::string>(j, "quickReason").value_or(s.quick_reason);
  s.origin = loose<std::string>(j, "origin").value_or(s.origin);
  if (auto it = j.find("tailscale"); it != j.end() && it->is_array()) {
    bool texts = true;
    for (const auto& e : *it) texts = texts && e.is_string();
    if (texts)
      for (const auto& e : *it) s.tailscale.push_back(e.get<std::string>());
  }
  return s;
}

namespace Connections {

std::optional<std::string> hostname(std::string_view text) {
  std::string t = lower_text(trim_space(text));
  std::string_view v = t;
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (v.starts_with("http://")) v.remove_prefix(7);
  if (v.ends_with("/")) v.remove_suffix(1);
  if (v.empty() || grapheme_count(v) > 253) return std::nullopt;
  auto labels = str::split(v, '.');
  if (labels.size() < 2) return std::nullopt;
  for (std::string_view label : labels) {
    if (label.empty() || grapheme_count(label) > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label)
      if (std::string_view("abcdefghijklmnopqrstuvwxyz0123456789-").find(c) == std::string_view::npos) return std::nullopt;
  }
  return std::string(v);
}

std::optional<std::string> token(std::string_view text) {
  std::string_view t = trim_space(text);
  if (t.empty() || grapheme_count(t) > 4096) return std::nullopt;
  constexpr std::string_view allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-";
  for (char c : t)
    if (allowed.find(c) == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> problem(std::string_view host, std::string_view tok, bool kept) {
  if (!hostname(host)) return "Type this Mac's hostname, such as " + std::string(example_host) + ".";
  if (!trim_space(tok).empty()) {
    if (token(tok)) return std::nullopt;
    return "That does not look like a tunnel token.";
  }
  if (kept) return std::nullopt;
  return "Paste the Cloudflare tunnel token.";
}

nlohmann::json save(std::string_view host, std::string_view tok) {
  nlohmann::json j = {{"hostname", hostname(host).value_or(std::string(trim_space(host)))}};
  if (auto t = token(tok)) j["token"] = *t;
  return j;
}

const nlohmann::json& remove() {
  static const nlohmann::json body = {{"hostname", ""}, {"token", ""}};
  return body;
}

nlohmann::json quick(bool on) { return {{"quick", on}}; }

std::string target_line(const TunnelState& s) {
  std::string target = "http://127.0.0.1:8788";
  long other = 8787;
  if (auto u = boost::urls::parse_absolute_uri(s.origin)) {
    if (u->scheme() == "http" && u->host() == "127.0.0.1" && u->has_port() && u->port_number() >= 2) {
      target = "http://127.0.0.1:" + std::to_string(u->port_number());
      other = long(u->port_number()) - 1;
    }
  }
  return "In Cloudflare, point the tunnel at " + target + " only: never at port " + std::to_string(other) +
         ", and never as a TCP service.";
}

std::string domain_line(const TunnelState& s) {
  bool named = !s.hostname.empty();
  if (s.status == "up") return named ? "Up. Your devices can reach this Mac at " + s.hostname + "." : "Up.";
  if (s.status == "starting") return named ? "Starting the tunnel to " + s.hostname + "\u2026" : "Starting\u2026";
  if (s.status == "refused") return "Cloudflare refused this tunnel token.";
  return named ? "Off." : "Not set up.";
}

std::string reason(const TunnelState& s) { return cut(s.reason, 300); }

std::string quick_line(const TunnelState& s) {
  if (!s.quick) return "Off.";
  if (s.quick_status == "up") {
    auto u = boost::urls::parse_absolute_uri(s.quick_url);
    if (u && !u->host().empty()) return "Up at " + std::string(u->host()) + ".";
    return "Up.";
  }
  if (s.quick_status == "refused") return "The quick tunnel did not start.";
  return "Starting\u2026";
}

std::string quick_note(const TunnelState& s) {
  if (!s.quick || s.quick_status != "up") return "";
  return cut(s.quick_reason, 200) == quick_note_port ? std::string(quick_note_port) : "";
}

std::string tailscale_line(const TunnelState& s) {
  if (s.tailscale.empty() || s.tailscale.front().empty()) return "Not found on this Mac.";
  const std::string& e = s.tailscale.front();
  std::string address = e;
  if (auto close = e.find(']'); e.front() == '[' && close != std::string::npos) {
    address = e.substr(1, close - 1);
  } else if (auto pieces = str::split(e, ':'); pieces.size() == 2) {
    address = pieces.front();
  }
  return "On a tailnet at " + address + ".";
}

}  // namespace Connections

Task<void> Tunnel::refresh() {
  auto sent = requests_.send(LocalRequest::make(Connections::path, std::nullopt, 4));
  Answer a = co_await sent;
  if (!a) co_return;
  if (a->status == 200) {
    auto s = Connections::read_state(a->body);
    if (!s) co_return;
    bool change = unavailable_ || state_ != s;
    unavailable_ = false;
    if (state_ != s) state_ = std::move(s);
    if (change) changed();
  } else if (a->status == 404) {
    if (!unavailable_) {
      unavailable_ = true;
      changed();
    }
  }
}

Task<bool> Tunnel::send(nlohmann::json body, std::string failed) {
  busy_ = true;
  note_.clear();
  changed();
  auto sent = requests_.send(LocalRequest::make(Connections::path, body, 20));
  Answer a = co_await sent;
  bool ok = LocalRequest::ok(a);
  if (!ok) note_ = (a ? LocalRequest::message(a->body) : std::nullopt).value_or(failed);
  auto r = refresh();
  co_await r;
  busy_ = false;
  changed();
  co_return ok;
}

}  // namespace tolvo::companion
