#!/bin/sh
# Runs a GUI test program on a private X server with a tray host: Xvfb picks a free display
# itself (-displayfd), so GUI tests started side by side never race for one; trayer docks tray
# icons; the program's exit status is the test's.
set -eu
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v trayer >/dev/null 2>&1; then
  echo "gui: Xvfb and trayer are needed (scripts/deps installs them)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
[ -n "${TOLVO_SCREENSHOTS:-}" ] && mkdir -p "$TOLVO_SCREENSHOTS"
dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-gui.XXXXXX")
xvfb=""
tray=""
cleanup() {
  [ -n "$tray" ] && kill "$tray" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
n=0
while [ ! -s "$dir/display" ]; do
  n=$((n + 1))
  if [ "$n" -gt 200 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "gui: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
trayer --edge top --align right --widthtype request --height 24 --transparent false --expand false >/dev/null 2>&1 &
tray=$!
rc=0
"$@" || rc=$?
exit "$rc"
