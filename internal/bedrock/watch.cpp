// Bedrock's token and call counts from CloudWatch GetMetricData.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "internal/bedrock/bedrock.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"

namespace tolvo::bedrock {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyMax = 4 << 20;
constexpr int kPagesMax = 10;
constexpr size_t kKeptModels = 40;
constexpr double kCountMax = 9007199254740992.0;  // 2^53

struct Query {
  std::string_view id, metric;
};
constexpr Query kQueries[] = {{"input", "InputTokenCount"}, {"output", "OutputTokenCount"}, {"calls", "Invocations"}};

struct Series {
  std::string id, label;
  std::vector<std::string> timestamps;
  std::vector<std::string> values;
};

struct Page {
  std::vector<Series> results;
  std::string next;
};

std::string code_of(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  return std::string(str::trim(doc.document_element().child("Error").child_value("Code")));
}

Error watch_refusal(int status, const std::string& code, const std::string& region) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), code) != names.end();
  };
  if (is({"AccessDenied", "AccessDeniedException", "UnauthorizedOperation"})) {
    return make_error({status, "Allow cloudwatch:GetMetricData to see Bedrock usage.", false});
  }
  if (code.starts_with("ExpiredToken") || code == "RequestExpired") {
    return make_error({status, "This account's AWS credentials have expired. Add new ones in the companion's Accounts.", false});
  }
  if (is({"InvalidClientTokenId", "SignatureDoesNotMatch", "IncompleteSignature", "MissingAuthenticationToken",
          "UnrecognizedClientException"}) ||
      status == 401) {
    return make_error({status, "AWS did not take this account's credentials for CloudWatch in " + region + ".", false});
  }
  if (status == 429 || is({"Throttling", "ThrottlingException"})) {
    return make_error({status, "CloudWatch is busy. Try again in a moment.", true});
  }
  if (status >= 500) return make_error({status, "CloudWatch in " + region + " did not answer. Try again in a moment.", true});
  if (status == 403) return make_error({status, "Allow cloudwatch:GetMetricData to see Bedrock usage.", false});
  return make_error({status, fmt::format("CloudWatch in {} did not give Bedrock's usage (HTTP {}).", region, status), false});
}

Result<Page> metric_data(const Client& c, const Context& ctx, const std::string& region, const Creds& creds,
                         Time start, Time end, const std::string& token) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = c.monitoring_of(region) + "/";
  req.body = form_encode(watch_form(start, end, token));
  req.timeout = 20s;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  sign(req, creds, region, "monitoring", c.now());
  auto got = c.send(ctx, std::move(req), kBodyMax);
  if (!got) {
    if (got.error().is(ErrDeadline) || (ctx.err() && ctx.err()->is(ErrDeadline))) {
      return fail(make_error({0, "CloudWatch in " + region + " did not answer in time.", true}));
    }
    return fail(make_error({0, "This Mac could not reach CloudWatch in " + region + ".", true}));
  }
  if (got->status != 200) return fail(watch_refusal(got->status, code_of(got->body), region));
  if (got->body.size() > kBodyMax) return fail(make_error({200, "CloudWatch's answer was too long to read.", true}));
  pugi::xml_document doc;
  // The default parse never reads a DTD or expands entities of one.
  auto root = doc.load_buffer(got->body.data(), got->body.size())
                  ? doc.document_element().child("GetMetricDataResult")
                  : pugi::xml_node();
  if (!root) return fail(make_error({got->status, "CloudWatch's answer could not be read.", true}));
  Page page;
  page.next = std::string(str::trim(root.child_value("NextToken")));
  for (auto m : root.child("MetricDataResults").children("member")) {
    Series s{m.child_value("Id"), m.child_value("Label"), {}, {}};
    for (auto t : m.child("Timestamps").children("member")) s.timestamps.emplace_back(t.child_value());
    for (auto v : m.child("Values").children("member")) s.values.emplace_back(v.child_value());
    page.results.push_back(std::move(s));
  }
  return page;
}

const Query* query_of(std::string_view id) {
  for (const auto& q : kQueries) {
    if (id == q.id || (id.starts_with(q.id) && id.size() > q.id.size() && id[q.id.size()] == '_')) return &q;
  }
  return nullptr;
}

std::optional<int64_t> count_of(const std::string& text) {
  auto t = str::trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  std::string s(t);
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0) return std::nullopt;
  return static_cast<int64_t>(std::min(v, kCountMax));
}

using Sums = std::map<std::string, std::map<std::string, int64_t>>;  // query id -> model -> count

std::vector<ModelUse> rows(const Sums& sums) {
  std::map<std::string, ModelUse> by_model;
  ModelUse total{"", "All models", 0, 0, 0};
  for (const auto& [qid, models] : sums) {
    for (const auto& [model, n] : models) {
      auto& u = by_model[model];
      u.model = model;
      int64_t* field = qid == "input" ? &u.input : qid == "output" ? &u.output : &u.invocations;
      int64_t* all = qid == "input" ? &total.input : qid == "output" ? &total.output : &total.invocations;
      *field += n;
      *all += n;
    }
  }
  std::vector<ModelUse> list;
  for (auto& [model, u] : by_model) {
    u.name = use_name(model);
    list.push_back(std::move(u));
  }
  std::stable_sort(list.begin(), list.end(), [](const ModelUse& a, const ModelUse& b) {
    if (a.input + a.output != b.input + b.output) return a.input + a.output > b.input + b.output;
    return a.model < b.model;
  });
  if (list.size() > kKeptModels) list.resize(kKeptModels);
  list.insert(list.begin(), total);
  return list;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> watch_form(Time start, Time end, std::string_view token) {
  std::vector<std::pair<std::string, std::string>> f{
      {"Action", "GetMetricData"},
      {"Version", "2010-08-01"},
      {"StartTime", timefmt::rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(start))},
      {"EndTime", timefmt::rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(end))},
      {"ScanBy", "TimestampAscending"}};
  int n = 1;
  for (const auto& q : kQueries) {
    auto p = fmt::format("MetricDataQueries.member.{}.", n++);
    f.emplace_back(p + "Id", std::string(q.id));
    f.emplace_back(p + "Expression",
                   fmt::format("SEARCH('{{AWS/Bedrock,ModelId}} MetricName=\"{}\"', 'Sum', {})", q.metric, 3600));
    f.emplace_back(p + "Label", "${PROP('Dim.ModelId')}");
    f.emplace_back(p + "ReturnData", "true");
  }
  if (!token.empty()) f.emplace_back("NextToken", std::string(token));
  return f;
}

std::string model_of(std::string_view label) {
  auto t = str::trim(label);
  if (auto sp = t.rfind(' '); sp != std::string_view::npos) t = t.substr(sp + 1);
  if (t.size() > 200 || t.find_first_of("${}") != std::string_view::npos) return "?";
  return std::string(t);
}

std::string use_name(std::string_view id) {
  std::string name(id);
  if (id.find("anthropic.claude") != std::string_view::npos) {
    name = name_from_id(id);
    if (auto at = id.find(".anthropic."); at != std::string_view::npos && at > 0) {
      name += " · " + geo_name(id.substr(0, at));
    }
  }
  return cut_chars(name, 80);
}

Result<Use> Client::usage(const Context& ctx, const std::string& region, const Creds& creds) const {
  if (!valid_region(region)) return fail(make_error({0, "That account's region does not look like an AWS Region.", false}));
  if (!creds.bearer.empty()) {
    return fail(make_error({0, "A Bedrock API key cannot read CloudWatch. Give this account access keys or an AWS profile to see its Bedrock usage.", false}));
  }
  if (!creds.usable()) return fail(make_error({0, "That account has no AWS credentials to read CloudWatch with.", false}));
  auto limited = ctx.with_timeout(20s);
  Use use;
  use.end = std::chrono::floor<std::chrono::hours>(now()) + 1h;
  auto day_start = use.end - 24h, week_start = use.end - 7 * 24h;
  Sums day, week;
  std::string token;
  for (int n = 0; n < kPagesMax; ++n) {
    auto page = TRY(metric_data(*this, limited, region, creds, week_start, use.end, token));
    for (const auto& s : page.results) {
      const Query* q = query_of(s.id);
      if (q == nullptr) continue;
      auto model = model_of(s.label);
      auto& w = week[std::string(q->id)][model];
      auto& d = day[std::string(q->id)][model];
      for (size_t i = 0; i < s.timestamps.size() && i < s.values.size(); ++i) {
        auto at = timefmt::parse_rfc3339(str::trim(s.timestamps[i]));
        auto v = count_of(s.values[i]);
        if (!at || !v) continue;
        w += *v;
        if (*at >= day_start) d += *v;
      }
    }
    if (page.next.empty() || page.next == token) break;
    token = page.next;
  }
  use.day = rows(day);
  use.week = rows(week);
  return use;
}

}  // namespace tolvo::bedrock
