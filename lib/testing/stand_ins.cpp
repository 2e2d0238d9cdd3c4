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
