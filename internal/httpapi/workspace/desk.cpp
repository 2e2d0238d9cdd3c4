// The git, file and project views of desktop-app sessions, read and written through the
// desktop app's daemon: every value of a reply is checked, cut and reshaped before a phone sees
// it, and a path is only ever shown in its clean relative form.
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/confirm/confirm.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/ip.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

using nlohmann::json;

namespace {

constexpr auto kGitWait = std::chrono::seconds(25);
constexpr size_t kFileCap = 100, kCommitCap = 10, kChecksCap = 50, kUrlCap = 20;
constexpr size_t kDiffTextCap = 20000, kReadTextCap = 20000, kDiffLines = 400;
constexpr const char* kGitGone = "Git is unavailable for this session.";
constexpr const char* kNoProject = "This session has no project.";

std::vector<json> maps_of(const json& v) {
  std::vector<json> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

std::vector<json> maps_at(const json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::vector<json>{} : maps_of(*it);
}

std::string first_text(const json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (std::string s = str(m, k); !s.empty()) return s;
  }
  return "";
}

// The clean relative form of a daemon path, when it is in that form already or can be put in it.
std::optional<std::string> clean_form(std::string_view raw) { return diffable_path(raw, ""); }

std::string skill_path(const json& s) { return first_text(s, {"path", "skillPath"}); }

}  // namespace

// ---- reply readers ----

bool loopback_host(std::string_view host) {
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  const std::string l = str::lower(h);
  if (l == "localhost" || l.ends_with(".localhost")) return true;
  if (auto ip = parse_ip(h, false)) return ip->unmap().loopback();
  return false;
}

std::string safe_public_url(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(str::trim(raw));
  if (!parsed || parsed->has_userinfo()) return "";
  const std::string scheme = str::lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return "";
  const std::string host = parsed->host_address();
  if (host.empty() || loopback_host(host)) return "";
  boost::urls::url u(*parsed);
  u.set_scheme(scheme);
  return std::string(u.buffer());
}

std::vector<std::string> phone_urls(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (out.size() >= kUrlCap) break;
    std::string raw = e.is_object() ? first_text(e, {"url", "href"}) : tolvo::json::string_or_empty(e);
    std::string u = safe_public_url(raw);
    if (u.empty() || std::find(out.begin(), out.end(), u) != out.end()) continue;
    out.push_back(std::move(u));
  }
  return out;
}

json project_git(const json& status, std::string_view worktree) {
  int64_t staged = 0, modified = 0, untracked = 0;
  json rows = json::array();
  for (const auto& f : maps_at(status, "files")) {
    const bool on = flag(f, "staged");
    const std::string st = str(f, "status");
    (on ? staged : st == "?" ? untracked : modified)++;
    if (rows.size() >= kFileCap) continue;
    const std::string path = str(f, "path");
    std::string p = phone_path(path, worktree);
    if (p.empty()) continue;
    json row = {{"path", p}, {"status", cut_chars(st, 8)}, {"staged", on}};
    if (diffable_path(path, worktree) == p) row["diffable"] = true;
    rows.push_back(std::move(row));
  }
  return {{"branch", str(status, "branch")}, {"ahead", num(status, "ahead")}, {"behind", num(status, "behind")},
          {"stashCount", num(status, "stashCount")}, {"clean", flag(status, "isClean")}, {"staged", staged},
          {"modified", modified}, {"untracked", untracked}, {"files", std::move(rows)}};
}

bool shown_diffable(const json& status, std::string_view worktree, std::string_view want) {
  size_t shown = 0;
  for (const auto& f : maps_at(status, "files")) {
    const std::string path = str(f, "path");
    std::string p = phone_path(path, worktree);
    if (p.empty()) continue;
    if (shown >= kFileCap) return false;
    if (p == want && diffable_path(path, worktree) == p) return true;
    shown++;
  }
  return false;
}

std::string status_summary(const json& s) {
  std::vector<std::string> parts;
  if (std::string b = str(s, "branch"); !b.empty()) parts.push_back(b);
  if (flag(s, "clean")) {
    parts.push_back("Clean");
  } else {
    parts.push_back(std::to_string(num(s, "staged")) + " staged");
    parts.push_back(std::to_string(num(s, "modified")) + " modified");
    parts.push_back(std::to_string(num(s, "untracked")) + " untracked");
  }
  if (int64_t n = num(s, "ahead")) parts.push_back(std::to_string(n) + " ahead");
  if (int64_t n = num(s, "behind")) parts.push_back(std::to_string(n) + " behind");
  if (int64_t n = num(s, "stashCount")) parts.push_back(std::to_string(n) + " stashed");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " \u00b7 ") + p;
  return out;
}

std::string short_hash(std::string_view hash) {
  std::string_view h = str::trim(hash);
  if (h.size() < 7 || h.size() > 64) return "";
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return std::string(h.substr(0, 7));
}

json project_commits(const json& v) {
  json out = json::array();
  for (const auto& c : maps_of(v)) {
    if (out.size() >= kCommitCap) break;
    std::string msg = str(c, "message");
    msg = msg.substr(0, msg.find_first_of("\r\n"));
    std::string subject = cut_chars(str::trim(msg), 140);
    std::string short_ = str(c, "shortHash");
    if (short_.empty()) short_ = str(c, "hash").substr(0, 7);
    if (short_.empty() && subject.empty()) continue;
    json row = {{"shortHash", short_}, {"subject", subject}};
    if (std::string d = str(c, "date"); !d.empty()) row["date"] = d;
    if (std::string a = str(c, "author"); !a.empty()) row["author"] = cut_chars(a, 80);
    out.push_back(std::move(row));
  }
  return out;
}

json project_pr(const json& v) {
  if (!v.is_object()) return nullptr;
  std::string u = safe_public_url(str(v, "url"));
  if (u.empty()) return nullptr;
  json out = {{"url", u}};
  if (int64_t n = num(v, "number")) out["number"] = n;
  if (std::string t = str(v, "title"); !t.empty()) out["title"] = cut_chars(t, 140);
  if (std::string s = str(v, "state"); !s.empty()) out["state"] = cut_chars(s, 40);
  if (auto it = v.find("isDraft"); it != v.end() && it->is_boolean()) out["isDraft"] = *it;
  return out;
}

std::pair<std::string, bool> cap_text(std::string_view s, size_t n) {
  std::string cut = cut_chars(s, n);
  return {cut, cut.size() < s.size()};
}

std::string unified_lines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> L(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
  }
  std::string out = "--- a\n+++ b\n";
  size_t i = 0, j = 0;
  auto line = [&](char mark, const std::string& s) {
    out += mark;
    out += s;
    out += '\n';
  };
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      line(' ', a[i++]);
      j++;
    } else if (L[i][j + 1] > L[i + 1][j]) {
      line('+', b[j++]);
    } else {
      line('-', a[i++]);
    }
  }
  while (i < n) line('-', a[i++]);
  while (j < m) line('+', b[j++]);
  return out;
}

std::optional<std::pair<std::string, bool>> diff_text(const json& reply) {
  if (std::string patch = first_text(reply, {"unifiedDiff", "patch"}); !patch.empty()) return cap_text(patch, kDiffTextCap);
  if (auto it = reply.find("diff"); it != reply.end() && it->is_object()) {
    if (auto inner = diff_text(*it)) return inner;
  }
  const std::string a = first_text(reply, {"original"}), b = first_text(reply, {"modified"});
  if (a.empty() && b.empty()) return std::nullopt;
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return std::nullopt;
  auto la = str::split(a, '\n'), lb = str::split(b, '\n');
  if (la.empty()) la.emplace_back();
  if (lb.empty()) lb.emplace_back();
  if (la.size() > kDiffLines || lb.size() > kDiffLines) return std::nullopt;
  return cap_text(unified_lines(la, lb), kDiffTextCap);
}

std::string skill_ref(std::string_view daemon_path) {
  auto sum = crypto::sha256(daemon_path);
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), 8));
}

json project_worktrees(const json& reply) {
  json out = json::array();
  for (const auto& t : maps_at(reply, "worktrees")) {
    if (out.size() >= 50) break;
    std::string name = str(t, "name");
    if (name.empty()) name = path_base(str(t, "path"));
    if (name.empty() || name == "." || name == "/" || name == "..") continue;
    json row = {{"name", cut_chars(name, 80)}};
    if (std::string b = str(t, "branch"); !b.empty()) row["branch"] = cut_chars(b, 120);
    if (flag(t, "isMain")) row["main"] = true;
    out.push_back(std::move(row));
  }
  return out;
}

json project_skills(const json& reply) {
  json out = json::array();
  for (const auto& s : maps_at(reply, "skills")) {
    if (out.size() >= 100) break;
    const std::string p = skill_path(s);
    if (p.empty()) continue;
    std::string name = str(s, "name");
    if (name.empty()) name = path_base(p);
    json row = {{"name", cut_chars(name, 80)}, {"ref", skill_ref(p)}};
    if (std::string d = str(s, "description"); !d.empty()) row["description"] = cut_chars(d, 240);
    if (auto c = clean_form(p)) row["path"] = *c;
    out.push_back(std::move(row));
  }
  return out;
}

json project_rules(const json& reply) {
  json out = json::array();
  for (const auto& r : maps_at(reply, "rules")) {
    if (out.size() >= 100) break;
    const std::string p = str(r, "path");
    std::string name = str(r, "name");
    if (name.empty()) name = path_base(p);
    // path_base gives "" for ".", "/" and "..": a named rule ".." is kept, a derived one is not.
    if (name.empty() || name == "." || name == "/") continue;
    json row = {{"name", cut_chars(name, 80)}};
    if (auto c = clean_form(p)) row["path"] = *c;
    if (std::string sc = str(r, "scope"); !sc.empty()) row["scope"] = cut_chars(sc, 40);
    out.push_back(std::move(row));
  }
  return out;
}

// ---- daemon calls ----

std::optional<Workspace::GitReply> Workspace::git_call(net::ResponseWriter& w, net::Request& r, const json& req) {
  const std::string type = str(req, "type");
  auto reply = deps_.sessions->call(r.ctx, req, kGitWait, match_git(type));
  if (!reply) {
    if (!gitish(reply.error())) {
      write_daemon(w, r, reply.error());
      return std::nullopt;
    }
    return GitReply{json::object(), folders::redact_git(reply.error().message())};
  }
  if (str(*reply, "type") == "git:error") return GitReply{*reply, git_error_text(*reply)};
  return GitReply{std::move(*reply), std::nullopt};
}

std::optional<Workspace::Shown> Workspace::shown_status(net::ResponseWriter& w, net::Request& r, const json& record) {
  const std::string project = str(record, "projectId"), worktree = str(record, "worktreePath");
  if (project.empty()) {
    write_unavailable(w, kNoProject);
    return std::nullopt;
  }
  json req = {{"type", "git:status"}, {"projectId", project}};
  if (!worktree.empty()) req["worktreePath"] = worktree;
  auto got = git_call(w, r, req);
  if (!got) return std::nullopt;
  if (got->unavailable) {
    write_unavailable(w, got->unavailable->empty() ? kGitGone : *got->unavailable);
    return std::nullopt;
  }
  auto it = got->reply.find("status");
  if (it == got->reply.end() || !it->is_object()) {
    write_unavailable(w, kGitGone);
    return std::nullopt;
  }
  json status = *it;
  status["projectId"] = project;
  return Shown{std::move(status), worktree};
}

// ---- reads ----

void Workspace::git_status(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r)) return;
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return;
  auto shown = shown_status(w, r, *rec);
  if (!shown) return;
  write_json(w, 200, project_git(shown->status, shown->worktree));
}

void Workspace::git_log(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r)) return;
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return;
  const std::string project = str(*rec, "projectId");
  if (project.empty()) return write_json(w, 200, json{{"commits", json::array()}, {"unavailable", kNoProject}});
  json req = {{"type", "git:log"}, {"projectId", project}, {"limit", kCommitCap}};
  if (std::string wt = str(*rec, "worktreePath"); !wt.empty()) req["worktreePath"] = wt;
  if (std::string b = str(*rec, "branch"); !b.empty()) req["branch"] = b;
  auto got = git_call(w, r, req);
  if (!got) return;
  if (got->unavailable) return write_json(w, 200, json{{"commits", json::array()}, {"unavailable", *got->unavailable}});
  write_json(w, 200, json{{"commits", project_commits(got->reply.value("commits", json()))}});
}

void Workspace::git_pr(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r)) return;
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return;
  const std::string project = str(*rec, "projectId"), branch = str(*rec, "branch");
  if (project.empty() || branch.empty()) return write_json(w, 200, json{{"pr", nullptr}});
  auto got = git_call(w, r, {{"type", "git:branchPR"}, {"projectId", project}, {"branch", branch}});
  if (!got) return;
  json out = {{"pr", nullptr}};
  if (got->unavailable) {
    out["unavailable"] = *got->unavailable;
  } else {
    out["pr"] = project_pr(got->reply.value("pr", json()));
  }
  add_gh(r.ctx, *rec, branch, out);
  write_json(w, 200, out);
}

void Workspace::add_gh(const Context& ctx, const json& record, const std::string& branch, json& out) {
  auto dir = deps_.sessions->session_dir(ctx, record);
  if (!dir) return;
  auto pr = review::read_pr(ctx, gh(), *dir, branch);
  if (!pr) {
    if (pr.error().is(review::ErrNoGH)) {
      out["gh"] = false;
    } else {
      logger().info("gh", {{"result", "pr not read"}, {"err", folders::redact_git(pr.error().message())}});
    }
    return;
  }
  out["gh"] = true;
  if (!*pr) return;
  const review::PR& p = **pr;
  const std::string u = safe_public_url(p.url);
  if (!out["pr"].is_object()) {
    if (u.empty()) return;
    out["pr"] = json::object();
    if (!p.title.empty()) out["pr"]["title"] = cut_chars(p.title, 140);
  }
  json& o = out["pr"];
  if (!u.empty()) o["url"] = u;
  if (p.number > 0) o["number"] = p.number;
  o["state"] = cut_chars(p.state, 40);
  o["mergeable"] = cut_chars(p.mergeable, 40);
  o["draft"] = p.draft;
  json checks = json::array();
  for (const auto& c : p.checks) {
    if (checks.size() >= kChecksCap) break;
    json row = {{"name", cut_chars(c.name, 120)}, {"state", c.state}};
    if (std::string cu = safe_public_url(c.url); !cu.empty()) row["url"] = cu;
    checks.push_back(std::move(row));
  }
  o["checks"] = std::move(checks);
}

void Workspace::session_urls(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  auto reply = deps_.sessions->call(r.ctx, {{"type", "session:urls:get"}, {"sessionId", id}}, kGitWait,
                                    [](const json& m) { return daemon::Verdict{.done = str(m, "type") == "session:urls"}; });
  if (!reply) return write_daemon(w, r, reply.error());
  write_json(w, 200, json{{"urls", phone_urls(reply->value("urls", json()))}});
}

void Workspace::file_diff(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r)) return;
  if (!valid_id(r.path_value("id"))) return write_err(w, r, 400, "bad_request", "bad session id");
  const std::string file(str::trim(r.query("file")));
  if (diffable_path(file, "") != file) {
    return write_err(w, r, 400, "bad_request", "file must be a relative path inside the worktree");
  }
  if (!secret_content(w, r, file)) return;
  const std::string hash(str::trim(r.query("hash"))), branch(str::trim(r.query("branch"))), base(str::trim(r.query("base")));
  auto who = caller(r);
  if (who && who->role == "guest" && (r.has_query("hash") || r.has_query("branch") || r.has_query("base"))) {
    return write_err(w, r, 403, "forbidden", "A guest sees a file's diff only as this session has it.");
  }
  const std::string staged_word = r.query("staged");
  const bool staged = staged_word == "1" || staged_word == "true";
  const int n = (hash.empty() ? 0 : 1) + (branch.empty() && base.empty() ? 0 : 1);
  if (staged && n > 0) return write_err(w, r, 400, "bad_request", "staged is only for the working tree");
  if (n > 1 || branch.empty() != base.empty()) return write_err(w, r, 400, "bad_request", "pick a commit or two branches");
  if (!hash.empty()) {
    bool ok = hash.size() >= 7 && hash.size() <= 64;
    for (char c : hash) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) return write_err(w, r, 400, "bad_request", "bad commit");
  }
  if (!branch.empty() && !(safe_ref(branch) && safe_ref(base))) return write_err(w, r, 400, "bad_request", "bad branch");
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return;
  auto shown = shown_status(w, r, *rec);
  if (!shown) return;
  if (!shown_diffable(shown->status, shown->worktree, file)) {
    return write_err(w, r, 404, "not_found", "That file is not in the working tree.");
  }
  json req = {{"projectId", shown->status["projectId"]}, {"file", file}};
  if (!shown->worktree.empty()) req["worktreePath"] = shown->worktree;
  if (!hash.empty()) {
    req["type"] = "git:commitFileDiff";
    req["hash"] = hash;
  } else if (!branch.empty()) {
    req["type"] = "git:branchFileDiff";
    req["branch"] = branch;
    req["base"] = base;
  } else {
    req["type"] = "git:fileDiff";
    req["staged"] = staged;
  }
  auto got = git_call(w, r, req);
  if (!got) return;
  if (got->unavailable) return write_unavailable(w, got->unavailable->empty() ? kGitGone : *got->unavailable);
  auto text = diff_text(got->reply);
  if (!text) return write_unavailable(w, "No diff for this file.");
  json out = {{"file", file}, {"text", text->first}, {"truncated", text->second}};
  if (hash.empty() && branch.empty()) out["staged"] = staged;
  write_json(w, 200, out);
}

// The file's real place inside the session's folder is checked too, so that a link such as
// notes.txt → ~/.ssh/id_rsa is refused like the key itself.
bool Workspace::real_place_secret(const Context& ctx, const json& record, const std::string& path) const {
  auto dir = deps_.sessions->session_dir(ctx, record);
  if (!dir) return false;
  std::error_code ec;
  auto real = std::filesystem::canonical(*dir, ec);
  if (ec) return false;
  struct stat st {};
  const std::string full = real.string() + "/" + path;
  if (::lstat(full.c_str(), &st) != 0) return false;  // not there: the daemon answers for it
  auto in = folders::stat_inside(real.string(), path);
  return !in || folders::secret_path(in->rel) || folders::git_internal(in->rel);
}

void Workspace::read_file(net::ResponseWriter& w, net::Request& r) {
  if (!read_guard(w, r)) return;
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  const std::string path(str::trim(r.query("path")));
  if (diffable_path(path, "") != path) {
    return write_err(w, r, 400, "bad_request", "path must be a relative path inside the worktree");
  }
  if (!secret_content(w, r, path)) return;
  auto rec = deps_.sessions->open_session(w, r, id);
  if (!rec) return;
  if (real_place_secret(r.ctx, *rec, path)) {
    return write_err(w, r, 403, "secret", "That file holds keys or logins, so the phone does not show it.");
  }
  auto shown = shown_status(w, r, *rec);
  if (!shown) return;
  if (!shown_diffable(shown->status, shown->worktree, path)) return write_err(w, r, 404, "not_found", "That file is not on the diff.");
  json req = {{"type", "files:read"}, {"path", path}, {"projectId", shown->status["projectId"]}, {"sessionId", id}};
  if (!shown->worktree.empty()) req["worktreePath"] = shown->worktree;
  auto reply = deps_.sessions->call(r.ctx, req, kGitWait, match_git("files:read"));
  if (!reply) return write_daemon(w, r, reply.error());
  if (std::string err = str(*reply, "error"); !err.empty()) {
    std::string t = folders::redact_git(err);
    return write_unavailable(w, t.empty() ? kGitGone : t);
  }
  const std::string content = str(*reply, "content");
  if (content.find('\0') != std::string::npos) return write_unavailable(w, "This file is not text.");
  auto [text, cut] = cap_text(content, kReadTextCap);
  write_json(w, 200, json{{"path", path}, {"text", text}, {"truncated", cut}});
}

void Workspace::project_list(net::ResponseWriter& w, net::Request& r, const char* kind, json (*rows)(const json&)) {
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return;
  const std::string project = str(*rec, "projectId");
  if (project.empty()) return write_json(w, 200, json{{kind, json::array()}});
  const std::string type = std::string(kind) + ":list";
  auto reply = deps_.sessions->call(r.ctx, {{"type", type}, {"projectId", project}}, kGitWait, match_git(type));
  if (!reply) return write_daemon(w, r, reply.error());
  write_json(w, 200, json{{kind, rows(*reply)}});
}

void Workspace::worktrees(net::ResponseWriter& w, net::Request& r) { project_list(w, r, "worktrees", project_worktrees); }
void Workspace::skills(net::ResponseWriter& w, net::Request& r) { project_list(w, r, "skills", project_skills); }
void Workspace::rules(net::ResponseWriter& w, net::Request& r) { project_list(w, r, "rules", project_rules); }

void Workspace::skill_detail(net::ResponseWriter& w, net::Request& r) {
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return;
  const std::string project = str(*rec, "projectId");
  if (project.empty()) return write_err(w, r, 404, "not_found", kNoProject);
  const std::string path(str::trim(r.query("path"))), ref(str::trim(r.query("ref")));
  if (!path.empty() && clean_form(path) != path) return write_err(w, r, 400, "bad_request", "path must be a relative path");
  if (path.empty() && ref.empty()) return write_err(w, r, 400, "bad_request", "path or ref is required");
  if (!ref.empty() && !safe_ref(ref)) return write_err(w, r, 400, "bad_request", "bad ref");
  auto list = deps_.sessions->call(r.ctx, {{"type", "skills:list"}, {"projectId", project}}, kGitWait, match_git("skills:list"));
  if (!list) return write_daemon(w, r, list.error());
  std::optional<json> hit;
  for (const auto& s : maps_at(*list, "skills")) {
    const std::string p = skill_path(s);
    if (p.empty()) continue;
    if (!path.empty() && clean_form(p) != path) continue;
    if (!ref.empty() && skill_ref(p) != ref) continue;
    hit = s;
    break;
  }
  if (!hit) return write_err(w, r, 404, "not_found", "That skill is not in the list.");
  const std::string p = skill_path(*hit);
  auto got = deps_.sessions->call(r.ctx, {{"type", "skills:get"}, {"projectId", project}, {"skillPath", p}}, kGitWait,
                                  match_git("skills:detail"));
  if (!got) return write_daemon(w, r, got.error());
  auto skill = got->find("skill");
  if (skill == got->end() || !skill->is_object()) return write_err(w, r, 404, "not_found", "That skill is not in the list.");
  const std::string content = first_text(*skill, {"content", "rawContent"});
  if (content.find('\0') != std::string::npos) return write_unavailable(w, "This skill is not text.");
  std::string name = str(*hit, "name");
  if (name.empty()) name = path_base(p);
  auto [text, cut] = cap_text(content, kReadTextCap);
  json out = {{"name", cut_chars(name, 80)}, {"text", text}, {"truncated", cut}};
  if (auto c = clean_form(p)) out["path"] = *c;
  write_json(w, 200, out);
}

// ---- writes ----

namespace {

struct WriteBody {
  std::string message, token;
  bool confirm = false;
};

// The body, or false after answering.
bool read_write_body(net::ResponseWriter& w, net::Request& r, WriteBody& b) {
  auto raw = read_capped(r, 8192);
  if (!raw) {
    write_err(w, r, 413, "too_large", "Request is too large.");
    return false;
  }
  json j = str::trim(*raw).empty() ? json::object() : json::parse(*raw, nullptr, false);
  auto text_or = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  bool ok = j.is_object() && text_or("message", b.message) && text_or("confirmToken", b.token);
  if (ok && j.contains("confirm") && !j["confirm"].is_null()) {
    ok = j["confirm"].is_boolean();
    if (ok) b.confirm = j["confirm"].get<bool>();
  }
  if (!ok) {
    write_err(w, r, 400, "bad_request", "bad request");
    return false;
  }
  b.token = std::string(str::trim(b.token));
  return true;
}

// A failed daemon call with its text made safe to show.
void write_git_daemon(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  if (const auto* f = err.detail<daemon::Failure>(); f && !f->text.empty()) {
    daemon::Failure safe = *f;
    safe.text = folders::redact_git(f->text);
    return write_daemon(w, r, daemon::failure(std::move(safe)));
  }
  write_daemon(w, r, err);
}

void write_git_fail(net::ResponseWriter& w, const net::Request& r, std::string_view text) {
  std::string t = folders::redact_git(text);
  write_err(w, r, 502, "daemon", t.empty() ? "Git could not finish that." : t);
}

}  // namespace

void Workspace::commit_write(net::ResponseWriter& w, net::Request& r) {
  if (!write_guard(w, r)) return;
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  WriteBody b;
  if (!read_write_body(w, r, b)) return;
  if (str::trim(b.message).empty()) return write_err(w, r, 400, "bad_request", "Commit message is empty.");
  if (b.message.find('\0') != std::string::npos || b.message.size() > 2048) {
    return write_err(w, r, 400, "too_large", "Commit message is too long.");
  }
  if (b.confirm && b.token.empty()) return write_err(w, r, 409, "confirm_required", "Confirm this commit before it runs.");
  if (!b.token.empty() && !confirms_->redeem(b.token, id, "commit", b.message)) {
    return write_err(w, r, 409, "confirm_mismatch", "That confirmation does not match. Review the commit again.");
  }
  auto rec = deps_.sessions->open_session(w, r, id);
  if (!rec) return;
  auto shown = shown_status(w, r, *rec);
  if (!shown) return;
  json git = project_git(shown->status, shown->worktree);
  if (b.token.empty()) {
    auto token = confirms_->issue(id, "commit", b.message);
    if (!token) return write_err(w, r, 502, "daemon", "Could not start the confirmation.");
    git["summary"] = status_summary(git);
    git["confirmToken"] = *token;
    return write_json(w, 200, git);
  }
  json req = {{"type", "git:commit"}, {"projectId", shown->status["projectId"]}, {"message", b.message}};
  if (!shown->worktree.empty()) req["worktreePath"] = shown->worktree;
  auto reply = deps_.sessions->call(r.ctx, req, kGitWait, match_git("git:committed"));
  if (!reply) return write_git_daemon(w, r, reply.error());
  if (str(*reply, "type") == "git:error") return write_git_fail(w, r, git_error_text(*reply));
  json commit = json::object();
  if (std::string h = short_hash(str(*reply, "hash")); !h.empty()) commit["shortHash"] = h;
  write_json(w, 200, json{{"ok", true}, {"commit", commit}});
}

void Workspace::push_write(net::ResponseWriter& w, net::Request& r) {
  if (!write_guard(w, r)) return;
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  WriteBody b;
  if (!read_write_body(w, r, b)) return;
  if (b.confirm && b.token.empty()) return write_err(w, r, 409, "confirm_required", "Confirm this push before it runs.");
  if (!b.token.empty() && !confirms_->redeem(b.token, id, "push", "")) {
    return write_err(w, r, 409, "confirm_mismatch", "That confirmation does not match. Review the push again.");
  }
  auto rec = deps_.sessions->open_session(w, r, id);
  if (!rec) return;
  auto shown = shown_status(w, r, *rec);
  if (!shown) return;
  const std::string branch = str(shown->status, "branch");
  if (branch.empty()) return write_err(w, r, 400, "bad_request", "This session has no branch.");
  json git = project_git(shown->status, shown->worktree);
  if (b.token.empty()) {
    auto token = confirms_->issue(id, "push", "");
    if (!token) return write_err(w, r, 502, "daemon", "Could not start the confirmation.");
    return write_json(w, 200, json{{"confirmToken", *token}, {"branch", branch}, {"ahead", git["ahead"]}, {"behind", git["behind"]}});
  }
  json req = {{"type", "git:push"}, {"projectId", shown->status["projectId"]}, {"branch", branch}};
  if (!shown->worktree.empty()) req["worktreePath"] = shown->worktree;
  auto reply = deps_.sessions->call(r.ctx, req, kGitWait, match_git("git:pushResult"));
  if (!reply) return write_git_daemon(w, r, reply.error());
  if (str(*reply, "type") == "git:error" || !flag(*reply, "success")) return write_git_fail(w, r, str(*reply, "error"));
  json out = {{"ok", true}, {"branch", branch}};
  if (std::string u = safe_public_url(str(*reply, "compareUrl")); !u.empty()) out["compareUrl"] = u;
  write_json(w, 200, out);
}

}  // namespace tolvo::httpapi
