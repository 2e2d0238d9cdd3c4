#!/bin/sh
# Runs a GUI test program on a private X server with a tray host: xvfb-run -a picks a free
# display, trayer docks tray icons, the program's exit status is the test's.
set -eu
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v trayer >/dev/null 2>&1 || ! command -v xauth >/dev/null 2>&1; then
  echo "gui: xvfb-run, xauth and trayer are needed (scripts/deps installs them)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
[ -n "${TOLVO_SCREENSHOTS:-}" ] && mkdir -p "$TOLVO_SCREENSHOTS"
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" sh -c '
  trayer --edge top --align right --widthtype request --height 24 --transparent false --expand false >/dev/null 2>&1 &
  tray=$!
  rc=0
  "$@" || rc=$?
  kill "$tray" 2>/dev/null || true
  wait "$tray" 2>/dev/null || true
  exit "$rc"' gui "$@"
