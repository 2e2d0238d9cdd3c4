#!/bin/sh
# CPU of an idle `tolvo serve` whose LAN announcer publishes for one paired phone, over SECONDS
# (60), against its reference in the same window: a second idle serve with no phone, whose
# announcer re-plans and publishes nothing. Both run inside private network, mount and process
# namespaces with a veth pair at 10.77.0.2/24, a system bus and avahi-daemon, all of which end
# with the namespace. Root only.
#   bench/announcer_idle.sh [build folder]
# Prints each serve's share of one core from /proc/<pid>/stat, and the publishers' own.
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
secs=${SECONDS_RUN:-60}
CCACHE_DIR=${CCACHE_DIR:-/work/.ccache} cmake --build "$build" -j2 --target tolvo >/dev/null
[ "$(id -u)" -eq 0 ] || { echo "announcer_idle.sh: needs root" >&2; exit 1; }

exec unshare -n -m -p -f --mount-proc sh -eu -c '
tolvo=$1 secs=$2
ip link add veth0 type veth peer name veth1
ip addr add 10.77.0.2/24 dev veth0
ip link set veth0 up; ip link set veth1 up; ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork
avahi-daemon --daemonize --no-drop-root --no-chroot
work=$(mktemp -d)
mkdir -p "$work/one" "$work/none" "$work/home"
key=$(printf "%032d" 0 | tr 0 k | base64)
printf "[{\"id\":\"p1\",\"name\":\"Phone\",\"role\":\"owner\",\"keyHash\":\"%064d\",\"created\":\"2026-01-01T00:00:00Z\",\"e2e\":\"%s\"}]\n" 0 "$key" >"$work/one/devices.json"
HOME=$work/home TOLVO_QUIET=1 TOLVO_DIR=$work/one "$tolvo" serve --addr :18787 >/dev/null 2>&1 &
one=$!
HOME=$work/home TOLVO_QUIET=1 TOLVO_DIR=$work/none "$tolvo" serve --addr :18797 >/dev/null 2>&1 &
none=$!
sleep 10  # start-up and the first publication settle
ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat"; }
pubs() { for p in $(pgrep -P "$one" avahi-publish || true); do ticks "$p"; done | awk "{ s += \$1 } END { print s + 0 }"; }
a0=$(ticks $one) b0=$(ticks $none) c0=$(pubs)
sleep "$secs"
a1=$(ticks $one) b1=$(ticks $none) c1=$(pubs)
n=$(pgrep -P "$one" avahi-publish | wc -l)
hz=$(getconf CLK_TCK)
awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v c=$((c1 - c0)) -v s="$secs" -v hz="$hz" -v n="$n" "BEGIN {
  printf \"serve, announcing one phone   %.3f%% of one core\n\", 100 * a / hz / s
  printf \"serve, no phone (reference)   %.3f%% of one core\n\", 100 * b / hz / s
  printf \"its %d avahi-publish children %.3f%% of one core\n\", n, 100 * c / hz / s
}"
kill $one $none; wait $one $none 2>/dev/null || true
avahi-daemon -k || true
kill "$(cat /run/dbus/pid)" || true
rm -rf "$work"
' announcer_idle "$build/cmd/tolvo/tolvo" "$secs"
