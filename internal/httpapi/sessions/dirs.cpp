// A thread's folder on this computer, and the two helpers of git calls through the daemon.
#include <sys/stat.h>

#include "internal/httpapi/sessions/sessions.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

using nlohmann::json;

Judge match_git(std::string ok) {
  return [ok = std::move(ok)](const json& m) -> daemon::Verdict {
    const std::string t = str(m, "type");
    return {.done = t == ok || t == "git:error"};
  };
}

bool gitish(const Error& err) {
  const auto* f = err.detail<daemon::Failure>();
  if (!f) return false;
  if (f->code == "timeout" || f->code == "pelk_quit" || f->code == "unauthorized" || f->code == "daemon_unreachable") {
    return false;
  }
  const std::string t = str::lower(f->text);
  for (const char* word : {"not a git repository", "directory_missing", "fatal:", "git status failed", "git log failed"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> Sessions::session_dir(const Context& ctx, const json& record) {
  std::string dir = str(record, "worktreePath");
  if (dir.empty()) {
    const std::string pid = str(record, "projectId");
    if (pid.empty()) return std::unexpected(ErrNoDir);
    auto projects = TRY(load_projects(ctx));
    for (const auto& row : projects.rows) {
      if (str(row, "id") == pid) {
        dir = str(row, "path");
        break;
      }
    }
  }
  // A relative folder is refused as it stands, never taken from the project instead.
  if (!dir.starts_with('/')) return std::unexpected(ErrNoDir);
  dir = clean_path(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(ErrNoDir);
  return dir;
}

}  // namespace tolvo::httpapi
