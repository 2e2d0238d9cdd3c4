// A thread's Files view: the repository's changes since the thread's base and every file its
// agent wrote, with the owner's pins and hidden marks; a listed file read as text or whole;
// and the pin route. A phone reads only what the last list (or a fresh one) holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/filepins/filepins.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/time.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using SysTime = std::chrono::system_clock::time_point;

constexpr std::chrono::seconds kFilesBudget{8};
constexpr size_t kGitFilesCap = 5000;
constexpr size_t kFilesCap = 500;
constexpr std::chrono::seconds kUnsettledSlack{2};
constexpr size_t kTextReadBytes = 262144;
constexpr size_t kTextChars = 20000;
constexpr const char* kPathMessage = "path must be a relative path inside the session's folder";
constexpr const char* kSecretPin = "Files does not show a file that holds secrets.";

const Error ErrNoRepo = Error::sentinel("httpapi: not the top of a repo");

SysTime mtime_of(const struct stat& st) {
  return std::chrono::time_point_cast<SysTime::duration>(SysTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string mtime_text(const struct stat& st) {
  return timefmt::rfc3339_seconds(SysTime(std::chrono::seconds(st.st_mtim.tv_sec)));
}

std::string git_word(std::string_view s) {
  if (s == "A" || s == "C") return "added";
  if (s == "D") return "deleted";
  if (s == "R") return "renamed";
  return "modified";
}

bool hidden_rel(std::string_view rel) { return folders::git_internal(rel) || folders::secret_path(rel); }

// Not a transcript yet: not a failure to tell the owner about.
bool no_transcript(const Error& err) {
  const auto* u = err.detail<moxel::Unavailable>();
  return u && (u->code == "SESSION_NOT_FOUND" || u->code == "SESSION_FILE_MISSING");
}

}  // namespace

ordered_json to_json(const FileRow& f) {
  ordered_json j{{"path", f.path}};
  if (!f.from.empty()) j["from"] = f.from;
  j["status"] = f.status;
  j["kind"] = f.kind;
  j["source"] = f.source;
  if (f.size) j["size"] = *f.size;
  if (!f.modified.empty()) j["modified"] = f.modified;
  j["artifact"] = f.artifact;
  j["pinned"] = f.pinned;
  if (f.hidden) j["hidden"] = true;
  return j;
}

void FilesBook::keep(const std::string& id, const std::string& dir, const std::vector<FileRow>& rows) {
  std::map<std::string, FileRow> files;
  for (const auto& f : rows) files.emplace(f.path, f);
  std::lock_guard lock(mu_);
  seen_[id] = Seen{now(), dir, std::move(files)};
  while (seen_.size() > kKept) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    seen_.erase(oldest);
  }
}

std::optional<FileRow> FilesBook::kept(const std::string& id, const std::string& dir, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(id);
  if (it == seen_.end() || it->second.dir != dir || now() - it->second.at > kKeep) return std::nullopt;
  auto f = it->second.files.find(path);
  if (f == it->second.files.end()) return std::nullopt;
  return f->second;
}

size_t FilesBook::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

Result<std::vector<review::File>> Workspace::git_changed(const Context& ctx, const json& raw,
                                                         const std::string& dir) const {
  auto top = deps_.git.root(ctx, dir);
  if (!top) {
    if (ctx.done()) return fail(*ctx.err());
    return fail(ErrNoRepo);
  }
  if (!folders::same_path(*top, dir)) return fail(ErrNoRepo);
  auto range = TRY(deps_.git.changes_range(ctx, dir, review_bases(ctx, raw, dir)));
  return deps_.git.files(ctx, dir, range.first, range.second);
}

Result<std::vector<moxel::Wrote>> Workspace::agent_wrote(const Context& ctx, const std::string& id) const {
  if (is_acp(id)) return deps_.acp_wrote ? deps_.acp_wrote(id) : std::vector<moxel::Wrote>{};
  auto s = deps_.read_rows ? deps_.read_rows(ctx, id) : moxel::read_rows(ctx, deps_.moxel, id);
  if (!s) return fail(s.error());
  return (*s)->wrote;
}

FilesList Workspace::list_files(const Context& parent, const std::string& id, const json& raw, const std::string& dir) {
  auto ctx = parent.with_timeout(kFilesBudget);
  Result<std::vector<review::File>> changes = fail("httpapi: not gathered");
  Result<std::vector<moxel::Wrote>> writes = fail("httpapi: not gathered");
  {
    TaskGroup both;
    both.start("files git", [&] { changes = git_changed(ctx, raw, dir); });
    both.start("files agent", [&] { writes = agent_wrote(ctx, id); });
    both.join();
  }
  ctx.cancel();
  std::string real = folders::clean(dir);
  {
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf)) real = buf;
  }

  std::map<std::string, FileRow> rows;
  std::vector<std::string> order;
  bool truncated = false;
  if (changes) {
    auto& list = *changes;
    if (list.size() > kGitFilesCap) {
      truncated = true;
      list.resize(kGitFilesCap);
    }
    for (const auto& c : list) {
      if (!folders::review_path(c.path) || hidden_rel(c.path) || rows.contains(c.path)) continue;
      FileRow f;
      f.path = c.path;
      f.status = git_word(c.status);
      f.source = "git";
      if (!c.from.empty() && folders::review_path(c.from)) f.from = c.from;
      rows.emplace(c.path, f);
      order.push_back(c.path);
    }
  }
  if (writes) {
    auto agents = folders::agent_dirs(deps_.places, real);
    for (const auto& wr : *writes) {
      auto rel = folders::inside_rel(dir, real, wr.path);
      if (!rel || hidden_rel(*rel)) continue;
      std::string full = folders::fold_name(real + "/" + *rel);
      bool agents_own = std::any_of(agents.begin(), agents.end(), [&](const std::string& a) {
        std::string fa = folders::fold_name(a);
        return full == fa || full.starts_with(fa + "/");
      });
      if (agents_own) continue;
      SysTime at{};
      if (auto t = timefmt::parse_rfc3339(wr.at)) at = *t;
      if (auto it = rows.find(*rel); it != rows.end()) {
        if (at > it->second.at) it->second.at = at;
        continue;
      }
      FileRow f;
      f.path = *rel;
      f.source = "agent";
      f.op = wr.op;
      f.settled = wr.settled;
      f.at = at;
      if (!wr.from.empty()) {
        if (auto from = folders::inside_rel(dir, real, wr.from)) f.from = *from;
      }
      rows.emplace(*rel, f);
      order.push_back(*rel);
    }
  }

  std::vector<FileRow> out;
  for (const auto& p : order) {
    FileRow f = rows[p];
    auto st = folders::stat_inside(real, p);
    bool exists = st.has_value();
    if (exists && (!S_ISREG(st->info.st_mode) || hidden_rel(st->rel))) continue;
    if (f.source == "agent" && !f.settled) {
      if (!exists) continue;
      if (f.at != SysTime{} && mtime_of(st->info) < f.at - kUnsettledSlack) continue;
    }
    if (f.source == "agent") {
      if (!exists) {
        if (f.op == "add") continue;
        f.status = "deleted";
      } else {
        f.status = f.op == "add" ? "added" : f.op == "move" ? "renamed" : "modified";
      }
    }
    if (exists) {
      f.size = static_cast<int64_t>(st->info.st_size);
      f.modified = mtime_text(st->info);
      f.at = mtime_of(st->info);
    }
    f.kind = folders::file_kind(p);
    out.push_back(std::move(f));
  }
  out = mark_pins(id, dir, std::move(out));
  std::stable_sort(out.begin(), out.end(), [](const FileRow& a, const FileRow& b) {
    return a.at != b.at ? a.at > b.at : a.path < b.path;
  });
  if (out.size() > kFilesCap) {
    truncated = true;
    size_t pinned = std::count_if(out.begin(), out.end(), [](const FileRow& f) { return f.pinned; });
    size_t allowance = pinned >= kFilesCap ? 0 : kFilesCap - pinned;
    std::vector<FileRow> cut;
    for (auto& f : out) {
      if (f.pinned) {
        cut.push_back(std::move(f));
      } else if (allowance > 0) {
        --allowance;
        cut.push_back(std::move(f));
      }
    }
    out = std::move(cut);
  }
  std::vector<std::string> notes;
  if (!changes && !changes.error().is(ErrNoRepo)) notes.push_back("Git's changes could not be read.");
  if (!writes && !no_transcript(writes.error())) notes.push_back("The agent's own writes could not be read.");
  files_.keep(id, dir, out);
  return FilesList{std::move(out), truncated, notes.size() == 2 ? notes[0] + " " + notes[1] : notes.empty() ? std::string() : notes[0]};
}

std::vector<FileRow> Workspace::mark_pins(const std::string& id, const std::string& dir, std::vector<FileRow> rows) const {
  filepins::Entry e = deps_.pins ? deps_.pins->get(id) : filepins::Entry{};
  std::vector<std::string> pinned_list = e.pinned.value_or(std::vector<std::string>{});
  std::set<std::string> pinned(pinned_list.begin(), pinned_list.end());
  std::set<std::string> hidden;
  if (e.hidden) hidden.insert(e.hidden->begin(), e.hidden->end());
  std::set<std::string> listed;
  for (auto& f : rows) {
    f.artifact = artifact_path(f.path);
    f.pinned = pinned.contains(f.path);
    f.hidden = hidden.contains(f.path);
    listed.insert(f.path);
  }
  if (pinned.empty()) return rows;
  auto c = codefolder::Folder::open(deps_.places, dir);
  if (!c) return rows;
  for (const auto& p : pinned_list) {
    if (listed.contains(p) || !codefolder::code_path(p, false) || c->hidden(p, false)) continue;
    auto f = c->open_file(p);
    if (!f || c->guarded(p, f->file)) continue;
    FileRow row;
    row.path = p;
    row.status = "unchanged";
    row.source = "pin";
    row.kind = folders::file_kind(p);
    row.size = static_cast<int64_t>(f->info.st_size);
    row.modified = mtime_text(f->info);
    row.artifact = artifact_path(p);
    row.pinned = true;
    row.at = mtime_of(f->info);
    rows.push_back(std::move(row));
    listed.insert(p);
  }
  return rows;
}

std::optional<FileRow> Workspace::listed_file(const Context& ctx, const std::string& id, const json& raw,
                                              const std::string& dir, const std::string& p) {
  if (auto f = files_.kept(id, dir, p)) return f;
  for (auto& f : list_files(ctx, id, raw, dir).files) {
    if (f.path == p) return std::move(f);
  }
  return std::nullopt;
}

void Workspace::session_files(net::ResponseWriter& w, net::Request& r) {
  auto t = folder_target(w, r, json{{"files", json::array()}, {"artifacts", true}});
  if (!t) return;
  auto list = list_files(r.ctx, r.path_value("id"), t->record, t->dir);
  ordered_json files = ordered_json::array();
  for (const auto& f : list.files) files.push_back(to_json(f));
  ordered_json out{{"files", files}, {"artifacts", true}};
  if (list.truncated) out["truncated"] = true;
  if (!list.note.empty()) out["note"] = list.note;
  write_json(w, 200, out);
}

void Workspace::session_file_read(net::ResponseWriter& w, net::Request& r) {
  std::string p = r.query("path");
  if (!folders::review_path(p) || p.find('\\') != std::string::npos || hidden_rel(p)) {
    return write_err(w, r, 400, "bad_request", kPathMessage);
  }
  bool whole = r.query("raw") == "1";
  auto t = folder_target(w, r, json{{"files", json::array()}, {"artifacts", true}});
  if (!t) return;
  auto row = listed_file(r.ctx, r.path_value("id"), t->record, t->dir, p);
  if (!row) return write_err(w, r, 404, "not_found", "That file is not in this session's files.");
  auto f = folders::open_inside(t->dir, p);
  if (!f) return write_err(w, r, 404, "not_found", "That file is no longer there.");
  if (f->info.st_nlink > 1) {
    // Hard links: every other name of the file must be one of this folder's.
    auto c = codefolder::Folder::open(deps_.places, t->dir);
    if (!c || !c->vouch_links(r.ctx, f->info)) return write_err(w, r, 400, "bad_request", kPathMessage);
  }
  ordered_json out{{"path", p}, {"kind", folders::file_kind(p)}, {"size", static_cast<int64_t>(f->info.st_size)}};
  if (!row->status.empty()) out["status"] = row->status;
  std::string mime = preview_type(p);
  if (whole || !mime.empty()) return write_whole(w, r, f->file.fd(), f->info.st_size, std::move(out), mime);

  auto read = codefolder::read_up_to(f->file.fd(), kTextReadBytes);
  if (!read) return write_err(w, r, 500, "files", "The file could not be read.");
  std::string& data = *read;
  size_t got = data.size();
  if (data.find('\0') != std::string::npos) return write_json(w, 200, json{{"unavailable", "This file is not text."}});
  std::string text = scrub_utf8(data);
  size_t chars = 0, i = 0;
  while (i < text.size() && chars < kTextChars) {
    str::next_char(text, i);
    ++chars;
  }
  bool cut = i < text.size();
  text.resize(i);
  out["text"] = text;
  out["truncated"] = cut || f->info.st_size > static_cast<off_t>(got);
  write_json(w, 200, out);
}

void Workspace::session_file_pin(net::ResponseWriter& w, net::Request& r) {
  if (!owner_only(w, r)) return;
  if (!deps_.pins) return write_err(w, r, 503, "no_pins", "This Mac keeps no pinned files.");
  auto body = read_object(r, BodyRules{.max = 8192, .first = true, .keys = {"path", "pin"}});
  auto pin_it = body ? body->find("pin") : json::iterator();
  if (!body || pin_it == body->end() || !pin_it->is_boolean() ||
      (body->contains("path") && !(*body)["path"].is_string() && !(*body)["path"].is_null())) {
    return write_err(w, r, 400, "bad_request", "path and pin are required");
  }
  bool pin = pin_it->get<bool>();
  std::string path = tolvo::json::string_or_empty(*body, "path");
  if (!codefolder::code_path(path, false)) return write_err(w, r, 400, "bad_request", kPathMessage);
  if (folders::guarded_path(path)) return write_err(w, r, 400, "bad_request", kSecretPin);
  auto t = folder_target(w, r, json{{"path", path}, {"pinned", false}, {"hidden", false}});
  if (!t) return;
  if (pin) {
    auto c = code_open(w, r, t->dir);
    if (!c) return;
    if (c->hidden(path, false)) return write_err(w, r, 400, "bad_request", kPathMessage);
    auto f = c->open_file(path);
    if (!f) return write_code_err(w, r, f.error(), false);
    if (c->guarded(path, f->file)) return write_err(w, r, 400, "bad_request", kSecretPin);
  }
  if (!deps_.pins->set(r.path_value("id"), path, pin)) {
    return write_err(w, r, 500, "pins", "The change could not be saved on this Mac.");
  }
  write_json(w, 200, ordered_json{{"path", path}, {"pinned", pin}, {"hidden", !pin}});
}

}  // namespace tolvo::httpapi
