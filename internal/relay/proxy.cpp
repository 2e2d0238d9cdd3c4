// Plain calls of phones that have no end-to-end key, carried in "req" and "res" text frames.
// They cross the relay readable, so only phones without a key may use them.
#include "internal/relay/agent_impl.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

namespace {

constexpr std::string_view kE2ERequired =
    "{\"error\":\"e2e_required\",\"message\":\"This phone talks to this Mac end to end. Update the app, or join the "
    "Mac's Wi-Fi once.\"}\n";
constexpr std::string_view kTooMany = "{\"error\":\"too_many\",\"message\":\"too many calls at once\"}\n";
constexpr std::string_view kTooLarge =
    "{\"error\":\"too_large\",\"message\":\"The Mac's answer was too large to send through the relay.\"}\n";

nlohmann::ordered_json too_many_calls(const nlohmann::json& req) {
  return {{"t", "res"},
          {"id", json::string_or_empty(req, "id")},
          {"status", 429},
          {"headers", {{"content-type", "application/json"}}},
          {"body", crypto::base64_encode(kTooMany)}};
}

}  // namespace

Status Agent::Impl::start_plain(const Context& ctx, const std::shared_ptr<Socket>& ws, nlohmann::json req) {
  // Capped as a channel's calls are, so that one sender cannot start threads without end.
  if (plain_calls.fetch_add(1) >= kMaxRequests) {
    plain_calls.fetch_sub(1);
    return write(ctx, *ws, too_many_calls(req));
  }
  // A slow call never holds up the reader; its answer is dropped when the link is gone.
  tasks.start("relay call", [this, ws, req = std::move(req), rctx = run_ctx] {
    auto res = proxy(rctx, req);
    std::ignore = write(rctx, *ws, res);
    plain_calls.fetch_sub(1);
  });
  return {};
}

bool Agent::Impl::enrolled(const std::string& authorization) {
  if (!cfg.phone_key || !authorization.starts_with("Bearer ")) return false;
  auto token = str::trim(std::string_view(authorization).substr(7));
  return cfg.phone_key(hash_key(token)).has_value();
}

nlohmann::ordered_json Agent::Impl::proxy(const Context& ctx, const nlohmann::json& req) {
  nlohmann::ordered_json res{{"t", "res"}, {"id", json::string_or_empty(req, "id")}, {"status", 502}};
  auto answer = [&](int status, std::string_view body = {}) {
    res["status"] = status;
    if (!body.empty()) {
      res["headers"] = {{"content-type", "application/json"}};
      res["body"] = crypto::base64_encode(body);
    }
    return res;
  };
  const std::string method = json::string_or_empty(req, "method");
  const std::string path = json::string_or_empty(req, "path");
  std::map<std::string, std::string> headers;
  if (auto it = req.find("headers"); it != req.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) headers[k] = v.get<std::string>();
    }
  }
  if (!proxy_path(method, path)) return answer(404);
  if (path == "/api/relay-account" || path.starts_with("/api/relay-account/")) return answer(404);
  if (enrolled(headers["authorization"])) return answer(403, kE2ERequired);
  auto lb = loopback_of(cfg.loopback);
  if (!lb) return answer(502);
  std::string body;
  if (auto b = json::string_or_empty(req, "body"); !b.empty()) {
    auto d = crypto::base64_decode(b);
    if (!d || d->size() > kPlainMost) return answer(413);
    body = std::move(*d);
  }
  int refused = 0;
  auto target = resolve_target(cfg.loopback, path, json::string_or_empty(req, "query"), refused);
  if (!target) return answer(refused == 404 ? 404 : 502);
  net::LoopbackRequest call;
  call.method = method;
  call.url = "http://127.0.0.1:" + std::to_string(lb->second) + *target;
  copy_phone_headers(headers, call.headers);
  // Tells the API the call came through the relay: the loopback address alone does not.
  if (!cfg.channel_secret.empty()) call.headers.set("X-Pelk-Relayed", cfg.channel_secret);
  if (!body.empty()) {
    call.body = [first = std::move(body)](const Context&, std::string& out, size_t) mutable -> Result<size_t> {
      size_t n = first.size();
      out += first;
      first.clear();
      return n;
    };
  }
  int status = 0;
  std::optional<std::string> type;
  std::string out;
  bool too_large = false;
  auto sent = loopback.send(
      ctx.with_timeout(cfg.timing.plain_call), call,
      [&](const net::LoopbackHead& h) {
        status = h.status;
        type = h.headers.get("Content-Type");
        return true;
      },
      [&](std::string_view piece) {
        too_large = out.size() + piece.size() > kPlainMost;
        if (!too_large) out += piece;
        return !too_large;
      });
  if (too_large) return answer(502, kTooLarge);
  if (!sent) return answer(502);
  res["status"] = status;
  if (type) res["headers"] = {{"content-type", *type}};
  if (!out.empty()) res["body"] = crypto::base64_encode(out);
  return res;
}

}  // namespace tolvo::relay
