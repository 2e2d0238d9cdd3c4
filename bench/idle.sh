#!/bin/sh
# CPU of an idle bridge with its reach paths loop running (the quick tunnel up through the
# cloudflared stand-in, so one tunnel task is supervised as well), against an idle tmux server,
# over the same seconds. Reads utime and stime of each process from /proc/<pid>/stat.
#   bench/idle.sh [build folder] [seconds] [quick|none]
# With none, no tunnel is wanted: the paths loop runs alone.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
mode=${3:-quick}
work=$(mktemp -d)
trap 'kill $tpid 2>/dev/null || true; tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/data" "$work/bin"
{ echo '#!/bin/sh'; cat tests/fakecloudflared/cloudflared.sh; } >"$work/bin/cloudflared"
chmod +x "$work/bin/cloudflared"
printf 'banner idle-bench.trycloudflare.com\nsleep 100000\n' >"$work/bin/cloudflared.plan"
[ "$mode" = none ] || printf '{"quick":true}' >"$work/data/tunnel.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
PATH="$work/bin:$PATH" HOME="$work/home" TOLVO_DIR="$work/data" TOLVO_QUIET=1 \
  "$build/cmd/tolvo/tolvo" serve --addr "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
tpid=$!
tmux -S "$work/tmux.sock" new-session -d -s idle 'sleep 100000'
rpid=$(tmux -S "$work/tmux.sock" display-message -p '#{pid}')
if [ "$mode" != none ]; then
  for i in $(seq 1 150); do
    grep -q 'kind=quick result=starting' "$work/serve.log" && break
    sleep 0.1
  done
  grep -q 'kind=quick result=starting' "$work/serve.log" || { cat "$work/serve.log" >&2; echo "the quick tunnel did not start" >&2; exit 1; }
fi
sleep 3  # start-up is not idle
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
t0=$(ticks $tpid); r0=$(ticks $rpid)
sleep "$secs"
t1=$(ticks $tpid); r1=$(ticks $rpid)
hz=$(getconf CLK_TCK)
awk -v m="$mode" -v t=$((t1 - t0)) -v r=$((r1 - r0)) -v hz="$hz" -v s="$secs" 'BEGIN {
  tb = 100 * t / hz / s; rb = 100 * r / hz / s
  printf "tolvo serve, idle (" m "): %.3f%% of one core (%d ticks in %d s)\n", tb, t, s
  printf "tmux server, idle: %.3f%% of one core (%d ticks in %d s)\n", rb, r, s
  printf "limit 0.5%%: %s\n", (tb < 0.5 ? "met" : "missed")
}'
