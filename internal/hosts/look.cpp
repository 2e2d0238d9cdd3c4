// What a computer holds: its agents' tools and shell tools (the look), and its Docker engine.
#include <algorithm>
#include <array>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::hosts {

namespace {

struct Tool {
  std::string_view name, command;
};
// The agents' tools in the order answers list them.
constexpr std::array<Tool, 6> kTools = {{{"node", "node"},
                                         {"claude", "claude"},
                                         {"codex", "codex"},
                                         {"grok", "grok"},
                                         {"cursor", "cursor-agent"},
                                         {"gemini", "gemini"}}};

size_t rank(std::string_view name) {
  for (size_t i = 0; i < kTools.size(); ++i)
    if (kTools[i].name == name) return i;
  return kTools.size();
}

}  // namespace

const std::string_view kLookCommand =
    "PATH=\"$HOME/.local/bin:$HOME/.npm-global/bin:$HOME/.grok/bin:$PATH:/usr/local/bin:/opt/homebrew/bin\"; "
    "export PATH; for a in claude codex grok cursor-agent gemini; do command -v $a >/dev/null 2>&1 && echo "
    "agent:$a; done; case \"$(node -v 2>/dev/null)\" in v2[0-9].*|v[3-9][0-9].*) command -v npx >/dev/null 2>&1 "
    "&& echo node:ready ;; esac; for t in curl bash tar gzip; do command -v $t >/dev/null 2>&1 || echo need:$t; "
    "done; for f in /lib/ld-musl-*; do [ -e \"$f\" ] && echo libc:musl; break; done; [ \"$(id -u)\" = 0 ] && "
    "echo user:root; sudo -n true 2>/dev/null && echo sudo:free; true";

const std::string_view kDockerCommand =
    "PATH=\"$PATH:/usr/local/bin:/opt/homebrew/bin:/usr/sbin:/sbin\"; if command -v docker >/dev/null 2>&1; then "
    "o=$(docker info --format '{{.ServerVersion}}' 2>&1); r=$?; if [ $r -eq 0 ]; then echo docker:ready; elif "
    "printf '%s' \"$o\" | grep -qi 'permission denied'; then echo docker:denied; else echo docker:stopped; fi; "
    "else echo docker:missing; fi; sudo -n true 2>/dev/null && echo sudo:free; true";

Looked read_look(std::string_view out) {
  Looked l;
  for (auto& raw : str::split(out, '\n')) {
    auto line = str::trim(raw);
    if (line.starts_with("agent:")) {
      auto cmd = line.substr(6);
      for (auto& t : kTools) {
        if (t.name == "node" || t.command != cmd) continue;
        if (std::find(l.agents.begin(), l.agents.end(), t.name) == l.agents.end()) l.agents.emplace_back(t.name);
      }
    } else if (line.starts_with("need:")) {
      l.need.emplace_back(line.substr(5));
    } else if (line == "node:ready") {
      l.node = true;
    } else if (line == "libc:musl") {
      l.musl = true;
    } else if (line == "user:root") {
      l.root = true;
    } else if (line == "sudo:free") {
      l.sudo_free = true;
    }
  }
  std::stable_sort(l.agents.begin(), l.agents.end(),
                   [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return l;
}

std::pair<std::string, bool> read_docker(std::string_view out, std::string_view os) {
  std::string state;
  bool sudo = false;
  for (auto& raw : str::split(out, '\n')) {
    auto line = str::trim(raw);
    if (line.starts_with("docker:")) {
      auto w = line.substr(7);
      if (w == "ready" || w == "denied" || w == "missing" || w == "stopped") state = w;
    } else if (line == "sudo:free") {
      sudo = true;
    }
  }
  if (os == "freebsd") return {"unsupported", sudo};
  if (os == "darwin") return {state == "ready" ? "ready" : "unsupported", sudo};
  return {state, sudo};
}

}  // namespace tolvo::hosts
