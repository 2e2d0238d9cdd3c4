// The Code tab of a thread's folder: one folder at a time with git's marks, a file as text or
// whole, a save against the version the phone read, and finding files by a few letters. Every
// name is opened beneath the thread's folder and checked again where it really lies.
#include <fcntl.h>
#include <unistd.h>

#include "internal/filepins/filepins.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "platform/rooted/rooted.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kCodeTextCap = 1048576;
constexpr size_t kRelayCodeCap = 368640;
constexpr size_t kCodeBodyCap = 2101248;
constexpr size_t kPreviewCap = 4194304;
constexpr size_t kRelayPreviewCap = 368640;
constexpr std::chrono::seconds kGitDeadline{8};
constexpr const char* kNoFolder = "This session has no folder on this Mac.";
constexpr const char* kPathMessage = "path must be a relative path inside the session's folder";
constexpr const char* kPrivateLink =
    "This file holds secrets, so it opens only on the Mac's Wi-Fi or over the end-to-end link.";

std::string mtime_text(const struct stat& st) {
  return timefmt::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)));
}

// What rel names beneath the folder, its final link not followed.
std::optional<struct stat> inspect(const codefolder::Folder& c, std::string_view rel) {
  int fd = platform::rooted::open_beneath(c.fd(), rel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fdpath::File f(fd, std::string(rel));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

void mark_guarded(net::ResponseWriter& w, ordered_json& out) {
  out["guarded"] = true;
  w.header().set("Cache-Control", "no-store");
}

void write_changed(net::ResponseWriter& w, const net::Request& r, const std::string& version) {
  if (auto* note = call_note(r)) note->code = "changed";
  ordered_json out{{"error", "changed"}, {"message", "This file changed on the Mac since you opened it."}};
  if (!version.empty()) out["version"] = version;
  write_json(w, 409, out);
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void write_code_err(net::ResponseWriter& w, const net::Request& r, const Error& err, bool folder) {
  if (err.is(codefolder::ErrHidden)) return write_err(w, r, 400, "bad_request", kPathMessage);
  if (err.is(codefolder::ErrNotFile)) return write_err(w, r, 400, "bad_request", "That is a folder, not a file.");
  write_err(w, r, 404, "not_found", folder ? "That folder is not there." : "That file is not there.");
}

std::string preview_type(std::string_view p) {
  if (folders::file_kind(p) == "pdf") return "application/pdf";
  static const std::map<std::string, std::string, std::less<>> kImageTypes = {
      {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"heic", "image/heic"}, {"heif", "image/heif"}, {"bmp", "image/bmp"},
      {"tif", "image/tiff"},  {"tiff", "image/tiff"}};
  std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto it = kImageTypes.find(str::lower(name.substr(dot + 1)));
  return it == kImageTypes.end() ? "" : it->second;
}

std::string scrub_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  bool bad = false;
  for (size_t i = 0; i < b.size();) {
    char32_t cp = 0;
    size_t n = str::decode_utf8(b, i, cp);
    if (n == 0) {
      if (!bad) out += "\xEF\xBF\xBD";
      bad = true;
      ++i;
      continue;
    }
    bad = false;
    out.append(b.substr(i, n));
    i += n;
  }
  return out;
}

bool Workspace::owner_only(net::ResponseWriter& w, const net::Request& r) const {
  auto who = caller(r);
  if (who && who->role == "owner") return true;
  write_err(w, r, 403, "owner_only", "Only this Mac's owner can see a session's files.");
  return false;
}

std::optional<Workspace::Target> Workspace::folder_target(net::ResponseWriter& w, net::Request& r, json empty) {
  if (!owner_only(w, r)) return std::nullopt;
  auto rec = deps_.sessions->open_session(w, r, r.path_value("id"));
  if (!rec) return std::nullopt;
  auto dir = deps_.sessions->session_dir(r.ctx, *rec);
  if (!dir) {
    if (dir.error().is(ErrNoDir)) {
      empty["unavailable"] = kNoFolder;
      write_json(w, 200, empty);
    } else {
      write_daemon(w, r, dir.error());
    }
    return std::nullopt;
  }
  return Target{std::move(*rec), std::move(*dir)};
}

// ---- MarksBook

codefolder::Marks MarksBook::get(const Context& ctx, const std::string& dir, const std::string& real, const Run& run) {
  const auto key = std::make_pair(dir, real);
  std::unique_lock l(mu_);
  for (;;) {
    sweep_locked(now());
    auto it = kept_.find(key);
    if (it != kept_.end() && it->second.marks) return *it->second.marks;
    if (ctx.done()) return {};
    bool busy = it != kept_.end() && it->second.running;
    auto going = runs_.find(dir);
    if (!busy && (going == runs_.end() || going->second < kRunsPerFolder)) break;
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  kept_[key].running = true;
  ++runs_[dir];
  l.unlock();
  codefolder::Marks m = run(ctx);
  const bool whole = !ctx.done();  // a run cut short by its caller's end proves nothing
  l.lock();
  if (--runs_[dir] == 0) runs_.erase(dir);
  Kept& k = kept_[key];
  k.running = false;
  if (whole) {
    k.marks = m;
    k.at = now();
  } else {
    kept_.erase(key);
  }
  cv_.notify_all();
  return m;
}

void MarksBook::sweep_locked(Clock::time_point t) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    bool stale = !it->second.running && (!it->second.marks || t - it->second.at >= kKeep);
    it = stale ? kept_.erase(it) : std::next(it);
  }
  while (kept_.size() > kKept) {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!it->second.running && (oldest == kept_.end() || it->second.at < oldest->second.at)) oldest = it;
    }
    if (oldest == kept_.end()) break;  // every one is running
    kept_.erase(oldest);
  }
}

size_t MarksBook::size() const {
  std::lock_guard l(mu_);
  return kept_.size();
}

std::optional<codefolder::Folder> Workspace::code_open(net::ResponseWriter& w, const net::Request& r,
                                                       const std::string& dir) const {
  auto c = codefolder::Folder::open(deps_.places, dir);
  if (!c) {
    write_err(w, r, 404, "not_found", "The session's folder is not there.");
    return std::nullopt;
  }
  return std::move(*c);
}

size_t Workspace::code_cap(const net::Request& r) const { return private_link(r) ? kCodeTextCap : kRelayCodeCap; }

std::pair<bool, bool> Workspace::pin_state(const std::string& id, const std::string& path) const {
  if (!deps_.pins) return {false, false};
  return deps_.pins->state(id, path);
}

void Workspace::write_whole(net::ResponseWriter& w, const net::Request& r, int fd, int64_t size, ordered_json out,
                            const std::string& mime) const {
  bool priv = private_link(r);
  size_t cap = priv ? kPreviewCap : kRelayPreviewCap;
  const char* message = priv ? "This file is too large to preview. Files up to 4 MB come to the phone."
                             : "This file is too large to preview through the relay. Over the end-to-end link or on "
                               "the Mac's Wi-Fi, files up to 4 MB come to the phone.";
  if (size < 0 || static_cast<size_t>(size) > cap) return write_err(w, r, 413, "too_large", message);
  auto data = codefolder::read_up_to(fd, cap + 1);
  if (!data || data->size() > cap) return write_err(w, r, 413, "too_large", message);
  out["mime"] = mime.empty() ? "application/octet-stream" : mime;
  out["data"] = crypto::base64_encode(*data);
  write_json(w, 200, out);
}

void Workspace::code_tree(net::ResponseWriter& w, net::Request& r) {
  if (!owner_only(w, r)) return;
  std::string path = r.query("path");
  if (path == ".") path.clear();
  if (!codefolder::code_path(path, true)) return write_err(w, r, 400, "bad_request", kPathMessage);
  auto t = folder_target(w, r, json{{"path", path}, {"repo", false}, {"entries", json::array()}});
  if (!t) return;
  auto c = code_open(w, r, t->dir);
  if (!c) return;
  if (c->hidden(path, true)) return write_err(w, r, 400, "bad_request", kPathMessage);
  auto listing = c->list(path);
  if (!listing) return write_code_err(w, r, listing.error(), true);
  auto ctx = r.ctx.with_timeout(kGitDeadline);
  auto marks = marks_.get(ctx, t->dir, listing->real, [&](const Context& c) {
    return codefolder::code_changes(c, deps_.git, t->dir, listing->real);
  });
  codefolder::mark_changes(listing->entries, marks, listing->real);
  ordered_json entries = ordered_json::array();
  for (const auto& e : listing->entries) entries.push_back(codefolder::to_json(e));
  ordered_json out{{"path", path}, {"repo", marks.repo}, {"entries", entries}};
  if (listing->cut) out["truncated"] = true;
  write_json(w, 200, out);
}

void Workspace::code_read(net::ResponseWriter& w, net::Request& r) {
  if (!owner_only(w, r)) return;
  std::string path = r.query("path");
  if (!codefolder::code_path(path, false)) return write_err(w, r, 400, "bad_request", kPathMessage);
  bool priv = private_link(r);
  if (folders::guarded_path(path) && !priv) return write_err(w, r, 403, "private_link", kPrivateLink);
  bool raw = r.query("raw") == "1";
  auto t = folder_target(w, r, json::object());
  if (!t) return;
  auto c = code_open(w, r, t->dir);
  if (!c) return;
  if (c->hidden(path, false)) return write_err(w, r, 400, "bad_request", kPathMessage);
  auto self = inspect(*c, path);
  if (!self) return write_code_err(w, r, errno_error("stat", path, ENOENT), false);
  auto f = c->open_file(path);
  if (!f) return write_code_err(w, r, f.error(), false);
  auto linked = c->vouch_links(r.ctx, f->info);
  if (!linked) return write_code_err(w, r, linked.error(), false);
  bool guarded = *linked || c->guarded(path, f->file);
  if (guarded && !priv) return write_err(w, r, 403, "private_link", kPrivateLink);

  ordered_json out{{"path", path},
                   {"kind", folders::file_kind(path)},
                   {"size", static_cast<int64_t>(f->info.st_size)},
                   {"modified", mtime_text(f->info)},
                   {"editable", false},
                   {"pinned", pin_state(r.path_value("id"), path).first},
                   {"artifact", artifact_path(path) && !guarded}};
  if (guarded) mark_guarded(w, out);
  if (auto at = c->where_opened(f->file)) {
    auto ctx = r.ctx.with_timeout(kGitDeadline);
    auto marks = marks_.get(ctx, t->dir, *at, [&](const Context& c) { return codefolder::code_changes(c, deps_.git, t->dir, *at); });
    if (auto it = marks.words.find(*at); it != marks.words.end() && !it->second.empty() && it->second != "deleted") {
      out["status"] = it->second;
    }
  }
  std::string preview = preview_type(path);
  if (raw || !preview.empty()) return write_whole(w, r, f->file.fd(), f->info.st_size, std::move(out), preview);

  auto text = codefolder::read_code_text(f->file.fd(), f->info.st_size, code_cap(r));
  if (!text) return write_err(w, r, 500, "files", "The file could not be read.");
  if (text->data.find('\0') != std::string::npos) {
    out["unavailable"] = "This file is not text.";
    return write_json(w, 200, out);
  }
  std::string_view data = text->all ? std::string_view(text->data) : codefolder::cut_rune(text->data);
  out["text"] = scrub_utf8(data);
  out["truncated"] = !text->all;
  if (text->all && str::valid_utf8(data)) {
    out["version"] = codefolder::text_version(data);
    out["editable"] = codefolder::savable(*self);
  }
  write_json(w, 200, out);
}

void Workspace::code_write(net::ResponseWriter& w, net::Request& r) {
  if (!owner_only(w, r)) return;
  // The route's own limit, past the server's 1 MiB default: a text of up to 1 MiB escaped.
  auto body = read_capped(r, kCodeBodyCap);
  if (!body) {
    if (body.error().is(net::ErrBodyTooLarge)) {
      return write_err(w, r, 413, "too_large", "This text is too large to save from the phone.");
    }
    return write_err(w, r, 400, "bad_request", "path, text and base are required");
  }
  json j;
  try {
    j = json::parse(*body);
  } catch (const json::exception&) {
    return write_err(w, r, 400, "bad_request", "path, text and base are required");
  }
  bool shape = j.is_object();
  for (auto it = j.begin(); shape && it != j.end(); ++it) {
    bool known = it.key() == "path" || it.key() == "text" || it.key() == "base";
    shape = known && (it->is_string() || it->is_null());
  }
  if (!shape) return write_err(w, r, 400, "bad_request", "path, text and base are required");
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto text = text_of("text");
  std::string base = text_of("base").value_or("");
  std::string path = text_of("path").value_or("");
  if (!text || !hex64(base)) {
    return write_err(w, r, 400, "bad_request",
                     "path, text and base are required, base as the version the file was read at");
  }
  if (!codefolder::code_path(path, false)) return write_err(w, r, 400, "bad_request", kPathMessage);
  bool priv = private_link(r);
  if (folders::guarded_path(path) && !priv) return write_err(w, r, 403, "private_link", kPrivateLink);
  if (text->find('\0') != std::string::npos || !str::valid_utf8(*text)) {
    return write_err(w, r, 400, "not_text", "Only plain text can be saved to this file.");
  }
  if (text->size() > code_cap(r)) {
    return write_err(w, r, 413, "too_large",
                     priv ? "This text is too large to save from the phone. Files up to 1 MB can be saved."
                          : "This text is too large to save through the relay. Over the end-to-end link or on the "
                            "Mac's Wi-Fi, files up to 1 MB can be saved.");
  }
  auto t = folder_target(w, r, json::object());
  if (!t) return;
  auto c = code_open(w, r, t->dir);
  if (!c) return;
  if (c->hidden(path, false)) return write_err(w, r, 400, "bad_request", kPathMessage);
  bool guarded = c->guarded_at(path);
  if (guarded && !priv) return write_err(w, r, 403, "private_link", kPrivateLink);
  save_code(w, r, *c, path, str::lower(base), *text, guarded);
}

void Workspace::save_code(net::ResponseWriter& w, const net::Request& r, const codefolder::Folder& c,
                          const std::string& rel, const std::string& base, std::string_view data, bool guarded) {
  if (guarded) w.header().set("Cache-Control", "no-store");
  auto self = inspect(c, rel);
  if (!self) return write_err(w, r, 404, "not_found", "That file is no longer there.");
  if (S_ISLNK(self->st_mode)) return write_err(w, r, 400, "link", "This file is a link. Open the file it points to.");
  if (S_ISDIR(self->st_mode)) return write_code_err(w, r, codefolder::ErrNotFile, false);
  if (!S_ISREG(self->st_mode)) return write_err(w, r, 400, "bad_request", "Only a file can be saved.");
  if (!codefolder::savable(*self)) {
    return write_err(w, r, 409, "read_only", "This file is read-only on the Mac, so the phone does not change it.");
  }
  auto was = c.version(rel);
  if (!was) {
    if (was.error().is(codefolder::ErrTooLarge)) {
      return write_err(w, r, 413, "too_large", "This file is too large to edit on the phone.");
    }
    return write_code_err(w, r, was.error(), false);
  }
  if (was->version != base) return write_changed(w, r, was->version);
  if (auto st = c.replace(rel, was->info, data); !st) {
    if (st.error().is(codefolder::ErrChanged)) {
      auto now = c.version(rel);
      return write_changed(w, r, now ? now->version : std::string());
    }
    if (st.error().is(codefolder::ErrHidden)) return write_err(w, r, 400, "bad_request", kPathMessage);
    return write_err(w, r, 500, "files", "The file could not be saved.");
  }
  ordered_json out{{"path", rel}, {"version", codefolder::text_version(data)}, {"size", static_cast<int64_t>(data.size())}};
  if (auto after = inspect(c, rel)) {
    out["size"] = static_cast<int64_t>(after->st_size);
    out["modified"] = mtime_text(*after);
  }
  if (guarded) out["guarded"] = true;
  write_json(w, 200, out);
}

void Workspace::code_find(net::ResponseWriter& w, net::Request& r) {
  if (!owner_only(w, r)) return;
  std::string q(str::trim(r.query("q")));
  size_t chars = 0;
  for (size_t i = 0; i < q.size(); ++chars) str::next_char(q, i);
  if (q.empty() || chars > 200 || q.find('\0') != std::string::npos) {
    return write_err(w, r, 400, "bad_request", "q must be 1 to 200 characters");
  }
  auto t = folder_target(w, r, json{{"files", json::array()}});
  if (!t) return;
  auto c = code_open(w, r, t->dir);
  if (!c) return;
  auto ctx = r.ctx.with_timeout(codefolder::kFindTimeout);
  auto found = c->find_files(ctx, deps_.git);
  ordered_json hits = ordered_json::array();
  for (const auto& h : c->best_matches(found.paths, codefolder::find_needle(q))) hits.push_back(codefolder::to_json(h));
  ordered_json out{{"files", hits}};
  if (found.cut) out["truncated"] = true;
  write_json(w, 200, out);
}

}  // namespace tolvo::httpapi
