// `tolvo sandbox status|build|tools`, a thin client of the bridge running here, and
// `tolvo sandbox-mcp [--desktop]`, the agent's tool server that relays to the one in the box.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cmd/tolvo/sandbox_cli.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/pane/tmux.hpp"
#include "internal/sandbox/proxy.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandWait = 120s;
constexpr auto kCallWait = 30s;
constexpr auto kToolsWait = 90s;
constexpr auto kToolWait = 900s;
constexpr auto kTouchWait = 5s;
constexpr auto kSearchWait = 5s;
constexpr int kAncestors = 12;

Error not_answering(const Error& e) { return Error::wrap("the bridge here is not answering", e); }

// GET /companion/sandbox: the state without its list of sandboxes, keys sorted.
Result<std::string> state(const Context& ctx, const std::string& base) {
  net::ClientRequest req;
  req.url = base + "/companion/sandbox";
  req.headers.set("X-Pelk-Local", local_key());
  req.timeout = kCallWait;
  req.connect_timeout = kCallWait;
  auto r = net::fetch(ctx, req);
  if (!r) return fail(not_answering(r.error()));
  if (r->status != 200) return failf("the bridge here answered {}", r->status);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(r->body);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (!j.is_object()) return fail("the bridge here did not answer a JSON object");
  j.erase("sandboxes");
  return json::text(j);  // nlohmann::json keeps its keys sorted
}

}  // namespace

Status sandbox_cli(const std::string& action, std::ostream& out) {
  if (action != "status" && action != "build" && action != "download" && action != "tools") {
    return fail("usage: tolvo sandbox status|build|tools");
  }
  const std::string base = bridge_base(confdir::getenv("TOLVO_ADDR"));
  Context ctx = Context::background().with_timeout(kCommandWait);
  if (action == "tools") {
    int code = TRY_WRAP(local(ctx, base, "/companion/sandbox/agents", {{"on", true}}, nullptr, kToolsWait),
                        "the bridge here is not answering");
    if (code != 200) return failf("the bridge here answered {} to the tools", code);
  } else if (action == "build" || action == "download") {
    int code = TRY_WRAP(local(ctx, base, "/companion/sandbox/image", {{"action", "build"}}, nullptr, kCallWait),
                        "the bridge here is not answering");
    if (code != 202) return failf("the bridge here answered {} to the build", code);
  }
  out << TRY(state(ctx, base)) << "\n" << std::flush;
  return {};
}

ToolSession tool_session(const ToolSearch& search) {
  if (const char* id = std::getenv("VRISK_SESSION_ID")) {
    std::string s(str::trim(id));
    if (!s.empty()) return {.session = s};
  }
  Context ctx = Context::background().with_timeout(kSearchWait);
  auto panes = search.panes(ctx);
  if (!panes) return {};
  std::map<std::string, std::string> by_tty;
  for (const auto& raw : str::split(*panes, '\n')) {
    std::string_view line = str::trim(raw);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    by_tty[std::string(line.substr(0, blank))] = std::string(line.substr(blank + 1));
  }
  int pid = search.parent();
  for (int step = 0; step < kAncestors && pid > 1; ++step) {
    auto ps = search.ps(ctx, pid);
    if (!ps) return {};
    std::string text = *ps;
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    std::vector<std::string> fields;
    for (const auto& f : str::split(text, ' ')) {
      std::string t(str::trim(f));
      if (!t.empty()) fields.push_back(t);
    }
    if (fields.size() < 2) return {};
    if (fields[0] != "??" && fields[0] != "?") {
      if (auto it = by_tty.find("/dev/" + fields[0]); it != by_tty.end()) return {.tmux = it->second};
    }
    char* end = nullptr;
    long next = std::strtol(fields[1].c_str(), &end, 10);
    if (fields[1].empty() || *end != '\0') return {};
    pid = static_cast<int>(next);
  }
  return {};
}

ToolSearch ToolSearch::system() {
  ToolSearch s;
  s.panes = [](const Context& ctx) {
    return pane::run(ctx, {"tmux", "list-panes", "-a", "-F", "#{pane_tty} #{session_name}"});
  };
  s.ps = [](const Context& ctx, int pid) -> Result<std::string> {
    proc::Spec spec;
    spec.argv = {"ps", "-o", "tty=,ppid=", "-p", std::to_string(pid)};
    spec.err = proc::Stdio::Null;
    auto r = TRY(proc::run(ctx, spec));
    if (!r.exit.ok()) return failf("ps: exit {}", r.exit.code);
    return r.out;
  };
  s.parent = [] { return static_cast<int>(::getppid()); };
  return s;
}

Status sandbox_mcp(const std::string& addr, const std::string& kind) {
  const std::string base = bridge_base(addr);
  ToolSession found = tool_session(ToolSearch::system());
  // Written by the upstream hook, read by touches on other threads.
  auto mu = std::make_shared<std::mutex>();
  auto session = std::make_shared<std::string>(found.session);
  auto current = [mu, session] {
    std::lock_guard l(*mu);
    return *session;
  };

  sandbox::Proxy p;
  p.in = 0;
  p.out = 1;
  p.kind = kind;
  p.upstream = [=](const Context& ctx) -> Result<std::vector<std::string>> {
    nlohmann::json ans;
    nlohmann::json body{{"session", current()}, {"tmux", found.tmux}, {"kind", kind}};
    auto code = local(ctx, base, "/companion/sandbox/tool", body, &ans, kToolWait);
    if (!code) return fail("The Mac's bridge is not answering. Open Tolvo Companion on this Mac.");
    std::vector<std::string> argv;
    if (ans.is_object()) {
      if (auto it = ans.find("argv"); it != ans.end() && it->is_array()) {
        for (const auto& a : *it) {
          if (a.is_string()) argv.push_back(a.get<std::string>());
        }
      }
    }
    if (*code == 200 && !argv.empty()) {
      std::lock_guard l(*mu);
      *session = json::string_or_empty(ans, "session");
      return argv;
    }
    std::string message = json::string_or_empty(ans, "message");
    if (!message.empty()) return fail(message);
    return failf("The sandbox did not start ({}).", *code);
  };
  p.touch = [=] {
    Context ctx = Context::background().with_timeout(kTouchWait);
    std::ignore = local(ctx, base, "/companion/sandbox/touch", {{"session", current()}}, nullptr, kTouchWait);
  };
  return p.run(Context::background());
}

}  // namespace tolvo::cli
