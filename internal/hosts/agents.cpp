// The agents' command-line tools on another computer: the plan from a look, the system packages
// they need, and each tool's install script, fetched whole before it runs.
#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::hosts {

namespace {

const Error ErrAgentsSystem("The companion installs agents on Linux and macOS computers.");

constexpr auto kPackageWait = std::chrono::seconds(900);
constexpr auto kAgentWait = std::chrono::seconds(600);

struct Row {
  std::string_view name, title, command, version;
  std::vector<std::string_view> needs;
};
const std::vector<Row> kRows = {
    {"node", "Node.js", "node", "node -v", {"curl", "tar", "gzip"}},
    {"claude", "Claude Code", "claude", "claude --version", {"curl", "bash"}},
    {"codex", "Codex", "codex", "codex --version", {"curl", "tar"}},
    {"grok", "Grok", "grok", "grok --version", {"curl", "bash"}},
    {"cursor", "Cursor", "cursor-agent", "cursor-agent --version", {"curl", "bash", "tar"}},
    {"gemini", "Gemini", "gemini", "gemini --version", {"node"}},
};

const Row* row_of(std::string_view name) {
  for (auto& r : kRows)
    if (r.name == name) return &r;
  return nullptr;
}

std::vector<std::string> tool_packages(std::string_view tool) {
  if (tool == "curl") return {"curl", "ca-certificates"};
  return {std::string(tool)};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

std::string host_of(std::string_view url) {
  auto s = url.find("://");
  auto rest = s == std::string_view::npos ? url : url.substr(s + 3);
  return std::string(rest.substr(0, rest.find_first_of("/:?#")));
}

std::string strip_ansi(std::string_view s) {
  static const std::regex re("\x1b\\[[0-9;?]*[A-Za-z]");
  return std::regex_replace(std::string(s), re, "");
}

std::string cut_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(str::cut_utf8(s, n)) + "…";
}

// A setting's address goes inside double quotes within single-quoted shell text.
bool safe_url(std::string_view u) {
  if (!u.starts_with("https://") && !u.starts_with("http://")) return false;
  return u.find_first_of("\"'`$\\ \t\r\n") == std::string_view::npos;
}

// Fetched whole to a file first: a cut download never runs half a script. When a checksum is
// set for it, the file runs only when it matches.
std::string fetched(std::string_view url, std::string_view sum, std::string_view runner) {
  std::string s = "t=$(mktemp)\n";
  s += fmt::format("if ! curl -fsSL \"{}\" -o \"$t\"; then rm -f \"$t\"; echo \"tolvo:why:{} did not send the install "
                   "script\"; exit 1; fi\n",
                   url, host_of(url));
  if (!sum.empty())
    s += fmt::format(
        "if command -v sha256sum >/dev/null 2>&1; then got=$(sha256sum \"$t\" | cut -d\" \" -f1); else "
        "got=$(shasum -a 256 \"$t\" | cut -d\" \" -f1); fi\n"
        "if [ \"$got\" != \"{}\" ]; then rm -f \"$t\"; echo \"tolvo:why:the install script from {} did not match its "
        "checksum\"; exit 1; fi\n",
        sum, host_of(url));
  s += fmt::format("r=0; {} \"$t\" || r=$?; rm -f \"$t\"; [ \"$r\" -eq 0 ]\n", runner);
  return s;
}

std::string node_script(std::string_view dist) {
  auto host = host_of(dist);
  return "case \"$(uname -s)\" in Linux) os=linux ;; Darwin) os=darwin ;; *) echo tolvo:unsupported; exit 3 ;; esac\n"
         "case \"$(uname -m)\" in x86_64|amd64) arch=x64 ;; aarch64|arm64) arch=arm64 ;; *) echo tolvo:unsupported; "
         "exit 3 ;; esac\n"
         "base=\"" +
         std::string(dist) +
         "\"\n"
         "tab=$(printf \"\\t\")\n"
         "v=$(curl -fsSL \"$base/index.tab\" | cut -f1,10 | sed 1d | grep -v \"${tab}-\\$\" | head -n 1 | cut -f1)\n"
         "case \"$v\" in v[0-9]*) ;; *) echo \"tolvo:why:" +
         host +
         " did not say which Node.js is current\"; exit 1 ;; esac\n"
         "f=\"node-$v-$os-$arch.tar.gz\"\n"
         "d=$(mktemp -d)\n"
         "curl -fsSL \"$base/$v/SHASUMS256.txt\" -o \"$d/sums\"\n"
         "curl -fsSL \"$base/$v/$f\" -o \"$d/$f\"\n"
         "want=$(grep \" $f\\$\" \"$d/sums\" | cut -d\" \" -f1)\n"
         "if command -v sha256sum >/dev/null 2>&1; then got=$(sha256sum \"$d/$f\" | cut -d\" \" -f1); else "
         "got=$(shasum -a 256 \"$d/$f\" | cut -d\" \" -f1); fi\n"
         "if [ -z \"$want\" ] || [ \"$want\" != \"$got\" ]; then rm -rf \"$d\"; echo \"tolvo:why:the download did not "
         "match the checksum " +
         host +
         " lists\"; exit 1; fi\n"
         "rm -rf \"$HOME/.local/node.new\"\n"
         "mkdir -p \"$HOME/.local/node.new\" \"$HOME/.local/bin\"\n"
         "tar -xzf \"$d/$f\" -C \"$HOME/.local/node.new\" --strip-components=1\n"
         "rm -rf \"$d\" \"$HOME/.local/node\"\n"
         "mv \"$HOME/.local/node.new\" \"$HOME/.local/node\"\n"
         "for b in node npm npx corepack; do\n"
         "  if [ -e \"$HOME/.local/node/bin/$b\" ]; then ln -sf \"$HOME/.local/node/bin/$b\" \"$HOME/.local/bin/$b\"; "
         "fi\n"
         "done\n";
}

const char kPackageScript[] =
    "set -e\n"
    "if command -v apt-get >/dev/null 2>&1; then\n"
    "  export DEBIAN_FRONTEND=noninteractive\n"
    "  apt-get update -q >/dev/null\n"
    "  apt-get install -y -q $TOLVO_PKGS >/dev/null\n"
    "elif command -v dnf >/dev/null 2>&1; then\n"
    "  dnf install -y -q $TOLVO_PKGS >/dev/null\n"
    "elif command -v yum >/dev/null 2>&1; then\n"
    "  yum install -y -q $TOLVO_PKGS >/dev/null\n"
    "elif command -v pacman >/dev/null 2>&1; then\n"
    "  pacman -Sy --noconfirm --needed $TOLVO_PKGS >/dev/null\n"
    "elif command -v zypper >/dev/null 2>&1; then\n"
    "  zypper --non-interactive install $TOLVO_PKGS >/dev/null\n"
    "elif command -v apk >/dev/null 2>&1; then\n"
    "  apk add -q $TOLVO_PKGS >/dev/null\n"
    "else\n"
    "  echo tolvo:no-package-manager\n"
    "  exit 3\n"
    "fi\n"
    "echo tolvo:installed\n";

AgentsThere there_of(const Looked& l, const std::string& os) {
  return AgentsThere{.os = os, .agents = l.agents, .node = l.node, .sudo_free = l.sudo_free || l.root};
}

}  // namespace

Result<std::string> agent_script(std::string_view name, const AgentSources& src) {
  auto sum = [&](std::string_view n) {
    auto it = src.sums.find(std::string(n));
    return it == src.sums.end() ? std::string() : it->second;
  };
  auto url = [&](const std::string& u) -> Result<std::string> {
    if (!safe_url(u)) return failf("hosts: the install address of {} is not a plain http(s) address", name);
    return u;
  };
  if (name == "node") return node_script(TRY(url(src.node_dist)));
  if (name == "claude") return fetched(TRY(url(src.claude)), sum(name), "bash");
  if (name == "codex") return fetched(TRY(url(src.codex)), sum(name), "CODEX_NON_INTERACTIVE=1 sh");
  if (name == "grok") return fetched(TRY(url(src.grok)), sum(name), "bash");
  if (name == "cursor") return fetched(TRY(url(src.cursor)), sum(name), "bash");
  if (name == "gemini")
    return std::string(
        "npm install -g --prefix \"$HOME/.npm-global\" --no-fund --no-audit --loglevel=error @google/gemini-cli\n");
  return failf("hosts: no install script for {}", name);
}

Result<AgentSources> agent_sources(const std::function<std::string(const char*)>& getenv) {
  AgentSources src;
  auto address = [&](const char* name, std::string& into) -> Status {
    std::string v = getenv(name);
    if (v.empty()) return {};
    if (!safe_url(v)) return failf("{} is not a plain http or https address.", name);
    into = std::move(v);
    return {};
  };
  struct Tool {
    const char* name;
    const char* url;
    const char* sum;
    std::string AgentSources::*field;
  };
  static constexpr Tool kTools[] = {
      {"claude", "TOLVO_CLAUDE_SCRIPT_URL", "TOLVO_CLAUDE_SCRIPT_SHA256", &AgentSources::claude},
      {"codex", "TOLVO_CODEX_SCRIPT_URL", "TOLVO_CODEX_SCRIPT_SHA256", &AgentSources::codex},
      {"grok", "TOLVO_GROK_SCRIPT_URL", "TOLVO_GROK_SCRIPT_SHA256", &AgentSources::grok},
      {"cursor", "TOLVO_CURSOR_SCRIPT_URL", "TOLVO_CURSOR_SCRIPT_SHA256", &AgentSources::cursor},
  };
  for (const auto& t : kTools) {
    TRY_STATUS(address(t.url, src.*t.field));
    std::string sum = str::lower(getenv(t.sum));
    if (sum.empty()) continue;
    // The sum goes into the script's text: nothing but hex digits may reach it.
    if (sum.size() != 64 || !str::is_lower_hex(sum))
      return failf("{} is not a SHA-256 sum (64 hex digits).", t.sum);
    src.sums[t.name] = std::move(sum);
  }
  TRY_STATUS(address("TOLVO_NODE_DIST_URL", src.node_dist));
  return src;
}

Result<AgentPlan> plan_agents(std::string_view os, const Looked& l, const std::vector<std::string>& chosen) {
  if (os != "linux" && os != "darwin") return fail(ErrAgentsSystem);
  std::set<std::string> want;
  for (auto& n : chosen) {
    if (!row_of(n)) return failf("The companion does not install {}.", str::quote(n));
    want.insert(n);
  }
  if (!l.node && (want.count("claude") || want.count("codex") || want.count("gemini"))) want.insert("node");
  AgentPlan plan;
  std::set<std::string_view> noted;
  for (auto& r : kRows) {
    std::string name(r.name);
    if (!want.count(name)) continue;
    if (name == "node") {
      if (l.node) continue;
      if (l.musl) {
        plan.packages.insert(plan.packages.end(), {"nodejs", "npm"});
        continue;
      }
    } else if (std::find(l.agents.begin(), l.agents.end(), name) != l.agents.end()) {
      continue;
    }
    for (auto need : r.needs) noted.insert(need);
    plan.installs.push_back(name);
  }
  for (auto tool : {"curl", "bash", "tar", "gzip"}) {
    if (noted.count(tool) && std::find(l.need.begin(), l.need.end(), tool) != l.need.end()) {
      auto p = tool_packages(tool);
      plan.packages.insert(plan.packages.end(), p.begin(), p.end());
    }
  }
  if (os == "darwin" && !plan.packages.empty())
    return failf("That Mac lacks {}, which macOS normally has. Install the Command Line Tools there, then try again.",
                 join(plan.packages, ", "));
  return plan;
}

std::pair<std::string, bool> installed_version(std::string_view out) {
  for (auto& line : str::split(out, '\n')) {
    auto t = str::trim(line);
    if (!t.starts_with("tolvo:installed:")) continue;
    auto v = strip_ansi(t.substr(16));
    return {cut_bytes(str::trim(v), 60), true};
  }
  return {"", false};
}

std::string last_words(std::string_view out, const std::optional<Error>& err) {
  std::vector<std::string> pieces;
  std::string clean = strip_ansi(out);
  for (auto& a : str::split(clean, '\n'))
    for (auto& b : str::split(a, '\r'))
      if (!b.empty()) pieces.push_back(b);
  for (auto& p : pieces)
    if (auto t = str::trim(p); t.starts_with("tolvo:why:")) return std::string(t.substr(10));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
    if (auto t = str::trim(*it); !t.empty() && !t.starts_with("pelk:")) return std::string(t);
  if (err) return reach_err(*err).message();
  return "it said nothing";
}

std::optional<Error> sudo_err(const Error& e, std::string_view out, std::string_view password, const Host& h) {
  auto t = str::lower(e.message() + " " + std::string(out));
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (!password.empty() && (has("incorrect password") || has("sorry, try again")))
    return Error("That password didn't work for sudo on the computer.");
  if (has("a password is required") || has("no password was provided") || has("a terminal is required"))
    return ErrSudoPassword;
  if (has("not in the sudoers") || has("not allowed to run sudo"))
    return Error(user_of(h) + " may not use sudo there. Ask an administrator of that computer, then try again.");
  if (has("sudo: not found") || has("sudo: command not found"))
    return Error("That computer has no sudo. Sign in there as root once and install what it lacks, then try again.");
  return std::nullopt;
}

bool asks_sudo_password(const Error& e) { return e.is(ErrSudoPassword) || e.detail<SudoNeeded>() != nullptr; }

Error sudo_needed(const std::vector<std::string>& packages) {
  return Error::with_detail(ErrSudoPassword.message() + ", to install " + join(packages, ", "),
                            SudoNeeded{packages});
}

std::string as_root(std::string_view script, std::string_view env, bool password) {
  return fmt::format("if [ \"$(id -u)\" -eq 0 ]; then env {0} sh -c '{1}'; else sudo {2} -p '' env {0} sh -c '{1}'; fi",
                     env, script, password ? "-S" : "-n");
}

Ran Installer::input_run(const Context& ctx, const Conn& c, std::string_view input, const std::string& script) const {
  auto args = c.ssh_args(script);
  return c_.input ? c_.input(ctx, input, "ssh", args) : exe_input(ctx, input, "ssh", args);
}

Result<AgentsThere> Installer::look_agents(const Context& ctx, const std::string& target) const {
  auto h = find(target);
  if (!h) return fail(ErrNotAddedHere);
  if (h->terminal_only) return fail(ErrTerminalOnlyAgents);
  auto r = ssh(ctx, conn_of(*h), std::string(kLookCommand));
  if (r.err) return fail(reach_err(*r.err));
  return there_of(read_look(r.out), h->os.empty() ? "linux" : h->os);
}

AgentsDone Installer::install_agents(const Context& ctx, const std::string& target,
                                     const std::vector<std::string>& chosen, std::string password) const {
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{password};
  auto h = find(target);
  if (!h) return {{}, {}, ErrNotAddedHere};
  if (h->terminal_only) return {{}, {}, ErrTerminalOnlyAgents};
  if (password.find_first_of("\r\n") != std::string::npos) return {{}, {}, Error("A password can't have line breaks.")};
  std::string os = h->os.empty() ? "linux" : h->os;
  auto conn = conn_of(*h);
  auto looked = ssh(ctx, conn, std::string(kLookCommand));
  if (looked.err) return {{}, {}, reach_err(*looked.err)};
  auto look = read_look(looked.out);
  auto plan = plan_agents(os, look, chosen);
  if (!plan) return {{}, there_of(look, os), plan.error()};
  if (plan->packages.empty() && plan->installs.empty())
    return {{"Everything chosen is there already"}, there_of(look, os), std::nullopt};
  Steps steps;
  if (!plan->packages.empty()) {
    if (!look.root && !look.sudo_free && password.empty()) return {{}, there_of(look, os), sudo_needed(plan->packages)};
    std::string input = !password.empty() && !look.root ? password + "\n" : "";
    auto pkgs = join(plan->packages, " ");
    auto r = input_run(ctx.with_timeout(kPackageWait), conn, input,
                       as_root(kPackageScript, "TOLVO_PKGS=\"" + pkgs + "\"", !password.empty()));
    std::fill(input.begin(), input.end(), '\0');
    if (r.err) {
      auto s = sudo_err(*r.err, r.out, password, *h);
      if (s && asks_sudo_password(*s)) return {{}, there_of(look, os), sudo_needed(plan->packages)};
      if (s) return {{}, there_of(look, os), *s};
      auto listed = join(plan->packages, ", ");
      if (r.out.find("tolvo:no-package-manager") != std::string::npos)
        return {{},
                there_of(look, os),
                Error("The computer has no package manager the companion knows (apt, dnf, yum, pacman, zypper or "
                      "apk). Install " +
                      listed + " there, then try again.")};
      return {{}, there_of(look, os),
              Error(listed + " did not install: " + cut_bytes(str::trim(last_words(r.out, r.err)), 300))};
    }
    steps.push_back("Installed " + join(plan->packages, ", ") + " with the computer's package manager");
  }
  std::vector<std::string> failed;
  for (auto& name : plan->installs) {
    const Row* row = row_of(name);
    auto script = agent_script(name, c_.agents);
    std::optional<Error> why;
    Ran r;
    if (!script) {
      why = script.error();
    } else {
      std::string b = "set -e\ncd \"$HOME\"\nPATH=\"$HOME/.local/bin:$HOME/.npm-global/bin:$HOME/.grok/bin:$PATH:/usr/"
                      "local/bin:/opt/homebrew/bin\"; export PATH\n" +
                      *script +
                      fmt::format("command -v {0} >/dev/null 2>&1 || {{ echo \"tolvo:why:it put no {0} on PATH\"; exit "
                                  "1; }}\nv=$({1} 2>/dev/null </dev/null | head -n 1)\necho \"tolvo:installed:$v\"\n",
                                  row->command, row->version);
      r = input_run(ctx.with_timeout(kAgentWait), conn, "", "sh -c '" + b + "'");
    }
    auto [version, found] = installed_version(r.out);
    if (!why && r.ok() && found) {
      steps.push_back("Installed " + std::string(row->title) + (version.empty() ? "" : " " + version));
    } else {
      std::string words = why ? why->message() : last_words(r.out, r.err);
      steps.push_back(std::string(row->title) + " did not install: " + cut_bytes(str::trim(words), 200));
      failed.emplace_back(row->title);
    }
  }
  if (auto again = ssh(ctx, conn, std::string(kLookCommand)); again.ok()) look = read_look(again.out);
  if (!failed.empty())
    return {steps, there_of(look, os), Error(join(failed, ", ") + " did not install. The steps say why.")};
  return {steps, there_of(look, os), std::nullopt};
}

std::vector<std::string> agent_names() {
  std::vector<std::string> out;
  for (const auto& r : kRows) out.emplace_back(r.name);
  return out;
}

}  // namespace tolvo::hosts
