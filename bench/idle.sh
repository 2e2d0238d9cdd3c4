#!/bin/sh
# CPU, resident memory and threads of an idle bridge with no phone (the default relay origin
# cannot be reached, so the relay link keeps retrying) and its reach paths loop running (the
# quick tunnel up through the cloudflared stand-in, so one tunnel task is supervised as well),
# against an idle tmux server over the same seconds. Reads utime and stime of each process from
# /proc/<pid>/stat, VmRSS and Threads from /proc/<pid>/status at the end.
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
field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
tm=$(field $tpid VmRSS); tt=$(field $tpid Threads); rm_=$(field $rpid VmRSS); rt=$(field $rpid Threads)
echo "load: $(uptime | sed 's/.*load average: //')"
awk -v m="$mode" -v t=$((t1 - t0)) -v r=$((r1 - r0)) -v hz="$hz" -v s="$secs" \
    -v tm="$tm" -v tt="$tt" -v rm="$rm_" -v rt="$rt" 'BEGIN {
  tb = 100 * t / hz / s; rb = 100 * r / hz / s
  printf "tolvo serve, idle (" m "): %.3f%% of one core (%d ticks in %d s), %.1f MB resident, %d threads\n", tb, t, s, tm / 1024, tt
  printf "tmux server, idle: %.3f%% of one core (%d ticks in %d s), %.1f MB resident, %d threads\n", rb, r, s, rm / 1024, rt
  printf "goal 0.1%% of a core: %s; goal 20 MB resident: %s\n", (tb <= 0.1 ? "met" : "missed"), (tm <= 20 * 1024 ? "met" : "missed")
}'
