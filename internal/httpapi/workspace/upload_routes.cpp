// Files the owner sends from the phone into this computer's folders: the suggested places, the
// folder browser, and the upload itself, all only over the end-to-end link.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/uploads/uploads.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kFolderReadCap = 10000;
constexpr size_t kFoldersCap = 1000;

std::string last_element(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Plain lower-casing, for the order of names.
std::string lower_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) str::append_utf8(out, folders::simple_lower(str::next_char(s, i)));
  return out;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ordered_json folder_place(const folders::Places& places, std::string_view kind, std::string_view name,
                          const std::string& p) {
  std::string path = p;
  std::optional<Refusal> no;
  if (auto r = folders::resolve_folder(p, places.home)) {
    path = r->real;
    no = folders::uploadable({r->home, places.bridge}, r->real);
  } else {
    no = folders::refusal_of(r.error());
  }
  ordered_json out{{"kind", kind}, {"name", name}, {"path", path}};
  if (no) out["refused"] = no->text;
  return out;
}

std::optional<pair::Identity> Workspace::upload_gate(net::ResponseWriter& w, const net::Request& r) const {
  auto who = caller(r);
  if (!who || who->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this computer's owner can send files to its folders.");
    return std::nullopt;
  }
  if (!deps_.via_channel || !deps_.via_channel(r)) {
    write_err(w, r, 403, "channel_required", "Files go to this computer only over the end-to-end link.");
    return std::nullopt;
  }
  return who;
}

std::string Workspace::upload_home() const {
  auto r = folders::resolve_folder("~", deps_.places.home);
  return r ? r->home : std::string();
}

void Workspace::file_upload(net::ResponseWriter& w, net::Request& r) {
  auto who = upload_gate(w, r);
  if (!who) return;
  put_upload(w, r, *who, "upload", UploadSaver{deps_.transfers, deps_.places, deps_.log});
}

std::vector<ordered_json> Workspace::session_places(const net::Request& r, const json& raw) {
  std::vector<ordered_json> out;
  auto dir = deps_.sessions->session_dir(r.ctx, raw);
  if (!dir) return out;
  out.push_back(folder_place(deps_.places, "thread", last_element(*dir), *dir));
  auto text = [&](const char* key) { return tolvo::json::string_or_empty(raw, key); };
  std::string project = text("projectId");
  if (text("worktreePath").empty() || project.empty()) return out;
  auto projects = deps_.sessions->load_projects(r.ctx);
  if (!projects) return out;
  for (const auto& p : projects->rows) {
    if (!p.is_object() || p.value("id", json()) != json(project)) continue;
    std::string path = tolvo::json::string_or_empty(p, "path");
    if (path.empty() || path[0] != '/' || folders::same_path(path, *dir)) break;
    std::string name = tolvo::json::string_or_empty(p, "name");
    out.push_back(folder_place(deps_.places, "project", name.empty() ? last_element(path) : name, path));
    break;
  }
  return out;
}

void Workspace::upload_places(net::ResponseWriter& w, net::Request& r) {
  if (!upload_gate(w, r)) return;
  std::string home = upload_home();
  if (home.empty()) return write_err(w, r, 500, "files", "This computer has no home folder.");
  std::vector<ordered_json> places{{{"kind", "downloads"}, {"name", "Downloads"}, {"path", home + "/Downloads"}}};
  for (auto [kind, name] : {std::pair{"desktop", "Desktop"}, std::pair{"documents", "Documents"}}) {
    std::string p = home + "/" + name;
    if (is_dir(p)) places.push_back({{"kind", kind}, {"name", name}, {"path", p}});
  }
  if (!r.path_value("id").empty()) {
    auto raw = deps_.sessions->open_session(w, r, r.path_value("id"));
    if (!raw) return;
    for (auto& p : session_places(r, *raw)) places.push_back(std::move(p));
  }
  write_json(w, 200, ordered_json{{"home", home}, {"places", places}});
}

void Workspace::upload_folders(net::ResponseWriter& w, net::Request& r) {
  if (!upload_gate(w, r)) return;
  std::string raw_match = r.query("match");
  auto match = folders::folder_match(raw_match);
  if (!match) {
    return write_err(w, r, 400, "bad_request", "match is up to 128 bytes of text, without / or control characters");
  }
  std::string asked = r.query("path");
  const std::string path = str::trim(asked).empty() ? std::string("~") : std::string(str::trim(asked));
  auto resolved = folders::resolve_folder(path, deps_.places.home);
  if (!resolved) return write_folder_err(w, r, resolved.error());
  const folders::Places places{resolved->home, deps_.places.bridge};
  if (auto no = folders::browsable(places, resolved->real)) return write_folder_err(w, r, folders::refused(*no));
  auto opened = folders::open_folder(deps_.places, path, true);
  if (!opened) return write_folder_err(w, r, opened.error());

  int fd = ::openat(opened->dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return write_folder_err(w, r, errno_error("workspace: open", resolved->real, err));
  }
  struct Found {
    std::string name, path, low;
  };
  std::vector<Found> found;
  size_t read = 0;
  bool failed_first = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      failed_first = errno != 0 && read == 0;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++read > kFolderReadCap) break;
    if (e->d_type != DT_DIR && e->d_type != DT_LNK) continue;
    std::string low = lower_name(name);
    if (!match->empty() && low.find(*match) == std::string::npos) continue;
    std::string joined = resolved->real == "/" ? "/" + name : resolved->real + "/" + name;
    if (folders::browsable(places, joined)) continue;
    auto sub = folders::resolve_folder(joined, deps_.places.home);
    if (!sub || folders::browsable(places, sub->real)) continue;
    found.push_back({name, joined, std::move(low)});
  }
  int err = errno;
  ::closedir(d);
  if (failed_first) return write_folder_err(w, r, errno_error("workspace: read", resolved->real, err));
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.low != b.low ? a.low < b.low : a.name < b.name;
  });
  bool truncated = read >= kFolderReadCap || found.size() > kFoldersCap;
  if (found.size() > kFoldersCap) found.resize(kFoldersCap);
  ordered_json rows = ordered_json::array();
  for (const auto& f : found) rows.push_back(ordered_json{{"name", f.name}, {"path", f.path}});
  std::string home = resolved->home;
  ordered_json out{{"path", resolved->real},
                   {"name", last_element(resolved->real)},
                   {"home", home},
                   {"parent", resolved->real == home ? std::string() : folders::clean(resolved->real + "/..")},
                   {"uploadable", !folders::uploadable(places, resolved->real).has_value()},
                   {"folders", rows}};
  if (truncated) out["truncated"] = true;
  if (!raw_match.empty()) out["match"] = raw_match;
  write_json(w, 200, out);
}

}  // namespace tolvo::httpapi
