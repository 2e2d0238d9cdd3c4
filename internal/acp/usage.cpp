#include "internal/acp/usage.hpp"

#include <cmath>

namespace tolvo::acp {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr double kMaxCount = 9007199254740992.0;  // 2^53
constexpr double kTicksPerUSD = 1e10;

bool has(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

json at(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? json() : *it;
}

// The six counts of an object named in the _meta style.
Tokens meta_tokens(const json& g) {
  Tokens t;
  t.input = count(at(g, "inputTokens"));
  t.output = count(at(g, "outputTokens"));
  t.cached_read = count(at(g, "cachedReadTokens"));
  t.cached_write = count(at(g, "cacheCreationTokens"));
  t.thought = count(at(g, "reasoningTokens"));
  t.total = count(at(g, "totalTokens"));
  return t;
}

bool meta_any(const json& g) {
  return g.is_object() && (has(g, "inputTokens") || has(g, "outputTokens") || has(g, "totalTokens"));
}

// Throws when a present figure is not a number, as the decoder refuses such an answer.
void check_numbers(const json& o, std::initializer_list<const char*> keys) {
  if (o.is_null()) return;
  if (!o.is_object()) throw json::type_error::create(302, "not an object", nullptr);
  for (const char* k : keys)
    if (has(o, k) && !o[k].is_number()) throw json::type_error::create(302, "not a number", nullptr);
}

}  // namespace

Tokens Tokens::plus(const Tokens& o) const {
  Tokens t;
  t.input = input + o.input;
  t.output = output + o.output;
  t.cached_read = cached_read + o.cached_read;
  t.cached_write = cached_write + o.cached_write;
  t.thought = thought + o.thought;
  t.total = total + o.total;
  t.cost_usd = cost_usd + o.cost_usd;
  t.costed = costed || o.costed;
  return t;
}

int64_t count(const json& v) {
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > uint64_t(kMaxCount) ? int64_t(kMaxCount) : int64_t(u);
    }
    auto i = v.get<int64_t>();
    return i <= 0 ? 0 : (i > int64_t(kMaxCount) ? int64_t(kMaxCount) : i);
  }
  if (!(d > 0)) return 0;
  if (d > kMaxCount) return int64_t(kMaxCount);
  return int64_t(std::trunc(d));
}

ordered_json tokens_json(const Tokens& t) {
  ordered_json j = ordered_json::object();
  if (t.input) j["input"] = t.input;
  if (t.output) j["output"] = t.output;
  if (t.cached_read) j["cachedRead"] = t.cached_read;
  if (t.cached_write) j["cachedWrite"] = t.cached_write;
  if (t.thought) j["thought"] = t.thought;
  if (t.total) j["total"] = t.total;
  if (t.cost_usd != 0) j["costUSD"] = t.cost_usd;
  if (t.costed) j["costed"] = true;
  return j;
}

ordered_json usage_json(const Usage& u) {
  ordered_json j;
  j["turns"] = u.turns;
  j["last"] = tokens_json(u.last);
  j["total"] = tokens_json(u.total);
  if (u.context_used) j["contextUsed"] = u.context_used;
  if (u.context_size) j["contextSize"] = u.context_size;
  return j;
}

namespace {
Tokens tokens_from(const json& j) {
  Tokens t;
  if (!j.is_object()) return t;
  t.input = j.value("input", int64_t(0));
  t.output = j.value("output", int64_t(0));
  t.cached_read = j.value("cachedRead", int64_t(0));
  t.cached_write = j.value("cachedWrite", int64_t(0));
  t.thought = j.value("thought", int64_t(0));
  t.total = j.value("total", int64_t(0));
  t.cost_usd = j.value("costUSD", 0.0);
  t.costed = j.value("costed", false);
  return t;
}
}  // namespace

Result<Usage> usage_from(const json& j) {
  if (!j.is_object()) return fail("acp: usage is not an object");
  try {
    Usage u;
    u.turns = j.value("turns", int64_t(0));
    u.last = tokens_from(at(j, "last"));
    u.total = tokens_from(at(j, "total"));
    u.context_used = j.value("contextUsed", int64_t(0));
    u.context_size = j.value("contextSize", int64_t(0));
    return u;
  } catch (const json::exception& e) {
    return failf("acp: bad usage: {}", e.what());
  }
}

TurnTokens turn_tokens(const json& result) {
  TurnTokens out;
  if (!result.is_object()) return out;
  json usage = at(result, "usage");
  json meta = at(result, "_meta");
  json nested = meta.is_object() ? at(meta, "usage") : json();
  static const auto kACP = {"inputTokens", "outputTokens", "cachedReadTokens", "cachedWriteTokens", "thoughtTokens",
                            "totalTokens"};
  static const auto kMeta = {"inputTokens",     "outputTokens", "cachedReadTokens", "cacheCreationTokens",
                             "reasoningTokens", "totalTokens",  "costUsdTicks"};
  try {
    check_numbers(usage, kACP);
    check_numbers(meta, kMeta);
    check_numbers(nested, kMeta);
  } catch (const json::exception&) {
    return out;
  }
  Tokens& t = out.tokens;
  if (usage.is_object()) {
    t.input = count(at(usage, "inputTokens"));
    t.output = count(at(usage, "outputTokens"));
    t.cached_read = count(at(usage, "cachedReadTokens"));
    t.cached_write = count(at(usage, "cachedWriteTokens"));
    t.thought = count(at(usage, "thoughtTokens"));
    t.total = count(at(usage, "totalTokens"));
    out.ok = true;
  } else if (meta_any(nested)) {
    t = meta_tokens(nested);
    out.ok = true;
  } else if (meta_any(meta)) {
    t = meta_tokens(meta);
    out.ok = true;
  }
  if (nested.is_object() && has(nested, "costUsdTicks")) {
    double ticks = nested["costUsdTicks"].get<double>();
    if (std::isfinite(ticks) && ticks >= 0) {
      t.cost_usd = ticks / kTicksPerUSD;
      t.costed = true;
      out.ok = true;
    }
  }
  if (t.total == 0) t.total = t.input + t.output + t.cached_read + t.cached_write + t.thought;
  return out;
}

Result<UsageUpdate> usage_update_from(const json& u) {
  if (!u.is_object()) return fail("acp: usage update is not an object");
  UsageUpdate out;
  if (has(u, "used")) {
    if (!u["used"].is_number()) return fail("acp: bad usage update");
    out.used = u["used"];
  }
  if (has(u, "size")) {
    if (!u["size"].is_number()) return fail("acp: bad usage update");
    out.size = u["size"];
  }
  if (has(u, "cost")) {
    const json& c = u["cost"];
    if (!c.is_object()) return fail("acp: bad usage update");
    out.has_cost = true;
    if (has(c, "amount")) {
      if (!c["amount"].is_number()) return fail("acp: bad usage update");
      out.amount = c["amount"].get<double>();
    }
    if (has(c, "currency")) {
      if (!c["currency"].is_string()) return fail("acp: bad usage update");
      out.currency = c["currency"].get<std::string>();
    }
  }
  return out;
}

}  // namespace tolvo::acp
