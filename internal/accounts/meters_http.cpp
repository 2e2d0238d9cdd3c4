// The Cursor and Gemini plan meters: JSON calls to Cursor's dashboard service (Connect unary)
// and to Google's Code Assist service, with the tools' own tokens.
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/accounts/meters.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::accounts {

namespace ch = std::chrono;
namespace fs = std::filesystem;

namespace {

std::string origin_of(const std::string& base, const char* built_in) {
  std::string o = base;
  if (o.ends_with('/')) o.pop_back();
  return o.empty() ? built_in : o;
}

bool deadline_passed(const Error& e) { return e.is(ErrDeadline); }

const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// An optional flexible number: nullopt when absent; false when it does not decode.
bool flex_at(const nlohmann::json& j, const char* key, std::optional<double>& out) {
  auto m = member(j, key);
  if (!m) return true;
  double v = 0;
  bool was_set = !m->is_string() || (m->get<std::string>() != "" && m->get<std::string>() != "null");
  if (!flex_num(*m, v)) return false;
  if (was_set) out = v;
  return true;
}

std::optional<std::string> base64url(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone character cannot be the end of a byte
  return out;
}

}  // namespace

std::optional<Time> jwt_expiry(std::string_view token) {
  auto parts = str::split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  std::string mid = parts[1];
  while (!mid.empty() && mid.back() == '=') mid.pop_back();
  auto payload = base64url(mid);
  text::wipe(mid);
  for (auto& p : parts) text::wipe(p);
  if (!payload) return std::nullopt;
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  text::wipe(*payload);
  auto exp = member(j, "exp");
  if (!exp || !exp->is_number()) return std::nullopt;
  double e = exp->get<double>();
  if (!(e > 0) || e > 1e12) return std::nullopt;
  return Time(ch::seconds(int64_t(e)));
}

std::string gemini_model(std::string_view id) {
  std::string out;
  size_t i = 0;
  bool start = true;
  while (i < id.size()) {
    char c = id[i];
    if (c == '-' || c == '_') {
      start = true;
      ++i;
      continue;
    }
    if (start && !out.empty()) out.push_back(' ');
    size_t at = i;
    char32_t cp = str::next_char(id, i);
    if (start) {
      // The first letter in upper case: ASCII and the Latin-1 and Greek/Cyrillic basics.
      if (cp < 0x80) {
        out.push_back(char(std::toupper(int(cp))));
      } else {
        char32_t up = cp;
        if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) || (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) ||
            (cp >= 0x430 && cp <= 0x44F))
          up = cp - 0x20;
        if (up == cp) out.append(id.substr(at, i - at));
        else str::append_utf8(out, up);
      }
    } else {
      out.append(id.substr(at, i - at));
    }
    start = false;
  }
  return text::first_points(out, 40);
}

// ---- Cursor ----

namespace {

struct Call {
  int status = 0;
  std::optional<Error> err{};
  nlohmann::json body{};
};

}  // namespace

Reading Meters::read_cursor(const Context& ctx) {
  Reading r;
  std::string token;
  if (on_mac()) {
    auto t = keychain ? keychain(ctx, "cursor-access-token") : keychain_secret(ctx, "cursor-access-token");
    if (t) token = std::move(*t);
  } else {
    auto f = read_login((fs::path(home_dir()) / ".config" / "cursor" / "auth.json").string());
    if (f) {
      auto j = nlohmann::json::parse(*f, nullptr, false);
      text::wipe(*f);
      token = json::string_or_empty(j, "accessToken");
      if (j.is_object()) j.clear();
    }
  }
  if (token.empty()) {
    r.note = "Cursor is not signed in on the Mac.";
    return r;
  }
  if (auto exp = jwt_expiry(token); exp && *exp < now()) {
    text::wipe(token);
    r.note = "Cursor renews its sign-in when it next runs.";
    return r;
  }
  Context call_ctx = ctx.with_timeout(ch::seconds(15));
  std::string origin = origin_of(cursor_base, kCursorApi);
  auto call = [&](const char* method) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = origin + "/aiserver.v1.DashboardService/" + method;
    req.body = "{}";
    req.headers.add("Authorization", "Bearer " + token);
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Connect-Protocol-Version", "1");
    req.headers.add("Accept", "application/json");
    Answer a = ask(call_ctx, std::move(req));
    Call c{.status = a.status, .err = a.err};
    if (!a.err && a.status != 200) c.err = Error("accounts: Cursor refused");
    if (!c.err) {
      c.body = nlohmann::json::parse(a.body, nullptr, false);
      if (!c.body.is_object()) c.err = Error("accounts: Cursor's answer did not parse");
    }
    return c;
  };
  Call usage = call("GetCurrentPeriodUsage");
  if (usage.err) {
    text::wipe(token);
    if (usage.status == 0) r.note = "Could not reach Cursor.";
    else if (usage.status == 401 || usage.status == 403) r.note = "Cursor did not take its sign-in. Sign in again on the Mac.";
    else if (usage.status == 429) r.note = "Cursor asked the Mac to wait. Try again later.";
    else r.note = "Cursor did not say how much is used.";
    return r;
  }
  Call plan = call("GetPlanInfo");
  text::wipe(token);
  std::optional<double> cycle_start, cycle_end, included, limit, total, autos, api;
  std::optional<double> plan_end, plan_resets;
  bool decoded = flex_at(usage.body, "billingCycleStart", cycle_start) && flex_at(usage.body, "billingCycleEnd", cycle_end);
  const nlohmann::json* pu = member(usage.body, "planUsage");
  if (pu) {
    decoded = decoded && pu->is_object() && flex_at(*pu, "includedSpend", included) && flex_at(*pu, "limit", limit) &&
              flex_at(*pu, "totalPercentUsed", total) && flex_at(*pu, "autoPercentUsed", autos) &&
              flex_at(*pu, "apiPercentUsed", api);
  }
  if (!decoded) {
    r.note = "Cursor did not say how much is used.";
    return r;
  }
  const nlohmann::json* info = plan.err ? nullptr : member(plan.body, "planInfo");
  if (info && (!info->is_object() || !flex_at(*info, "billingCycleEnd", plan_end) ||
               !flex_at(*info, "includedUsageResetsAt", plan_resets)))
    info = nullptr;
  std::string kind;
  if (info) {
    r.plan = text::first_points(text::trim_space(json::string_or_empty(*info, "planName")), 40);
    kind = json::string_or_empty(*info, "includedUsagePeriod");
  }
  std::optional<Time> end = ms_time(cycle_end.value_or(0));
  if (!end && info) end = ms_time(plan_resets.value_or(0));
  if (!end && info) end = ms_time(plan_end.value_or(0));
  if (!pu) {
    r.note = "Cursor has no plan meter for this plan.";
    return r;
  }
  r.checked = now();
  std::optional<Time> start = ms_time(cycle_start.value_or(0));
  std::string base = period_name(kind, start, end);
  if (base.empty()) base = "Included";
  double share = total ? *total : limit.value_or(0) > 0 ? included.value_or(0) / *limit * 100 : 0;
  auto add = [&](std::string name, std::optional<double> v) {
    if (!v || !std::isfinite(*v) || *v < 0) return;
    r.meters.push_back(Meter{.name = std::move(name), .used_percent = *v, .resets_at = end});
  };
  add(base, share);
  add(base + " \u00b7 Auto", autos);
  add(base + " \u00b7 API", api);
  if (r.meters.empty()) r.note = "Cursor did not say how much is used.";
  return r;
}

// ---- Gemini ----

namespace {

std::string gemini_refused(int status, const std::optional<Error>& err) {
  if (!err) return "";
  if (status == 0) return deadline_passed(*err) ? "Google did not answer in time." : "Could not reach Google.";
  if (status == 401 || status == 403) return "Google did not take Gemini's sign-in. Sign in again on the Mac.";
  if (status == 429) return "Google asked the Mac to wait. Try again later.";
  return "Google did not say how much of Gemini's quota is used.";
}

}  // namespace

Reading Meters::read_gemini(const Context& ctx, const std::string& home) {
  Reading r;
  fs::path file = fs::path(home.empty() ? home_dir() : home) / ".gemini" / "oauth_creds.json";
  std::string token;
  double expiry = 0;
  if (auto f = read_login(file.string())) {
    auto j = nlohmann::json::parse(*f, nullptr, false);
    text::wipe(*f);
    token = json::string_or_empty(j, "access_token");
    if (auto e = member(j, "expiry_date"); e && e->is_number()) expiry = e->get<double>();
    if (j.is_object()) j.clear();
  }
  if (token.empty()) {
    r.note = "Gemini is not signed in with Google on the Mac.";
    return r;
  }
  if (expiry > 0 && timefmt::unix_millis(now()) >= int64_t(expiry)) {
    text::wipe(token);
    r.note = "Gemini renews its sign-in when it next runs.";
    return r;
  }
  Context call_ctx = ctx.with_timeout(ch::seconds(15));
  std::string origin = origin_of(gemini_base, kGeminiApi);
  auto call = [&](const char* method, const nlohmann::json& body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = origin + "/v1internal:" + method;
    req.body = json::text(body);
    req.headers.add("Authorization", "Bearer " + token);
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Accept", "application/json");
    Answer a = ask(call_ctx, std::move(req));
    Call c{.status = a.status, .err = a.err};
    if (!a.err && a.status != 200) c.err = Error("accounts: Google refused");
    if (!c.err) {
      c.body = nlohmann::json::parse(a.body, nullptr, false);
      if (!c.body.is_object()) c.err = Error("accounts: Google's answer did not parse");
    }
    return c;
  };
  Call load = call("loadCodeAssist", nlohmann::json{{"metadata",
                                                     {{"ideType", "IDE_UNSPECIFIED"},
                                                      {"platform", "PLATFORM_UNSPECIFIED"},
                                                      {"pluginType", "GEMINI"}}}});
  if (std::string n = gemini_refused(load.status, load.err); !n.empty()) {
    text::wipe(token);
    r.note = n;
    return r;
  }
  const nlohmann::json* tier = member(load.body, "currentTier");
  std::string project = json::string_or_empty(load.body, "cloudaicompanionProject");
  if (!tier || project.empty()) {
    text::wipe(token);
    r.note = "Gemini has not finished setting up its Google sign-in. Run gemini once on the Mac.";
    return r;
  }
  std::string plan;
  if (auto paid = member(load.body, "paidTier")) plan = text::trim_space(json::string_or_empty(*paid, "name"));
  if (plan.empty()) plan = text::trim_space(json::string_or_empty(*tier, "name"));
  r.plan = text::first_points(plan, 40);
  Call quota = call("retrieveUserQuota", nlohmann::json{{"project", project}});
  text::wipe(token);
  if (std::string n = gemini_refused(quota.status, quota.err); !n.empty()) {
    r.note = n;
    return r;
  }
  r.checked = now();
  std::map<std::string, size_t> at;  // model id to its meter
  if (auto buckets = member(quota.body, "buckets"); buckets && buckets->is_array()) {
    for (const auto& b : *buckets) {
      auto frac = member(b, "remainingFraction");
      std::string id = json::string_or_empty(b, "modelId");
      if (!frac || !frac->is_number() || id.empty()) continue;
      double left = frac->get<double>();
      if (!std::isfinite(left)) continue;
      double used = std::round(std::clamp(1 - left, 0.0, 1.0) * 1000) / 10;
      Meter m{.name = gemini_model(id), .used_percent = used};
      if (auto t = timefmt::parse_rfc3339(json::string_or_empty(b, "resetTime"))) m.resets_at = *t;
      auto seen = at.find(id);
      if (seen == at.end()) {
        at[id] = r.meters.size();
        r.meters.push_back(std::move(m));
      } else if (m.used_percent > r.meters[seen->second].used_percent) {
        r.meters[seen->second] = std::move(m);
      }
    }
  }
  if (r.meters.empty()) r.note = "Google did not say how much of Gemini's quota is used.";
  return r;
}

}  // namespace tolvo::accounts
