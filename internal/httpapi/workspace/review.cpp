// The review of a thread's changes: the files of a scope with their viewed marks, one file's
// diff, the marks themselves and the recorded turns. Git runs here, in the thread's folder,
// for direct threads and desktop-app sessions alike.
#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/confirm/confirm.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

using nlohmann::json;

namespace {

constexpr size_t kChangesCap = 1000;
constexpr size_t kFileDiffCap = 524288;
constexpr const char* kNotGit =
    "Version-control review isn't available in this folder because it isn't a Git repository. Files, Code and "
    "Terminal still work. Tolvo won't create a repository here.";

json not_git_vcs() { return {{"available", false}, {"reason", "not_git"}, {"scopes", json::array()}}; }

const Refusal kNoReview{503, "no_review", "This Mac keeps no review state."};

bool no_review(net::ResponseWriter& w, const net::Request& r, const std::shared_ptr<review::Store>& store) {
  if (store) return false;
  write_refusal(w, r, kNoReview);
  return true;
}

void unavailable_files(net::ResponseWriter& w, const std::string& scope, const Error& err) {
  write_json(w, 200, json{{"scope", scope}, {"files", json::array()}, {"unavailable", folders::redact_git(err.message())}});
}

void unavailable_diff(net::ResponseWriter& w, const std::string& scope, const std::string& path, const Error& err) {
  write_json(w, 200, json{{"scope", scope}, {"path", path}, {"diff", ""}, {"unavailable", folders::redact_git(err.message())}});
}

}  // namespace

Workspace::Workspace(Deps deps)
    : deps_(std::move(deps)),
      life_(deps_.base.child()),
      gh_(deps_.gh ? deps_.gh : review::gh(deps_.git.environ())),
      confirms_(deps_.confirms ? deps_.confirms : std::make_shared<confirm::Store>()) {
  if (deps_.review) {
    snaps_ = std::make_unique<SnapBook>(life_, [this](const std::string& id, const std::string& kind) {
      snap_once(id, kind);
    });
  }
}

Workspace::~Workspace() {
  life_.cancel();
  snaps_.reset();
  sweeps_.join();
}

log::Logger& Workspace::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

bool Workspace::read_guard(net::ResponseWriter& w, const net::Request& r) const {
  const auto& g = deps_.guests;
  return g && g->guard(w, r, [g](const pair::Identity& c) { return g->may_read_review(c); });
}

bool Workspace::write_guard(net::ResponseWriter& w, const net::Request& r) const {
  const auto& g = deps_.guests;
  return g && g->guard(w, r, [g](const pair::Identity& c) { return g->may_write_review(c); });
}

bool Workspace::secret_content(net::ResponseWriter& w, const net::Request& r, std::string_view rel) const {
  if (folders::git_internal(rel) || folders::hidden_path(rel)) {
    write_err(w, r, 403, "secret", "That file holds keys or logins, so the phone does not show it.");
    return false;
  }
  if (!folders::guarded_path(rel)) return true;
  auto who = caller(r);
  if (!who || who->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this Mac's owner can see a file that holds secrets.");
    return false;
  }
  w.header().set("Cache-Control", "no-store");
  if (!deps_.private_link || !deps_.private_link(r)) {
    write_err(w, r, 403, "private_link",
              "This file holds secrets, so it opens only on the Mac's Wi-Fi or over the end-to-end link.");
    return false;
  }
  return true;
}

std::optional<Workspace::Target> Workspace::review_target(net::ResponseWriter& w, net::Request& r) {
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return std::nullopt;
  auto dir = deps_.sessions->session_dir(r.ctx, *rec);
  if (!dir) {
    if (dir.error().is(ErrNoDir)) {
      write_err(w, r, 409, "no_worktree", "This session has no folder on this Mac.");
    } else {
      write_daemon(w, r, dir.error());
    }
    return std::nullopt;
  }
  return Target{std::move(*rec), std::move(*dir)};
}

std::vector<std::string> Workspace::review_bases(const Context& ctx, const json& record, const std::string& dir) const {
  std::vector<std::string> out;
  if (auto it = record.find("stackParentBranch"); it != record.end() && it->is_string() && safe_ref(it->get<std::string>())) {
    out.push_back(it->get<std::string>());
  }
  for (auto& b : deps_.git.default_base(ctx, dir)) out.push_back(std::move(b));
  return out;
}

bool Workspace::not_git(const Context& ctx, const std::string& dir) const {
  auto root = deps_.git.root(ctx, dir);
  return !root && str::lower(root.error().message()).find("not a git repository") != std::string::npos;
}

std::optional<Workspace::Scoped> Workspace::scope_files(net::ResponseWriter& w, net::Request& r,
                                                        const std::string& scope, const std::string* path) {
  auto t = review_target(w, r);
  if (!t) return std::nullopt;
  // A folder outside git fails the range or the list; only then is it asked whether it is
  // one, which spares a repository that git run.
  auto outside_git = [&] {
    if (!not_git(r.ctx, t->dir)) return false;
    json out = {{"scope", scope}, {"unavailable", kNotGit}, {"vcs", not_git_vcs()}};
    if (path) {
      out["path"] = *path;
      out["diff"] = "";
    } else {
      out["files"] = json::array();
    }
    write_json(w, 200, out);
    return true;
  };
  // Only the branch scopes start from a base; finding the bases costs git a few runs.
  const bool based = scope == "changes" || scope == "branch";
  auto range = deps_.review->range(r.ctx, deps_.git, r.path_value("id"), t->dir, scope,
                                   based ? review_bases(r.ctx, t->record, t->dir) : std::vector<std::string>{});
  if (!range) {
    if (outside_git()) return std::nullopt;
    if (range.error().is(review::ErrScope)) {
      write_err(w, r, 404, "no_scope", "Nothing was recorded for that scope.");
    } else {
      unavailable_files(w, scope, range.error());
    }
    return std::nullopt;
  }
  auto files = deps_.git.files(r.ctx, t->dir, range->first, range->second);
  if (!files) {
    if (outside_git()) return std::nullopt;
    if (path) {
      unavailable_diff(w, scope, *path, files.error());
    } else {
      unavailable_files(w, scope, files.error());
    }
    return std::nullopt;
  }
  return Scoped{std::move(t->dir), std::move(range->first), std::move(range->second), std::move(*files)};
}

void Workspace::review_changes(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r) || no_review(w, r, deps_.review)) return;
  auto scope = review_scope(r.query("scope"));
  if (!scope) return write_err(w, r, 400, "bad_request", "scope must be changes, uncommitted, branch, turn or turn:<n>");
  auto files = scope_files(w, r, *scope, nullptr);
  if (!files) return;
  const std::string id = r.path_value("id");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < files->files.size() && i < kChangesCap; i++) {
    const auto& f = files->files[i];
    auto entry = review::json_of(f);
    entry["viewed"] = deps_.review->viewed(id, f.path, f.blob);
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["scope"] = *scope;
  out["vcs"] = {{"available", true}};
  out["files"] = std::move(list);
  if (files->files.size() > kChangesCap) out["truncated"] = true;
  write_json(w, 200, out);
}

void Workspace::review_file(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r) || no_review(w, r, deps_.review)) return;
  auto scope = review_scope(r.query("scope"));
  if (!scope) return write_err(w, r, 400, "bad_request", "scope must be changes, uncommitted, branch, turn or turn:<n>");
  const std::string path = r.query("path");
  if (!folders::review_path(path)) {
    return write_err(w, r, 400, "bad_request", "path must be a relative path inside the worktree");
  }
  if (!secret_content(w, r, path)) return;
  auto got = scope_files(w, r, *scope, &path);
  if (!got) return;
  const auto& files = got->files;
  const review::File* hit = nullptr;
  for (const auto& f : files) {
    if (f.path == path || f.from == path) {
      hit = &f;
      break;
    }
  }
  if (!hit) return write_err(w, r, 404, "not_found", "That file is not in these changes.");
  if (!hit->from.empty() && !secret_content(w, r, hit->from)) return;
  if (!secret_content(w, r, hit->path)) return;
  // A rename is diffed by both its names, whichever one was asked for: by one alone it would
  // show as an add or a deletion.
  auto diff = deps_.git.diff(r.ctx, got->dir, got->from, got->to, hit->path, hit->from);
  if (!diff) return unavailable_diff(w, *scope, path, diff.error());
  auto [text, cut] = cap_diff(*diff, kFileDiffCap);
  json out = {{"scope", *scope}, {"path", path}, {"diff", std::move(text)}};
  if (cut) out["truncated"] = true;
  write_json(w, 200, out);
}

Result<Reply> Workspace::review_viewed(net::Request& r) {
  if (!deps_.review) return reject(kNoReview);
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return reject(400, "bad_request", "bad session id");
  json body = read_object(r, {.max = 4096, .keys = {"on", "path", "blob"}}).value_or(json());
  bool ok = body.is_object() && body.contains("on") && body["on"].is_boolean();
  for (auto it = body.begin(); ok && it != body.end(); ++it) {
    const std::string& k = it.key();
    ok = (k == "on") || ((k == "path" || k == "blob") && it->is_string());
  }
  if (!ok) return reject(400, "bad_request", "path, blob and on are required");
  const std::string path = body.value("path", "");
  if (!folders::review_path(path)) {
    return reject(400, "bad_request", "path must be a relative path inside the worktree");
  }
  const bool on = body["on"].get<bool>();
  std::string blob = on ? body.value("blob", "") : "";
  if (on) {
    bool hex = blob.size() == 40 || blob.size() == 64;
    for (char c : blob) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) return reject(400, "bad_request", "blob must be the file's blob hash");
  }
  deps_.review->set_viewed(id, path, blob, on);
  return Reply::json(200, json{{"ok", true}, {"path", path}, {"blob", blob}, {"viewed", on}});
}

void Workspace::review_turns(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r) || no_review(w, r, deps_.review)) return;
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  json list = json::array();
  int n = 0;
  for (const auto& t : deps_.review->turns(id)) list.push_back({{"n", ++n}, {"at", t.at}});
  write_json(w, 200, json{{"turns", std::move(list)}});
}

}  // namespace tolvo::httpapi
