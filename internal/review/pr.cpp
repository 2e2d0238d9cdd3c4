// Pull requests of a thread's branch through gh, signed in as the user.
#include <nlohmann/json.hpp>

#include "internal/review/review.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::review {

namespace {

constexpr auto kGHTimeout = std::chrono::seconds(15);

}  // namespace

Runner gh(std::vector<std::string> environ) {
  return [environ = std::move(environ)](const Context& ctx, const std::string& dir,
                                        const std::vector<std::string>& args) -> Result<std::string> {
    if (!proc::look_path("gh", environ)) return fail(ErrNoGH);
    proc::Spec spec{.argv = {"gh"}, .env = environ, .inherit_env = false, .dir = dir, .own_group = true};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env.insert(spec.env.end(), {"GH_PROMPT_DISABLED=1", "NO_COLOR=1", "PWD=" + dir});
    auto out = proc::run(ctx.with_timeout(kGHTimeout), spec);
    if (!out) return fail(out.error());
    if (out->exit.ok()) return std::move(out->out);
    std::string s = str::lower(out->err);
    if (s.find("no pull requests found") != std::string::npos) return fail(ErrNoPR);
    if (s.find("auth login") != std::string::npos || s.find("not logged") != std::string::npos) return fail(ErrNoGH);
    return fail(Error(std::string(str::trim(out->err))));
  };
}

std::string fold(std::string_view status, std::string_view conclusion) {
  std::string s = str::lower(status);
  if (s == "error" || s == "failure") return "fail";
  if (s == "success") return "pass";
  for (const char* w : {"queued", "pending", "waiting", "expected", "requested", "in_progress"})
    if (s == w) return "pending";
  std::string c = str::lower(conclusion);
  if (c.empty() || c == "stale") return "pending";
  if (c == "neutral" || c == "success") return "pass";
  if (c == "skipped") return "skipped";
  return "fail";
}

Result<std::optional<PR>> read_pr(const Context& ctx, const Runner& run, const std::string& dir,
                                  const std::string& branch) {
  if (branch.empty() || branch[0] == '-') return std::optional<PR>();
  auto out = run(ctx, dir, {"pr", "view", branch, "--json", "number,url,title,state,mergeable,isDraft,statusCheckRollup"});
  if (!out) {
    if (out.error().is(ErrNoPR)) return std::optional<PR>();
    return fail(out.error());
  }
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("review: gh answered no pull request record");
  PR pr{.url = json::string_or_empty(j, "url"), .title = json::string_or_empty(j, "title"), .state = json::string_or_empty(j, "state"), .mergeable = json::string_or_empty(j, "mergeable")};
  if (auto n = j.find("number"); n != j.end() && n->is_number_integer()) pr.number = n->get<int>();
  if (auto d = j.find("isDraft"); d != j.end() && d->is_boolean()) pr.draft = d->get<bool>();
  if (auto r = j.find("statusCheckRollup"); r != j.end() && r->is_array()) {
    for (const auto& c : *r) {
      if (!c.is_object()) continue;
      if (json::string_or_empty(c, "__typename") == "StatusContext") {
        pr.checks.push_back({.name = json::string_or_empty(c, "context"), .state = fold(json::string_or_empty(c, "state"), ""), .url = json::string_or_empty(c, "targetUrl")});
      } else {
        pr.checks.push_back(
            {.name = json::string_or_empty(c, "name"), .state = fold(json::string_or_empty(c, "status"), json::string_or_empty(c, "conclusion")), .url = json::string_or_empty(c, "detailsUrl")});
      }
    }
  }
  return std::optional<PR>(std::move(pr));
}

Status merge(const Context& ctx, const Runner& run, const std::string& dir, int number, const std::string& method) {
  if (method != "merge" && method != "rebase" && method != "squash")
    return fail("review: method must be squash, merge or rebase");
  if (number <= 0) return fail(ErrNoPR);
  TRY_STATUS(run(ctx, dir, {"pr", "merge", std::to_string(number), "--" + method}));
  return {};
}

nlohmann::ordered_json json_of(const PR& pr) {
  nlohmann::ordered_json j;
  j["number"] = pr.number;
  j["url"] = pr.url;
  j["title"] = pr.title;
  j["state"] = pr.state;
  j["mergeable"] = pr.mergeable;
  j["draft"] = pr.draft;
  auto& checks = j["checks"] = nlohmann::ordered_json::array();
  for (const auto& c : pr.checks) {
    nlohmann::ordered_json cj;
    cj["name"] = c.name;
    cj["state"] = c.state;
    if (!c.url.empty()) cj["url"] = c.url;
    checks.push_back(std::move(cj));
  }
  return j;
}

}  // namespace tolvo::review
