#include "Tolvo_Companion/core/update/check.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "Tolvo_Companion/core/update/feed.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/crypto/keys.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;

namespace {

std::string user_name() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool capture, bool errors,
                  const fs::path& directory) {
  proc::Spec s;
  s.argv = argv;
  s.inherit_env = false;
  s.env = {"HOME=" + home(), "USER=" + user_name(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  s.dir = directory;
  s.out = capture ? proc::Stdio::Pipe : proc::Stdio::Null;
  s.err = capture && errors ? proc::Stdio::ToOut : proc::Stdio::Null;
  s.own_group = true;
  auto out = proc::run(Context::background().with_timeout(timeout), std::move(s));
  if (!out) return {};
  return {out->exit.code == -1 ? 1 : out->exit.code, capture ? out->out : std::string()};
}

std::optional<UpdateNotice> UpdateCheck::download(int64_t size, std::string_view sha256, const UpdateManifest& release) {
  if (size != release.size) return mismatch;
  std::string lower(sha256);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower != release.sha256) return mismatch;
  return std::nullopt;
}

bool UpdateCheck::valid_team(const std::optional<std::string>& team) {
  if (!team || team->size() != 10) return false;
  return std::all_of(team->begin(), team->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

bool UpdateCheck::identity(const std::optional<std::string>& bundle, const std::optional<std::string>& version,
                           const UpdateManifest& release, std::string_view expected) {
  return bundle && *bundle == expected && version && *version == release.version;
}

std::optional<std::string> UpdateSignature::team_of(std::string_view pem) {
  auto der = crypto::ed25519_public_der(pem);
  if (!der) return std::nullopt;
  auto d = crypto::sha256(*der);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (uint8_t b : d) {
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 5 && out.size() < 10) {
      out += alphabet[(bits >> (have - 5)) & 31];
      have -= 5;
    }
    if (out.size() == 10) break;
  }
  return out;
}

std::optional<std::string> UpdateSignature::running_team(const fs::path& install_dir) {
  auto pem = files::read(install_dir / key_file);
  if (!pem) return std::nullopt;
  auto t = team_of(*pem);
  return UpdateCheck::valid_team(t) ? t : std::nullopt;
}

std::optional<std::string> UpdateSignature::list_files(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return std::nullopt;
    std::string rel = fs::relative(it->path(), folder, ec).generic_string();
    if (ec) return std::nullopt;
    if (rel == listing || rel == signature) continue;
    // Such names would not read back from a listing line as the same path.
    if (rel.find_first_of("\n\r\\") != std::string::npos) return std::nullopt;
    auto sum = UpdateDownload::sha256_of(it->path());
    if (!sum) return std::nullopt;
    lines.push_back(*sum + "  " + rel);
  }
  if (ec) return std::nullopt;
  // Sorted by path.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) { return a.substr(66) < b.substr(66); });
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::optional<UpdateNotice> UpdateSignature::verify(const fs::path& folder, const std::optional<std::string>& team,
                                                    std::string_view running_key) {
  if (!UpdateCheck::valid_team(team)) return UpdateCheck::unsigned_copy;
  auto key = files::read(folder / key_file);
  auto list = files::read(folder / listing);
  auto sig = files::read(folder / signature);
  if (!key || !list || !sig) return UpdateCheck::broken;
  auto der = crypto::ed25519_public_der(*key);
  if (!der || !crypto::ed25519_verify(*der, *list, *sig)) return UpdateCheck::broken;
  // The folder as it is, every regular file's digest, against the signed listing: a file
  // missing, changed or added, or anything but files and folders, is broken.
  auto now = list_files(folder);
  if (!now || *now != *list) return UpdateCheck::broken;
  if (team_of(*key) != team || *key != running_key) return UpdateCheck::other_signer;
  return std::nullopt;
}

}  // namespace tolvo::companion
