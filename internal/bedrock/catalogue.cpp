// The Claude models of a Bedrock region: the two listings, their refusals and the order.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/bedrock/bedrock.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::bedrock {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyMax = 4 << 20;
constexpr int kPagesMax = 20;
constexpr size_t kModelsMax = 100;
constexpr size_t kNameMax = 80;
constexpr size_t kIdMax = 200;
constexpr auto kListWait = 20s;

const std::vector<std::string_view> kTiers{"mythos", "fable", "opus", "sonnet", "haiku"};

enum Scope { kGlobal = 0, kGeo = 1, kRegion = 2, kApp = 3 };

struct Entry {
  Model model;
  int scope = 0;
  Kind kind;
};

int rank(std::string_view family) {
  auto it = std::find(kTiers.begin(), kTiers.end(), family);
  return static_cast<int>(it - kTiers.begin());
}

bool before(const Entry& a, const Entry& b) {
  if (a.kind.major != b.kind.major) return a.kind.major > b.kind.major;
  if (rank(a.kind.family) != rank(b.kind.family)) return rank(a.kind.family) < rank(b.kind.family);
  if (a.kind.minor != b.kind.minor) return a.kind.minor > b.kind.minor;
  if (a.kind.date != b.kind.date) return a.kind.date > b.kind.date;  // a date sorts before none
  if (a.scope != b.scope) return a.scope < b.scope;
  return a.model.id < b.model.id;
}

std::string upper_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string base_model(const Profile& p) {
  constexpr std::string_view kMarker = ":foundation-model/";
  for (const auto& arn : p.model_arns) {
    auto at = arn.find(kMarker);
    if (at != std::string::npos && at + kMarker.size() < arn.size()) return arn.substr(at + kMarker.size());
  }
  if (auto at = p.id.find(".anthropic."); at != std::string::npos) return "anthropic." + p.id.substr(at + 11);
  return "";
}

std::string model_name(const std::string& id, const std::map<std::string, Foundation>& index) {
  if (auto it = index.find(id); it != index.end()) {
    auto n = std::string(str::trim(it->second.name));
    if (!n.empty() && contains(str::lower(n), "claude")) return cut_chars(n, 48);
  }
  return name_from_id(id);
}

Scope scope_of(std::string_view prefix) { return prefix == "global" ? kGlobal : kGeo; }

Error refusal(int status, const std::string& type, const std::string& region, std::string_view action, bool key) {
  std::string what = key ? "Bedrock API key" : "credentials";
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), type) != names.end();
  };
  if (type == "AccessDeniedException") {
    return make_error({status, fmt::format("This account's {} may not list Bedrock's models. Allow {} for them in AWS IAM.", what, action), false});
  }
  if (is({"ExpiredToken", "TokenRefreshRequired"})) {
    return make_error({status, key ? "This account's Bedrock API key has expired. Add a new one in the companion's Accounts."
                                   : fmt::format("This account's {} have expired. Add new ones in the companion's Accounts.", what),
                       false});
  }
  if (status == 401 || status == 403 ||
      is({"UnrecognizedClientException", "InvalidSignatureException", "IncompleteSignatureException",
          "MissingAuthenticationTokenException", "InvalidClientTokenId"})) {
    return make_error({status, key ? "AWS did not take this account's Bedrock API key in " + region +
                                         ". A long-term key works only in the region it was made in."
                                   : fmt::format("AWS did not take this account's {} in {}. Check them, and the region, in the companion's Accounts.", what, region),
                       false});
  }
  if (status == 429 || type == "ThrottlingException") {
    return make_error({status, "Amazon Bedrock is busy. Try again in a moment.", true});
  }
  if (status >= 500) return make_error({status, "Amazon Bedrock in " + region + " did not answer. Try again in a moment.", true});
  return make_error({status, fmt::format("Amazon Bedrock in {} did not list its models (HTTP {}).", region, status), false});
}

std::string error_type(const net::ClientResponse& r) {
  std::string t = r.headers.value("X-Amzn-Errortype");
  if (t.empty()) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("__type") && j["__type"].is_string()) t = j["__type"].get<std::string>();
  }
  if (auto h = t.rfind('#'); h != std::string::npos) t.erase(0, h + 1);
  if (auto c = t.find(':'); c != std::string::npos) t.erase(c);
  return std::string(str::trim(t));
}

std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::string text(const nlohmann::json& j, const char* key) { return json::string_or_empty(j, key); }

// One listing request; the decoded page or a Failure.
Result<nlohmann::json> get(const Client& c, const Context& ctx, const std::string& region, const Creds& creds,
                           const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                           std::string_view action) {
  net::ClientRequest req;
  req.url = c.endpoint_of(region) + path + "?" + form_encode(query);
  req.timeout = 20s;
  req.headers.set("Accept", "application/json");
  bool key = !creds.bearer.empty();
  if (key) {
    req.headers.set("Authorization", "Bearer " + creds.bearer);
  } else {
    sign(req, creds, region, "bedrock", c.now());
  }
  auto got = c.send(ctx, std::move(req), kBodyMax);
  if (!got) {
    if (got.error().is(ErrDeadline) || (ctx.err() && ctx.err()->is(ErrDeadline))) {
      return fail(make_error({0, "Amazon Bedrock in " + region + " did not answer in time.", true}));
    }
    return fail(make_error({0, "This Mac could not reach Amazon Bedrock in " + region + ".", true}));
  }
  if (got->status != 200) return fail(refusal(got->status, error_type(*got), region, action, key));
  if (got->body.size() > kBodyMax) return fail(make_error({200, "Amazon Bedrock's list of models was too long to read.", true}));
  auto j = nlohmann::json::parse(got->body, nullptr, false);
  if (!j.is_object()) return fail(make_error({200, "Amazon Bedrock's list of models could not be read.", true}));
  return j;
}

Result<std::vector<Profile>> profiles(const Client& c, const Context& ctx, const std::string& region,
                                      const Creds& creds) {
  std::vector<Profile> out;
  std::string token;
  for (int page = 0; page < kPagesMax; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"maxResults", "1000"}};
    if (!token.empty()) q.emplace_back("nextToken", token);
    auto j = TRY(get(c, ctx, region, creds, "/inference-profiles", q, "bedrock:ListInferenceProfiles"));
    if (auto it = j.find("inferenceProfileSummaries"); it != j.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (!s.is_object()) continue;
        Profile p{text(s, "inferenceProfileId"), text(s, "inferenceProfileArn"), text(s, "inferenceProfileName"),
                  text(s, "status"), text(s, "type"), {}};
        if (auto m = s.find("models"); m != s.end() && m->is_array()) {
          for (const auto& e : *m) {
            if (e.is_object()) p.model_arns.push_back(text(e, "modelArn"));
          }
        }
        out.push_back(std::move(p));
      }
    }
    auto next = text(j, "nextToken");
    if (next.empty() || next == token) break;
    token = next;
  }
  return out;
}

Result<std::vector<Foundation>> foundation(const Client& c, const Context& ctx, const std::string& region,
                                           const Creds& creds) {
  auto j = TRY(get(c, ctx, region, creds, "/foundation-models", {{"byProvider", "Anthropic"}},
                   "bedrock:ListFoundationModels"));
  std::vector<Foundation> out;
  if (auto it = j.find("modelSummaries"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_object()) continue;
      Foundation f{text(s, "modelId"), text(s, "modelName"), text(s, "providerName"), "",
                   texts(s, "inferenceTypesSupported"), texts(s, "outputModalities")};
      if (auto l = s.find("modelLifecycle"); l != s.end() && l->is_object()) f.lifecycle = text(*l, "status");
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace

std::string cut_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    str::next_char(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

Error make_error(Failure f) {
  auto msg = f.msg;
  return Error::with_detail(std::move(msg), std::move(f));
}

const Failure* failure_of(const Error& err) { return err.detail<Failure>(); }

bool valid_region(std::string_view region) {
  static const RE2 shape("^[a-z]{2}(-gov|-iso[a-z]?)?-[a-z]+-[0-9]{1,2}$");
  return RE2::FullMatch(re2::StringPiece(region.data(), region.size()), shape);
}

std::string prefix(std::string_view region) {
  if (region.starts_with("us-gov-")) return "us-gov";
  if (region.starts_with("us-")) return "us";
  if (region.starts_with("eu-")) return "eu";
  if (region.starts_with("ap-")) return "apac";
  return "global";
}

std::string geo_name(std::string_view p) {
  static const std::map<std::string_view, std::string_view> names{
      {"au", "Australia cross-region"}, {"ca", "Canada cross-region"}, {"eu", "EU cross-region"},
      {"jp", "Japan cross-region"},     {"us", "US cross-region"},     {"apac", "APAC cross-region"},
      {"global", "Global"},             {"us-gov", "US GovCloud cross-region"}};
  if (auto it = names.find(p); it != names.end()) return std::string(it->second);
  std::string up;
  for (char c : p) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up + " cross-region";
}

Kind parse(std::string_view id) {
  static const RE2 version("-v\\d+(:\\d+)?$");
  Kind k;
  std::string rest(id);
  if (auto at = rest.rfind("anthropic."); at != std::string::npos) rest.erase(0, at + 10);
  RE2::Replace(&rest, version, "");
  if (rest.starts_with("claude-")) rest.erase(0, 7);
  std::vector<std::string> held;
  int numbers = 0;
  auto flush = [&] {
    if (held.empty()) return;
    std::string w;
    for (const auto& h : held) w += (w.empty() ? "" : ".") + h;
    k.words.push_back(w);
    held.clear();
  };
  for (const auto& part : str::split(rest, '-')) {
    if (part.empty()) continue;
    if (part.size() == 8 && all_digits(part)) {
      k.date = part;
    } else if (part.size() <= 2 && all_digits(part)) {
      int n = std::stoi(part);
      if (numbers == 0) k.major = n;
      if (numbers == 1) k.minor = n;
      ++numbers;
      held.push_back(part);
    } else {
      flush();
      if (k.family.empty() && rank(part) < static_cast<int>(kTiers.size())) k.family = part;
      k.words.push_back(upper_first(part));
    }
  }
  flush();
  return k;
}

std::string name_from_id(std::string_view id) {
  std::string out = "Claude";
  for (const auto& w : parse(id).words) out += " " + w;
  return out;
}

std::vector<Model> build(const std::vector<Profile>& profiles, bool listed, const std::vector<Foundation>& models,
                         std::string_view region) {
  std::map<std::string, Foundation> index;
  for (const auto& f : models) index[f.id] = f;
  std::vector<Entry> entries;
  std::map<std::string, bool> taken;
  auto add = [&](std::string id, std::string name, int scope, Kind kind) {
    if (id.empty() || id.size() > kIdMax || taken.count(id)) return;
    taken[id] = true;
    entries.push_back({{std::move(id), cut_chars(name, kNameMax)}, scope, std::move(kind)});
  };
  for (const auto& p : profiles) {
    if (!p.status.empty() && p.status != "ACTIVE") continue;
    auto base = base_model(p);
    if (!contains(base, "anthropic.claude")) continue;
    if (auto it = index.find(base); it != index.end() && !it->second.lifecycle.empty() && it->second.lifecycle != "ACTIVE") {
      continue;
    }
    auto name = model_name(base, index);
    if (p.type == "APPLICATION") {
      auto label = cut_chars(str::trim(p.name), 40);
      add(p.arn, name + " · " + (label.empty() ? "Your profile" : label), kApp, parse(base));
      continue;
    }
    if (!contains(p.id, "anthropic.claude")) continue;
    auto at = p.id.find(".anthropic.");
    auto pre = at == std::string::npos ? p.id : p.id.substr(0, at);
    add(p.id, name + " · " + geo_name(pre), scope_of(pre), parse(base));
  }
  for (const auto& f : models) {
    auto has = [](const std::vector<std::string>& l, std::string_view v) { return std::find(l.begin(), l.end(), v) != l.end(); };
    if (!f.id.starts_with("anthropic.") || !contains(f.id, "anthropic.claude") || f.lifecycle != "ACTIVE") continue;
    if (!f.output.empty() && !has(f.output, "TEXT")) continue;
    auto name = model_name(f.id, index);
    if (has(f.inference, "ON_DEMAND")) add(f.id, name + " · " + std::string(region), kRegion, parse(f.id));
    if (!listed && has(f.inference, "INFERENCE_PROFILE")) {
      auto pre = prefix(region);
      add(pre + "." + f.id, name + " · " + geo_name(pre), scope_of(pre), parse(f.id));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), before);
  std::vector<Model> out;
  for (size_t i = 0; i < entries.size() && i < kModelsMax; ++i) out.push_back(entries[i].model);
  return out;
}

std::vector<std::string> aliases(const std::vector<std::string>& ids, std::string_view own) {
  std::map<std::string, std::pair<std::string, Kind>> choice;
  auto newer = [](const Kind& a, const Kind& b) {
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    return a.date > b.date;
  };
  for (const auto& id : ids) {
    if (!contains(id, "anthropic.claude")) continue;
    auto k = parse(id);
    if (k.family.empty()) continue;
    auto it = choice.find(k.family);
    if (it == choice.end() || newer(k, it->second.second)) choice[k.family] = {id, k};
  }
  if (!own.empty() && contains(own, "anthropic.claude")) {
    auto k = parse(own);
    if (!k.family.empty()) choice[k.family] = {std::string(own), k};
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> vars{
      {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
      {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
      {"haiku", "ANTHROPIC_SMALL_FAST_MODEL"}};
  std::vector<std::string> out;
  for (const auto& [family, var] : vars) {
    if (auto it = choice.find(std::string(family)); it != choice.end()) out.push_back(std::string(var) + "=" + it->second.first);
  }
  return out;
}

Result<net::ClientResponse> Client::send(const Context& ctx, net::ClientRequest req, size_t max) const {
  auto body = std::make_shared<std::string>();
  req.follow_redirects = false;
  req.on_data = [body, max](std::string_view piece) {
    body->append(piece.substr(0, std::min(piece.size(), max + 1 - body->size())));
    return body->size() <= max;
  };
  auto got = http ? http(ctx, req) : net::fetch(ctx, req);
  if (got && got->body.empty()) got->body = std::move(*body);
  return got;
}

Time Client::now() const { return clock ? clock() : std::chrono::system_clock::now(); }

namespace {
std::string aws_host(std::string_view service, const std::string& region) {
  return "https://" + std::string(service) + "." + region + (region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
}
}  // namespace

std::string Client::endpoint_of(const std::string& region) const {
  return endpoint ? endpoint(region) : aws_host("bedrock", region);
}

std::string Client::monitoring_of(const std::string& region) const {
  return monitoring ? monitoring(region) : aws_host("monitoring", region);
}

Result<std::vector<Model>> Client::list(const Context& ctx, const std::string& region, const Creds& creds) const {
  if (!valid_region(region)) return fail(make_error({0, "That account's region does not look like an AWS Region.", false}));
  if (!creds.usable()) return fail(make_error({0, "That account has no AWS credentials to list models with.", false}));
  auto limited = ctx.with_timeout(kListWait);
  auto p = profiles(*this, limited, region, creds);
  auto f = foundation(*this, limited, region, creds);
  if (!p && !f) return fail(p.error());
  std::vector<Foundation> found = f ? std::move(*f) : std::vector<Foundation>{};
  if (!p) return build({}, false, found, region);
  return build(*p, true, found, region);
}

std::string form_encode(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

}  // namespace tolvo::bedrock
