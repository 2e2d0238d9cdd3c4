#include "Tolvo_Companion/core/update/swap.hpp"

#include <unistd.h>

#include <cstdlib>

#include "Tolvo_Companion/core/update/check.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string_view UpdateSwap::replace_script = R"SH(#!/bin/sh
# Puts the staged copy in place of the install folder; the previous copy comes back on failure.
set -u
staged=${TOLVO_UPDATE_STAGED:?}
dest=${TOLVO_UPDATE_DEST:?}
listing=${TOLVO_UPDATE_LISTING:?}
next=$dest.next
prev=$dest.prev
fail() {
  rm -rf "$next"
  if [ -e "$prev" ] && [ ! -e "$dest" ]; then mv "$prev" "$dest"; fi
  exit 1
}
rm -rf "$next" "$prev" || exit 1
cp -R -p "$staged" "$next" || fail
# The copy once more against the verified listing, right before the renames: the listing is
# the one verified, every file listed matches, nothing else is there.
[ "$(sha256sum < "$next/FILES" | cut -d ' ' -f 1)" = "$listing" ] || fail
(cd "$next" && sha256sum -c --strict --quiet FILES) >/dev/null 2>&1 || fail
[ -z "$(find "$next" ! -type f ! -type d)" ] || fail
[ "$(find "$next" -type f | wc -l)" -eq "$(($(wc -l < "$next/FILES") + 2))" ] || fail
if [ -e "$dest" ]; then mv "$dest" "$prev" || fail; fi
mv "$next" "$dest" || fail
rm -rf "$prev"
exit 0
)SH";

const std::string_view UpdateSwap::swap_script = R"SH(#!/bin/sh
# Waits for the companion to end, puts the staged copy in place and reopens it.
set -u
if [ -z "${TOLVO_UPDATE_DETACHED:-}" ]; then
  TOLVO_UPDATE_DETACHED=1 setsid /bin/sh "$0" </dev/null >/dev/null 2>&1 &
  exit 0
fi
pid=${TOLVO_UPDATE_PID:?}
dest=${TOLVO_UPDATE_DEST:?}
work=${TOLVO_UPDATE_WORK:?}
root=${TOLVO_UPDATE_ROOT:?}
start=$(date +%s)
while kill -0 "$pid" 2>/dev/null; do
  [ $(($(date +%s) - start)) -gt 120 ] && exit 0
  sleep 0.2
done
sleep 0.6
# Processes running from inside the folder (the bridge the companion started) may end first.
inside() {
  for e in /proc/[0-9]*/exe; do
    t=$(readlink "$e" 2>/dev/null) || continue
    case "$t" in "$dest"/*) return 0 ;; esac
  done
  return 1
}
start=$(date +%s)
while inside && [ $(($(date +%s) - start)) -le 15 ]; do sleep 0.2; done
/bin/sh "$root" || exit 1
exe=$(sed -n '/<key>CFBundleExecutable<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q;}' "$dest/Info.plist")
rm -rf "$work"
[ -n "${TOLVO_UPDATE_DRY:-}" ] && exit 0
case "$exe" in "" | */*) exit 1 ;; esac
unset TOLVO_UPDATE_PID TOLVO_UPDATE_STAGED TOLVO_UPDATE_DEST TOLVO_UPDATE_WORK TOLVO_UPDATE_ROOT \
  TOLVO_UPDATE_DRY TOLVO_UPDATE_LISTING TOLVO_UPDATE_DETACHED
exec "$dest/$exe"
)SH";

const std::string_view Relaunch::script = R"SH(app=${1:?}
pid=${2:?}
bridge=${3:-}
(
  start=$(date +%s)
  while kill -0 "$pid" 2>/dev/null; do
    [ $(($(date +%s) - start)) -gt 30 ] && exit 0
    sleep 0.2
  done
  if [ -n "$bridge" ]; then
    start=$(date +%s)
    while kill -0 "$bridge" 2>/dev/null && [ $(($(date +%s) - start)) -lt 10 ]; do sleep 0.2; done
  fi
  exe=$(sed -n '/<key>CFBundleExecutable<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q;}' "$app/Info.plist")
  case "$exe" in "" | */*) exit 1 ;; esac
  exec "$app/$exe"
) </dev/null >/dev/null 2>&1 &
)SH";

namespace {

std::vector<std::string> swap_env(const UpdateSwap::Swap& s, const fs::path& root) {
  auto env = UpdateSwap::reopen_env();
  env.push_back("TOLVO_UPDATE_PID=" + std::to_string(s.pid));
  env.push_back("TOLVO_UPDATE_STAGED=" + s.staged.string());
  env.push_back("TOLVO_UPDATE_DEST=" + s.destination.string());
  env.push_back("TOLVO_UPDATE_WORK=" + s.work.string());
  env.push_back("TOLVO_UPDATE_DRY=" + std::string(s.dry ? "1" : ""));
  env.push_back("TOLVO_UPDATE_ROOT=" + root.string());
  env.push_back("TOLVO_UPDATE_LISTING=" + s.listing_sha256);
  return env;
}

bool write_scripts(const fs::path& work) {
  return bool(files::write_atomic(work / "replace.sh", UpdateSwap::replace_script, fs::perms(0700))) &&
         bool(files::write_atomic(work / "swap.sh", UpdateSwap::swap_script, fs::perms(0700)));
}

bool usable(const UpdateSwap::Swap& s) {
  return s.pid > 0 && !s.destination.empty() && s.destination.is_absolute() &&
         ::access(s.destination.parent_path().c_str(), W_OK) == 0;
}

}  // namespace

std::vector<std::string> UpdateSwap::reopen_env() {
  std::vector<std::string> env;
  auto pass = [&](const char* name, std::string fallback = {}) {
    const char* v = std::getenv(name);
    if (v && *v) env.push_back(std::string(name) + "=" + v);
    else if (!fallback.empty()) env.push_back(std::string(name) + "=" + fallback);
  };
  pass("HOME", "/");
  pass("USER");
  env.push_back("PATH=/usr/bin:/bin");
  for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) pass(n);
#if TOLVO_TEST_HOOKS
  // Test builds: the reopened copy keeps the test's folders, port and CA.
  for (const char* n : {"TOLVO_DIR", "TOLVO_TEST_PORT", "TOLVO_TEST_CA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) pass(n);
#endif
  return env;
}

bool UpdateSwap::begin(const Swap& s) {
  if (!usable(s) || !write_scripts(s.work)) return false;
  proc::Spec spec;
  spec.argv = {"/bin/sh", (s.work / "swap.sh").string()};
  spec.inherit_env = false;
  spec.env = swap_env(s, s.work / "replace.sh");
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  spec.new_session = true;
  auto out = proc::run(Context::background().with_timeout(30s), std::move(spec));
  return out && out->exit.ok();
}

bool UpdateSwap::replace_now(const Swap& s) {
  if (!usable(s) || !write_scripts(s.work)) return false;
  proc::Spec spec;
  spec.argv = {"/bin/sh", (s.work / "replace.sh").string()};
  spec.inherit_env = false;
  spec.env = swap_env(s, s.work / "replace.sh");
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  spec.own_group = true;
  auto out = proc::run(Context::background().with_timeout(180s), std::move(spec));
  return out && out->exit.ok();
}

std::vector<std::string> Relaunch::argv(const fs::path& folder, int pid, std::optional<int> bridge) {
  std::vector<std::string> a{"/bin/sh", "-c", std::string(script), "relaunch", folder.string(), std::to_string(pid)};
  if (bridge) a.push_back(std::to_string(*bridge));
  return a;
}

bool Relaunch::begin(const fs::path& folder, int pid, std::optional<int> bridge) {
  proc::Spec spec;
  spec.argv = argv(folder, pid, bridge);
  spec.inherit_env = false;
  spec.env = UpdateSwap::reopen_env();
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  spec.new_session = true;
  // The script only starts its waiter and ends at once.
  auto out = proc::run(Context::background().with_timeout(30s), std::move(spec));
  return out && out->exit.ok();
}

}  // namespace tolvo::companion
