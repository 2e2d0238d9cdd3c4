#!/bin/sh
# Load test of the bridge's HTTP path against nginx on the same machine.
#   bench/http.sh [seconds] [runs]
#   bench/http.sh --seq [seconds] [runs]   (defaults 5 s and 5 runs)
# Runs wrk (64 keep-alive connections) against GET /api/reach with the pairing key, against
# the same call with a member's device token (the data folder holds 20 phones, 8 of them
# guests, and 64 invites), and against nginx answering a fixed 200; prints the rates and their
# ratios, and each server's CPU per answer (its processes' user and system time from
# /proc/<pid>/stat over the run, divided by the answers wrk counted). This is done on all the
# machine's cores, then on 2 and on 8 of them (those fewer than the machine has): the bridge
# and nginx are each started under taskset on cores 0 to n-1, and wrk runs pinned to the
# other cores; on all cores nothing is pinned. Then, on all cores, it holds 1,000 idle
# keep-alive connections open and reports the bridge's resident memory and latency. With
# runs > 1 each core count is measured that many times and the worst of the runs is printed:
# the lowest rate ratios, the highest p99 of each and the highest CPU ratio, as a tail shows
# only now and then. With --seq: one keep-alive connection (wrk -t1 -c1) making sequential
# GET /api/reach calls against the same on nginx, on all cores, each run printing both
# medians and p99s and their ratios, then the worst ratios of the runs; nothing else is
# measured. Installs wrk and nginx when missing.
set -eu
cd "$(dirname "$0")/.."
seq_mode=0
if [ "${1:-}" = "--seq" ]; then
  seq_mode=1
  shift
  secs=${1:-5}
  runs=${2:-5}
else
  secs=${1:-10}
  runs=${2:-1}
fi
scripts/deps >/dev/null
[ -f build-release/build.ninja ] ||
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_TESTS=OFF -DTOLVO_TEST_HOOKS=OFF >/dev/null
cmake --build build-release --target tolvo pair_bench >/dev/null
for p in wrk nginx; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing >/dev/null ||
    { $SUDO apt-get update >/dev/null; DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing >/dev/null; }
fi

work=$(mktemp -d)
tpid=""
npid=""
trap 'kill $tpid $npid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ncpu=$(nproc)
tck=$(getconf CLK_TCK)

mkdir -p "$work/home" "$work/data" "$work/nginx"
device=$(build-release/bench/pair_bench --fill "$work/data")

cat >"$work/nginx/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location / { default_type application/json; return 200 '{"lan":"","prefer":"lan","tunnel":null}\n'; }
  }
}
NGX

# Starts the bridge and nginx, on cores 0 to $1-1 ("all": unpinned); wrk then runs on the rest.
start_servers() {
  pin=""
  wpin=""
  if [ "$1" != all ]; then
    pin="taskset -c 0-$(($1 - 1))"
    wpin="taskset -c $1-$((ncpu - 1))"
  fi
  HOME="$work/home" TOLVO_DIR="$work/data" TOLVO_QUIET=1 $pin build-release/cmd/tolvo/tolvo serve \
    --addr "127.0.0.1:$port" >>"$work/serve.log" 2>&1 &
  tpid=$!
  $pin /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
  npid=$!
  for i in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 0.5
  key=$(tr -d '\n' <"$work/data/key")
}
stop_servers() {
  kill $tpid $npid 2>/dev/null || true
  wait $tpid $npid 2>/dev/null || true
  tpid=""
  npid=""
}
# User and system time, in clock ticks, of the process $1 and its children (nginx's workers).
cpu_ticks() {
  for p in $1 $(pgrep -P "$1" || true); do
    sed 's/.*) //' "/proc/$p/stat" 2>/dev/null || true
  done | awk '{ t += $12 + $13 } END { print t + 0 }'
}
# Runs wrk against $2... and prints to $1.txt; $1.cpu gets the CPU (in microseconds) per answer
# of the process $pid_of_target.
measure() {
  out=$1
  target=$2
  shift 2
  c0=$(cpu_ticks "$target")
  $wpin wrk -t2 -c64 -d"${secs}s" --latency "$@" | tee "$out.txt"
  c1=$(cpu_ticks "$target")
  answers=$(awk '/requests in/ {print $1}' "$out.txt")
  python3 -c "print(round(($c1 - $c0) / $tck * 1e6 / max(1, $answers), 2))" >"$out.cpu"
}
# wrk's p99 ("99%   1.23ms") in milliseconds.
p99_ms() {
  awk '/ 99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
# wrk's median ("50%   1.23ms") in milliseconds.
p50_ms() {
  awk '/ 50%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
    printf "%.4f", v }' "$1"
}
if [ "$seq_mode" -eq 1 ]; then
  start_servers all
  : >"$work/seq.txt"
  i=1
  while [ "$i" -le "$runs" ]; do
    wrk -t1 -c1 -d"${secs}s" --latency -H "X-Pelk-Mobile: 1" -H "Authorization: Bearer $key" \
      "http://127.0.0.1:$port/api/reach" >"$work/bridge.txt"
    wrk -t1 -c1 -d"${secs}s" --latency "http://127.0.0.1:$nport/" >"$work/nginx.txt"
    bm=$(p50_ms "$work/bridge.txt"); bp=$(p99_ms "$work/bridge.txt")
    nm=$(p50_ms "$work/nginx.txt"); np=$(p99_ms "$work/nginx.txt")
    python3 -c "print(f'run $i/$runs: bridge median {$bm*1000:.0f} us p99 {$bp*1000:.0f} us; nginx median {$nm*1000:.0f} us p99 {$np*1000:.0f} us; median {$bm/$nm:.2f}x p99 {$bp/$np:.2f}x')"
    echo "$bm $bp $nm $np" >>"$work/seq.txt"
    i=$((i + 1))
  done
  python3 - "$work/seq.txt" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
print(f"worst of {len(rows)} runs: median {max(r[0] / r[2] for r in rows):.2f}x nginx's (goal 1.3), "
      f"p99 {max(r[1] / r[3] for r in rows):.2f}x nginx's (goal 3)")
PY
  echo "load: $(uptime | sed 's/.*load average: //')"
  exit 0
fi

idle_connections() {
  echo "== 1,000 idle keep-alive connections"
  python3 - "$port" "$tpid" "$key" <<'PY'
import socket, sys, time
port, pid, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) // 1024
before = rss()
conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    conns.append(s)
time.sleep(1)
start = time.time()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /api/reach HTTP/1.1\r\nHost: x\r\nX-Pelk-Mobile: 1\r\nAuthorization: Bearer " + key.encode() + b"\r\n\r\n")
reply = s.recv(4096)
ms = (time.time() - start) * 1000
print(f"rss before={before} MB with 1000 idle={rss()} MB; a fresh call took {ms:.1f} ms: {reply.split(b' ')[1].decode()}")
for c in conns: c.close()
PY
}

sets=all
for n in 2 8; do
  if [ "$n" -lt "$ncpu" ]; then sets="$sets $n"; fi
done
for cores in $sets; do
  start_servers "$cores"
  echo "==== on $cores cores ($ncpu on the machine; load: $(uptime | sed 's/.*load average: //'))"
  i=1
  : >"$work/runs.txt"
  while [ "$i" -le "$runs" ]; do
    echo "== run $i/$runs on $cores cores: bridge GET /api/reach with the pairing key"
    measure "$work/bridge" "$tpid" -H "X-Pelk-Mobile: 1" -H "Authorization: Bearer $key" "http://127.0.0.1:$port/api/reach"
    echo "== run $i/$runs on $cores cores: bridge GET /api/reach with a device token"
    measure "$work/device" "$tpid" -H "X-Pelk-Mobile: 1" -H "Authorization: Bearer $device" "http://127.0.0.1:$port/api/reach"
    echo "== run $i/$runs on $cores cores: nginx fixed 200"
    measure "$work/nginx" "$npid" "http://127.0.0.1:$nport/"
    b=$(awk '/Requests\/sec/ {print $2}' "$work/bridge.txt")
    d=$(awk '/Requests\/sec/ {print $2}' "$work/device.txt")
    n=$(awk '/Requests\/sec/ {print $2}' "$work/nginx.txt")
    bp=$(p99_ms "$work/bridge.txt")
    dp=$(p99_ms "$work/device.txt")
    np=$(p99_ms "$work/nginx.txt")
    bc=$(cat "$work/bridge.cpu")
    dc=$(cat "$work/device.cpu")
    nc=$(cat "$work/nginx.cpu")
    echo "bridge=$b req/s nginx=$n req/s ratio=$(python3 -c "print(round($b/$n, 3))")"
    echo "device=$d req/s: $(python3 -c "print(round($d/$b, 3))") of the key's rate, $(python3 -c "print(round($d/$n, 3))") of nginx"
    echo "bridge p99: ${bp} ms  device p99: ${dp} ms  nginx p99: ${np} ms  non-2xx: $(awk '/Non-2xx/ {print $NF}' "$work/bridge.txt" "$work/device.txt" | tr '\n' ' ')"
    echo "CPU per answer: bridge ${bc} us  device ${dc} us  nginx ${nc} us  bridge/nginx=$(python3 -c "print(round($bc/max($nc, 0.01), 2))")"
    echo "$b $n $bp $np $d $dp $bc $nc $dc" >>"$work/runs.txt"
    i=$((i + 1))
  done
  python3 - "$work/runs.txt" "$cores" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
cores = sys.argv[2]
ratio = min(r[0] / r[1] for r in rows)
bp = max(r[2] for r in rows)
np_ = max(r[3] for r in rows)
tail = max(r[2] / r[3] for r in rows if r[3] > 0)
cpu = max(r[6] / r[7] for r in rows if r[7] > 0)
print(f"on {cores} cores, worst of {len(rows)} runs: ratio={ratio:.3f} bridge p99={bp:.2f} ms nginx p99={np_:.2f} ms "
      f"p99 bridge/nginx={tail:.2f}")
print(f"on {cores} cores, CPU per answer: bridge {max(r[6] for r in rows):.2f} us, nginx {max(r[7] for r in rows):.2f} us, "
      f"worst bridge/nginx={cpu:.2f} (goal 2)")
dk = min(r[4] / r[0] for r in rows)
dn = min(r[4] / r[1] for r in rows)
dtail = max(r[5] / r[3] for r in rows if r[3] > 0)
print(f"device token: worst {dk:.3f} of the key's rate, {dn:.3f} of nginx, p99 device/nginx={dtail:.2f}, "
      f"CPU per answer {max(r[8] for r in rows):.2f} us")
PY
  if [ "$cores" = all ]; then idle_connections; fi
  stop_servers
done
