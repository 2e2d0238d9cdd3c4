#include "lib/testing/stand_ins.hpp"

namespace tolvo::testing {

namespace fs = std::filesystem;

namespace {
// Appends the call to "<name>.calls" beside the program: NUL-separated, so that any argument
// or value comes back whole.
std::string recorder(const std::string& name) {
  return "log=\"$(dirname \"$0\")/" + name + ".calls\"\n"
         "{ printf 'call\\0'; for a in \"$@\"; do printf 'arg=%s\\0' \"$a\"; done; printf 'env\\0'; /usr/bin/env -0; } "
         ">> \"$log\"\n";
}
}  // namespace

fs::path claude_stand_in(FakePrograms& programs) {
  return programs.add("claude", recorder("claude") + R"(PATH=/usr/bin:/bin
home="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth login")
  if [ -f "$HOME/slow" ]; then sleep 2; fi
  echo "Opening the browser to sign in."
  echo "https://claude.ai/oauth/authorize?code=true&state=$$"
  printf 'Paste code here if prompted > '
  read code
  if [ "$code" = "good-code" ]; then
    mkdir -p "$home" && echo '{}' > "$home/.credentials.json" && echo "Login successful." && exit 0
  fi
  echo "OAuth error: try again"; exit 1;;
"auth status")
  if [ -f "$home/.credentials.json" ]; then echo '{"loggedIn":true,"authMethod":"claude.ai"}'; exit 0; fi
  echo '{"loggedIn":false,"authMethod":"none"}'; exit 1;;
esac
exit 2
)");
}

fs::path systemctl_stand_in(FakePrograms& programs) {
  return programs.add("systemctl", recorder("systemctl") + R"SH(PATH=/usr/bin:/bin
here="$(dirname "$0")"
st="$here/systemd"
mkdir -p "$st/units" "$st/given" "$st/active"
if [ -e "$here/systemctl.down" ]; then echo "Failed to connect to bus: No medium found" >&2; exit 1; fi
[ "$1" = "--user" ] || { echo "the stand-in answers only --user" >&2; exit 1; }
shift
dir="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
verb="$1"
[ $# -gt 0 ] && shift
u=""
for a in "$@"; do u="$a"; done
# Running, and not a zombie no one reaped yet.
alive() {
  [ -f "$st/active/$u" ] || return 1
  s=$(sed 's/.*) //; s/ .*//' "/proc/$(cat "$st/active/$u")/stat" 2>/dev/null)
  [ -n "$s" ] && [ "$s" != Z ]
}
case "$verb" in
show-environment) echo "HOME=$HOME"; exit 0;;
daemon-reload)
  rm -rf "$st/units"; mkdir -p "$st/units"
  for f in "$dir"/*.service; do [ -f "$f" ] && cp "$f" "$st/units/" && cp "$f" "$st/given/"; done
  exit 0;;
enable)
  [ -f "$st/units/$u" ] || { echo "Failed to enable unit: Unit file $u does not exist." >&2; exit 1; }
  mkdir -p "$dir/default.target.wants" && ln -sf "$dir/$u" "$dir/default.target.wants/$u"; exit 0;;
disable)
  [ -f "$st/units/$u" ] || { echo "Failed to disable unit: Unit file $u does not exist." >&2; exit 1; }
  rm -f "$dir/default.target.wants/$u"; exit 0;;
start)
  [ -f "$st/units/$u" ] || { echo "Failed to start $u: Unit $u not found." >&2; exit 5; }
  if [ -e "$here/systemctl.start-fails" ]; then echo "Job for $u failed." >&2; exit 1; fi
  alive && exit 0
  cmd=$(sed -n 's/^ExecStart=//p' "$st/units/$u")
  envs=$(sed -n 's/^Environment=//p' "$st/units/$u" | tr '
' ' ')
  env -i HOME="$HOME" setsid sh -c 'cd / && eval "export $1" && eval "exec $2"' sh "$envs" "$cmd" </dev/null >/dev/null 2>&1 &
  echo $! > "$st/active/$u"; exit 0;;
stop)
  if alive; then
    p=$(cat "$st/active/$u"); kill "$p"; i=0
    while alive && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
    kill -9 "$p" 2>/dev/null; rm -f "$st/active/$u"; exit 0
  fi
  rm -f "$st/active/$u"
  [ -f "$st/units/$u" ] && exit 0
  echo "Failed to stop $u: Unit $u not loaded." >&2; exit 5;;
is-active) if alive; then echo active; exit 0; fi; echo inactive; exit 3;;
show)
  case "$u" in *.service) ;; *) echo "Version=252"; exit 0;; esac
  if [ -f "$st/units/$u" ]; then echo LoadState=loaded; echo "FragmentPath=$dir/$u"; else echo LoadState=not-found; echo FragmentPath=; fi
  if alive; then echo ActiveState=active; echo SubState=running; echo "MainPID=$(cat "$st/active/$u")"
  else echo ActiveState=inactive; echo SubState=dead; echo MainPID=0; fi
  echo NRestarts=0; echo ExecMainStatus=0; exit 0;;
esac
echo "Unknown command verb $verb." >&2
exit 1
)SH");
}

void set_user_manager(const FakePrograms& programs, bool answers) {
  fs::path down = programs.dir() / "systemctl.down";
  std::error_code ec;
  if (answers) fs::remove(down, ec);
  else write_file(down, "");
}

std::vector<ProgramCall> calls(const FakePrograms& programs, const std::string& name) {
  std::string data = read_file(programs.dir() / (name + ".calls"));
  std::vector<ProgramCall> out;
  bool in_env = false;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i < data.size() && data[i] != '\0') continue;
    std::string_view piece(data.data() + start, i - start);
    start = i + 1;
    if (i == data.size() && piece.empty()) break;
    if (piece == "call") {
      out.emplace_back();
      in_env = false;
    } else if (out.empty()) {
      continue;
    } else if (!in_env && piece == "env") {
      in_env = true;
    } else if (!in_env && piece.starts_with("arg=")) {
      out.back().args.emplace_back(piece.substr(4));
    } else if (in_env) {
      auto eq = piece.find('=');
      if (eq != std::string_view::npos) out.back().env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace tolvo::testing
