# A stand-in for cloudflared. Beside it in its folder:
#   cloudflared.plan[.N]  what start N does, one step a line (the numbered plan wins):
#     err TEXT | out TEXT   a line on standard error / output
#     crlf TEXT             a line ended by a carriage return and a line feed
#     long N                a line of N bytes
#     part TEXT             TEXT without a line feed
#     banner HOST           the boxed quick-tunnel banner with https://HOST
#     hold                  waits until cloudflared.stop appears (and removes it)
#     sleep S | exit CODE
#   written by start N: cloudflared.args.N (one argument a line), cloudflared.env.N, its pid
#   and start time in nanoseconds (cloudflared.pid.N, .time.N); the count of starts in
#   cloudflared.starts.
here=$(dirname "$0")
n=$(( $(cat "$here/cloudflared.starts" 2>/dev/null || echo 0) + 1 ))
for a in "$@"; do printf '%s\n' "$a"; done > "$here/cloudflared.args.$n"
env > "$here/cloudflared.env.$n"
echo $$ > "$here/cloudflared.pid.$n"
date +%s%N > "$here/cloudflared.time.$n"
echo "$n" > "$here/cloudflared.starts"
plan="$here/cloudflared.plan"
[ -f "$plan.$n" ] && plan="$plan.$n"
[ -f "$plan" ] || exit 0
while IFS= read -r line; do
  word=${line%% *}
  rest=${line#"$word"}
  rest=${rest# }
  case $word in
    err) printf '%s\n' "$rest" >&2 ;;
    out) printf '%s\n' "$rest" ;;
    crlf) printf '%s\r\n' "$rest" >&2 ;;
    long) head -c "$rest" /dev/zero | tr '\0' x >&2; printf '\n' >&2 ;;
    part) printf '%s' "$rest" >&2 ;;
    banner)
      printf '%s\n' "2026-12-17T06:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..." >&2
      printf '%s\n' "2026-12-17T06:00:01Z INF +--------------------------------------------------------------------------------------------+" >&2
      printf '%s\n' "2026-12-17T06:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |" >&2
      printf '%s\n' "2026-12-17T06:00:01Z INF |  https://$rest                                   |" >&2
      printf '%s\n' "2026-12-17T06:00:01Z INF +--------------------------------------------------------------------------------------------+" >&2
      ;;
    hold)
      while [ ! -e "$here/cloudflared.stop" ]; do sleep 0.02; done
      rm -f "$here/cloudflared.stop"
      ;;
    sleep) sleep "$rest" ;;
    exit) exit "$rest" ;;
  esac
done < "$plan"
exit 0
