// Which folders phones and agents may use, and where a folder really lies.
#include "internal/folders/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/fdpath/fdpath.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::folders {

const Refusal kFolderPath{400, "folder_path", "Name the folder by its full path."};
const Refusal kFolderMissing{404, "folder_missing", "That folder is not on this computer. Choose another."};
const Refusal kFolderNotDir{400, "folder_not_dir", "That is a file, not a folder."};
const Refusal kFolderOutside{403, "folder_outside", "Files from the phone go only to folders in the home folder."};
const Refusal kFolderSecret{403, "folder_secret",
                            "That folder holds keys, logins or an agent's own files, so files from the phone do "
                            "not go there."};
const Refusal kFolderSettings{403, "folder_settings",
                              "Folders at the top of the home folder whose names start with a dot hold apps' "
                              "settings, so files from the phone do not go there."};
const Refusal kFolderLibrary{403, "folder_library",
                             "Library holds apps' own files and what starts at login, so files from the phone do "
                             "not go there. iCloud Drive and the other cloud folders in it are fine."};
const Refusal kFolderDenied{403, "folder_denied", "This computer does not let you write to that folder."};
const Refusal kFolderAccess{403, "folder_access",
                            "macOS has not let Tolvo Companion into that folder. On the Mac, open Tolvo Companion "
                            "and allow Files, or allow it in System Settings, Privacy & Security, Files and "
                            "Folders."};

namespace {

const std::vector<std::string> kSecretFolders = {".ssh",    ".aws",    ".gnupg",  ".kube",           ".docker",
                                                 ".azure",  ".codex",  ".grok",   ".cursor",         ".gemini",
                                                 ".password-store", ".terraform.d", "keychains"};
const std::vector<std::string> kSecretFiles = {
    ".netrc",        "_netrc",           ".pgpass",         ".git-credentials",
    "credentials",   "credentials.json", "id_rsa",          "id_dsa",
    "id_ecdsa",      "id_ed25519",       ".vault-token",    "credentials.toml",
    "credentials.tfrc.json", "application_default_credentials.json", ".claude.json", ".credentials.json",
    ".zsh_history",  ".bash_history",    ".python_history", ".node_repl_history",
    ".psql_history", ".mysql_history",   ".sqlite_history"};
const std::vector<std::string> kSecretExts = {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"};
const std::vector<std::string> kGuarded = {".env", ".envrc", ".dev.vars", ".npmrc", ".pypirc"};
const std::vector<std::string> kSampleEnds = {".example", ".sample", ".template", ".dist"};
const std::vector<std::string> kCloudFolders = {"library/mobile documents", "library/cloudstorage"};
const std::vector<std::string> kAgentDirs = {".claude", ".codex", ".moxel", ".config/gh", ".config/gcloud",
                                             "Library/Keychains"};

bool one_of(const std::string& name, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (name == s) return true;
  }
  return false;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::vector<std::string> parts(std::string_view rel) {
  std::vector<std::string> out;
  for (auto& p : str::split(fold_name(rel), '/')) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Under or equal, compared folded.
bool within(std::string_view base, std::string_view p) {
  std::string fb = fold_name(base), fp = fold_name(p);
  return fp == fb || rel_under(fb, fp).has_value();
}

Refusal from_errno(int e) {
  if (e == EPERM) return kFolderAccess;
  if (e == EACCES) return kFolderDenied;
  if (e == ENOTDIR) return kFolderNotDir;
  return kFolderMissing;
}

std::string resolve_links(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

}  // namespace

Error refused(const Refusal& r) { return ::tolvo::refused("folders: " + r.code, r); }

Refusal refusal_of(const Error& err) {
  if (const auto* r = refusal_in(err)) return *r;
  if (const auto* e = err.detail<Errno>()) return from_errno(e->code);
  if (const auto* e = err.detail<fdpath::PathError>()) return from_errno(e->err);
  return kFolderMissing;
}

std::string clean(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> out;
  for (auto& part : str::split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string s = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += "/";
    s += out[i];
  }
  return s.empty() ? "." : s;
}

std::optional<std::string> rel_under(std::string_view base, std::string_view p) {
  std::string b(base);
  if (b.empty() || b.back() != '/') b += "/";
  if (p.size() <= b.size() || p.substr(0, b.size()) != b) return std::nullopt;
  return std::string(p.substr(b.size()));
}

bool git_internal(std::string_view rel) {
  for (const auto& p : str::split(rel, '/')) {
    if (str::iequals(p, ".git")) return true;
  }
  return false;
}

bool secret_dir(std::string_view rel) {
  for (const auto& p : parts(rel)) {
    if (one_of(p, kSecretFolders)) return true;
  }
  return false;
}

bool hidden_path(std::string_view rel) {
  auto ps = parts(rel);
  if (ps.empty()) return false;
  for (size_t i = 0; i + 1 < ps.size(); ++i) {
    if (one_of(ps[i], kSecretFolders)) return true;
  }
  const std::string& last = ps.back();
  if (one_of(last, kSecretFiles)) return true;
  for (const auto& ext : kSecretExts) {
    if (ends_with(last, ext)) return true;
  }
  return ps.size() >= 2 && ps[ps.size() - 2] == ".claude" && last == "settings.local.json";
}

bool guarded_path(std::string_view rel) {
  auto ps = parts(rel);
  if (ps.empty()) return false;
  const std::string& last = ps.back();
  bool guarded = one_of(last, kGuarded);
  if (!guarded && last.starts_with(".env.")) {
    guarded = true;
    for (const auto& end : kSampleEnds) {
      if (ends_with(last, end)) guarded = false;
    }
  }
  return guarded && !hidden_path(rel);
}

bool secret_path(std::string_view rel) { return hidden_path(rel) || guarded_path(rel); }

bool cloud_folder(std::string_view rel) {
  std::string f = fold_name(rel);
  for (const auto& c : kCloudFolders) {
    if (f == c || rel_under(c, f)) return true;
  }
  return false;
}

std::vector<std::string> agent_dirs(const Places& p, std::string_view root) {
  std::vector<std::string> all;
  if (!p.home.empty()) {
    for (const auto& d : kAgentDirs) all.push_back(resolve_links(p.home + "/" + d));
  }
  if (!p.bridge.empty()) all.push_back(resolve_links(p.bridge));
  std::vector<std::string> out;
  std::string froot = fold_name(root);
  for (auto& d : all) {
    if (rel_under(froot, fold_name(d))) out.push_back(std::move(d));
  }
  return out;
}

std::optional<Refusal> uploadable(const Places& p, const std::string& real) {
  std::string fhome = fold_name(p.home), freal = fold_name(real);
  if (freal == fhome) return std::nullopt;
  auto rel = rel_under(fhome, freal);
  if (!rel) return kFolderOutside;
  for (const auto& d : agent_dirs(p, p.home)) {
    if (within(d, real)) return kFolderSecret;
  }
  if (git_internal(*rel) || secret_dir(*rel) || hidden_path(*rel) || guarded_path(*rel)) return kFolderSecret;
  auto ps = parts(*rel);
  if (!ps.empty() && ps[0].starts_with(".")) return kFolderSettings;
  if (!ps.empty() && ps[0] == "library") {
    if (cloud_folder(*rel)) return std::nullopt;
    return kFolderLibrary;
  }
  return std::nullopt;
}

Result<Resolved> resolve_folder(std::string_view dir, const std::string& home) {
  if (home.empty()) return fail("folders: no home folder");
  std::string real_home = resolve_links(home);
  std::string d(str::trim(dir));
  std::string path;
  if (d == "~") {
    path = real_home;
  } else if (d.starts_with("~/")) {
    path = real_home + "/" + d.substr(2);
  } else if (d.starts_with("/") && d.find('\0') == std::string::npos) {
    path = d;
  } else {
    return fail(refused(kFolderPath));
  }
  path = clean(path);
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(refused(from_errno(errno)));
  std::string real = buf;
  struct ::stat st {};
  if (::stat(real.c_str(), &st) != 0) return fail(refused(from_errno(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(refused(kFolderNotDir));
  return Resolved{real_home, real};
}

std::string disk_path(const std::string& p) {
  auto f = fdpath::open_dir(p);
  if (!f) return p;
  auto at = fdpath::path(*f);
  return at ? *at : p;
}

}  // namespace tolvo::folders
