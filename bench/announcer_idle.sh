#!/bin/sh
# CPU of an idle `tolvo serve` with one paired phone whose LAN announcer publishes, over
# SECONDS_RUN (60) seconds, against its reference in the same window: the same serve on a network
# whose only address is public (192.0.2.77), where the announcer finds no LAN address and
# publishes nothing. Each runs in private network, mount and process namespaces of its own with
# a veth pair, a system bus and avahi-daemon, all of which end with the namespace. Root only.
#   bench/announcer_idle.sh [build folder]
# Prints each serve's share of one core from /proc/<pid>/stat, and the publishers' own.
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
secs=${SECONDS_RUN:-60}
cmake --build "$build" -j2 --target tolvo >/dev/null
[ "$(id -u)" -eq 0 ] || { echo "announcer_idle.sh: needs root" >&2; exit 1; }

inner='
tolvo=$1 secs=$2 addr=$3 what=$4
ip link add veth0 type veth peer name veth1
ip addr add "$addr/24" dev veth0
ip link set veth0 up; ip link set veth1 up; ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork
avahi-daemon --daemonize --no-drop-root --no-chroot
work=$(mktemp -d)
mkdir -p "$work/data" "$work/home"
key=$(printf "%032d" 0 | tr 0 k | base64)
printf "[{\"id\":\"p1\",\"name\":\"Phone\",\"role\":\"owner\",\"keyHash\":\"%064d\",\"created\":\"2026-01-01T00:00:00Z\",\"e2e\":\"%s\"}]\n" 0 "$key" >"$work/data/devices.json"
HOME=$work/home TOLVO_QUIET=1 TOLVO_DIR=$work/data "$tolvo" serve --addr :18787 >/dev/null 2>&1 &
pid=$!
sleep 10  # start-up and the first publication settle
ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat"; }
pubs() { for p in $(pgrep -P "$pid" avahi-publish || true); do ticks "$p"; done | awk "{ s += \$1 } END { print s + 0 }"; }
a0=$(ticks $pid) c0=$(pubs)
sleep "$secs"
a1=$(ticks $pid) c1=$(pubs)
n=$(pgrep -P "$pid" avahi-publish | wc -l)
hz=$(getconf CLK_TCK)
awk -v a=$((a1 - a0)) -v c=$((c1 - c0)) -v s="$secs" -v hz="$hz" -v n="$n" -v what="$what" "BEGIN {
  printf \"%-34s %.3f%% of one core; %d avahi-publish children %.3f%%\n\", what, 100 * a / hz / s, n, 100 * c / hz / s
}"
kill $pid; wait $pid 2>/dev/null || true
avahi-daemon -k || true
kill "$(cat /run/dbus/pid)" || true
rm -rf "$work"
'
t=$(mktemp -d)
unshare -n -m -p -f --mount-proc sh -eu -c "$inner" idle "$build/cmd/tolvo/tolvo" "$secs" 10.77.0.2 \
  "serve, announcing one phone" >"$t/a" &
unshare -n -m -p -f --mount-proc sh -eu -c "$inner" idle "$build/cmd/tolvo/tolvo" "$secs" 192.0.2.77 \
  "serve, no LAN address (reference)" >"$t/b" &
wait
cat "$t/a" "$t/b"
rm -rf "$t"
