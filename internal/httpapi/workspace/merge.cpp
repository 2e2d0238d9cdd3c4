// The pull request of a thread's branch: merged after a confirmation, and the watch that
// settles finished threads whose pull request was merged elsewhere.
#include "internal/confirm/confirm.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/inbox/inbox.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

#include <expected>

namespace tolvo::httpapi {

using nlohmann::json;

namespace {

constexpr auto kMergeEvery = std::chrono::minutes(10);
constexpr size_t kMergeBatch = 20;

struct Method {
  std::string_view name, label;
};
constexpr Method kMergeMethods[] = {
    {"squash", "Squash and merge"}, {"merge", "Create a merge commit"}, {"rebase", "Rebase and merge"}};

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct MergeBody {
  std::string method, token;
  std::optional<bool> confirm;
};

// The body, or the message of its 400 answer.
std::expected<MergeBody, std::string> merge_body(net::Request& r) {
  auto raw = read_capped(r, 4096);
  if (!raw) return std::unexpected("bad body");
  MergeBody b;
  json j = str::trim(*raw).empty() ? json::object() : json::parse(*raw, nullptr, false);
  if (!j.is_object()) return std::unexpected("bad body");
  json confirm;
  for (auto& [k, v] : j.items()) {
    if (k == "confirm") {
      confirm = v;
    } else if ((k == "method" || k == "confirmToken") && (v.is_string() || v.is_null())) {
      (k == "method" ? b.method : b.token) = tolvo::json::string_or_empty(v);
    } else {
      return std::unexpected("bad body");
    }
  }
  bool known = false;
  for (const auto& m : kMergeMethods) known = known || m.name == b.method;
  if (!known) return std::unexpected("method must be squash, merge or rebase");
  b.token = std::string(str::trim(b.token));
  if (confirm.is_string()) {
    if (b.token.empty()) b.token = std::string(str::trim(confirm.get<std::string>()));
  } else if (confirm.is_boolean()) {
    b.confirm = confirm.get<bool>();
  } else if (!confirm.is_null()) {
    return std::unexpected("confirm must be the token");
  }
  return b;
}

}  // namespace

void Workspace::merge_write(net::ResponseWriter& w, net::Request& r) {
  if (!write_guard(w, r)) return;
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  auto body = merge_body(r);
  if (!body) return write_err(w, r, 400, "bad_request", body.error());
  if (body->confirm.value_or(false) && body->token.empty()) {
    return write_err(w, r, 409, "confirm_required", "Confirm this merge before it runs.");
  }
  auto rec = deps_.sessions->open_session(w, r, id);
  if (!rec) return;
  const std::string branch = str(*rec, "branch");
  if (branch.empty()) return write_err(w, r, 409, "no_branch", "This session has no branch.");
  auto dir = deps_.sessions->session_dir(r.ctx, *rec);
  if (!dir) return write_err(w, r, 409, "no_worktree", "This session has no folder on this Mac.");
  auto pr = review::read_pr(r.ctx, gh(), *dir, branch);
  if (!pr) {
    if (pr.error().is(review::ErrNoGH)) {
      if (auto* note = call_note(r)) note->code = "no_gh";
      return write_json(w, 503, json{{"error", "no_gh"}, {"message", "gh is missing or signed out on this Mac."}, {"gh", false}});
    }
    return write_err(w, r, 502, "gh", folders::redact_git(pr.error().message()));
  }
  if (!*pr) return write_err(w, r, 409, "no_pr", "This branch has no pull request.");
  const review::PR& p = **pr;
  if (p.state != "OPEN") {
    return write_err(w, r, 409, "not_open", "This pull request is " + lower_ascii(cut_chars(p.state, 40)) + ".");
  }
  const std::string text = body->method + "#" + std::to_string(p.number);
  if (body->token.empty()) {
    auto token = confirms_->issue(id, "merge", text);
    if (!token) return write_err(w, r, 502, "daemon", "Could not start the confirmation.");
    std::string label;
    for (const auto& m : kMergeMethods) {
      if (m.name == body->method) label = m.label;
    }
    const std::string title = cut_chars(str::trim(p.title), 140);
    std::string detail = title.empty() ? label : title + "\n" + label;
    if (p.mergeable == "CONFLICTING") detail += "\nGitHub reports conflicts with the base branch.";
    return write_json(w, 200, json{{"confirmToken", *token},
                                   {"confirm", *token},
                                   {"title", "Merge pull request #" + std::to_string(p.number) + "?"},
                                   {"detail", detail},
                                   {"number", p.number},
                                   {"method", body->method},
                                   {"mergeable", cut_chars(p.mergeable, 40)}});
  }
  if (!confirms_->redeem(body->token, id, "merge", text)) {
    return write_err(w, r, 409, "confirm_mismatch", "That confirmation does not match. Review the merge again.");
  }
  if (auto st = review::merge(r.ctx, gh(), *dir, p.number, body->method); !st) {
    std::string why = folders::redact_git(st.error().message());
    return write_err(w, r, 502, "merge_failed", why.empty() ? "gh could not merge this pull request." : why);
  }
  write_json(w, 200, json{{"ok", true}, {"number", p.number}, {"method", body->method}});
}

void Workspace::check_merged(const std::vector<json>& rows, Clock::time_point now) {
  if (!deps_.inbox) return;
  if (pr_at_ != Clock::time_point{} && now - pr_at_ < kMergeEvery) return;
  pr_at_ = now;
  std::vector<PrCheck> checks;
  for (const auto& row : rows) {
    if (checks.size() >= kMergeBatch) break;
    const std::string branch = str(row, "branch");
    if (!(num(row, "flags") & kFlagDone) || branch.empty() || flag(row, "settled") || flag(row, "pinned")) continue;
    checks.push_back({str(row, "id"), branch});
  }
  if (checks.empty()) return;
  bool idle = false;
  if (!sweeping_.compare_exchange_strong(idle, true)) return;
  sweeps_.start("merged watch", [this, checks = std::move(checks)] {
    settle_merged(checks);
    sweeping_.store(false);
  });
}

void Workspace::settle_merged(const std::vector<PrCheck>& checks) {
  for (const auto& c : checks) {
    if (life_.done()) return;
    auto rec = lookup_briefly(c.id);
    if (!rec || !rec->is_object()) continue;
    auto dir = deps_.sessions->session_dir(life_, *rec);
    if (!dir) continue;
    auto pr = review::read_pr(life_, gh(), *dir, c.branch);
    if (!pr) {
      if (pr.error().is(review::ErrNoGH)) return;
      continue;
    }
    if (!*pr || (*pr)->state != "MERGED") continue;
    if (!deps_.inbox->settle_auto(c.id).second) continue;
    logger().info("inbox", {{"result", "settled on merge"}, {"session", c.id.substr(0, 8)}});
    if (deps_.restamp) deps_.restamp(c.id);
  }
}

}  // namespace tolvo::httpapi
