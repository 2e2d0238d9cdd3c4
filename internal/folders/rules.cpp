// The folder rules for agents: an agent reads and writes everything under its folder with the
// user's rights, so folders of keys, settings and the bridge itself never host one.
#include <climits>
#include <cstdlib>

#include "internal/folders/folders.hpp"

namespace tolvo::folders {

namespace {

const Refusal kNoPath{400, "bad_request", "path must be the absolute path of a folder on this computer"};
const Refusal kRoot{403, "folder_root",
                    "Agents never work in the whole disk, or in a folder that holds the home folder. Choose a "
                    "project's folder."};
const Refusal kHome{403, "folder_home", "Choose a folder in the home folder, not the home folder itself."};
constexpr const char* kSecretText = "Agents never work in a folder of keys, logins, settings or an agent's own files.";

bool under_or_same(const std::string& base, const std::string& p) {
  return p == base || rel_under(base, p).has_value();
}

std::string real_or_same(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

}  // namespace

Allowed acp_folder_allowed(const Places& p, std::string_view path) {
  auto r = resolve_folder(path, p.home);
  if (!r) return {"", kNoPath};
  std::string home = disk_path(r->home), folder = disk_path(r->real);
  std::string fhome = fold_name(home), ffolder = fold_name(folder);
  if (folder == "/") return {"", kRoot};
  if (ffolder == fhome) return {"", kHome};
  if (rel_under(ffolder, fhome)) return {"", kRoot};
  if (under_or_same(fold_name("/System/Volumes/Data"), ffolder)) return {"", kRoot};
  if (!p.bridge.empty()) {
    std::string fb = fold_name(disk_path(real_or_same(p.bridge)));
    if (under_or_same(fb, ffolder) || rel_under(ffolder, fb)) {
      return {"", Refusal{403, "folder_secret", kSecretText}};
    }
  }
  if (rel_under(fhome, ffolder)) {
    if (auto no = uploadable(Places{home, p.bridge}, folder)) {
      return {"", Refusal{no->status, no->code, kSecretText}};
    }
    return {folder, std::nullopt};
  }
  if (secret_dir(folder.substr(1))) return {"", Refusal{403, "folder_secret", kSecretText}};
  return {folder, std::nullopt};
}

Allowed acp_run_folder(const Places& p, std::string_view folder) {
  Allowed a = acp_folder_allowed(p, folder);
  if (!a.refusal) return a;
  if (a.refusal->code == "bad_request") {
    return {"", Refusal{409, "no_folder", "This project's folder is no longer on this computer."}};
  }
  return {"", Refusal{a.refusal->status, a.refusal->code,
                      "Agents do not work in this project's folder now. " + a.refusal->text}};
}

}  // namespace tolvo::folders
