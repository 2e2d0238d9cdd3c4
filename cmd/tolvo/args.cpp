#include "cmd/tolvo/args.hpp"

#include <optional>

#include "cmd/tolvo/dispatch.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::cli {

namespace {

struct Flag {
  std::string_view name;
  std::string* text = nullptr;  // a text flag
  bool* on = nullptr;           // a switch
  std::string_view help;
};

std::optional<bool> parse_bool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// The flags over the fields of o; every pass registers them anew over the current values.
std::vector<Flag> flags_of(Options& o) {
  return {
      {"addr", &o.addr, nullptr, "listen address"},
      {"lan-ip", &o.lan_ip, nullptr, "LAN address to print when discovery finds none"},
      {"awake", nullptr, &o.awake, "keep this Mac awake while the bridge runs"},
      {"public-url", &o.public_url, nullptr, "stable https origin with no path"},
      {"host", nullptr, &o.host, "run headless as a Linux host: no Pelk, no Bonjour, no desktop"},
      {"standalone", nullptr, &o.standalone,
       "run without Tolvo Companion: approve phones on the setup page in this Mac's browser"},
      {"no-open", nullptr, &o.no_open, "setup: print the page's address without opening it"},
      {"data", nullptr, &o.data, "uninstall: also delete this bridge's folder and its Keychain keys"},
  };
}

// One flag pass: reads flags from the front of args until a word that is not one, a lone
// "-", or "--" (dropped); returns the words left. addr_set records a given --addr.
Result<std::vector<std::string>> pass(Options& o, std::vector<std::string> args, bool& addr_set) {
  auto flags = flags_of(o);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: {}", s);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = nullptr;
    for (const auto& cand : flags)
      if (cand.name == name) f = &cand;
    if (!f) {
      if (name == "help" || name == "h") return fail(ErrHelp);
      return failf("flag provided but not defined: -{}", name);
    }
    if (f->on) {
      if (!value) {
        *f->on = true;
      } else if (auto b = parse_bool(*value)) {
        *f->on = *b;
      } else {
        return failf("invalid boolean value {} for -{}: parse error", str::quote(*value), name);
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return failf("flag needs an argument: -{}", name);
      value = args[i++];
    }
    *f->text = *value;
    if (f->text == &o.addr) addr_set = true;
  }
  return std::vector<std::string>(args.begin() + long(i), args.end());
}

bool takes_flags(std::string_view cmd) {
  const Command* c = find_command(cmd);
  return c && c->words == Words::Flags;
}

}  // namespace

Result<Options> parse_args(const std::vector<std::string>& args, const Getenv& getenv, std::string_view os) {
  Options o;
  bool addr_set = false;
  std::string env_addr = getenv ? getenv("TOLVO_ADDR") : "";
  if (!env_addr.empty()) {
    o.addr = env_addr;
    addr_set = true;
  } else {
    o.addr = ":8787";
  }
  if (getenv) o.public_url = getenv("TOLVO_PUBLIC_URL");

  auto left = TRY(pass(o, args, addr_set));
  if (!left.empty()) {
    o.cmd = left.front();
    std::vector<std::string> after(left.begin() + 1, left.end());
    if (takes_flags(o.cmd)) {
      auto extra = TRY(pass(o, std::move(after), addr_set));
      if (!extra.empty()) return failf("{} takes no arguments, got {}", o.cmd, str::quote(extra.front()));
    } else {
      o.rest = std::move(after);
    }
  }
  if (os == "linux") o.host = true;
  if (o.host && !addr_set) o.addr = "127.0.0.1:8787";
  return o;
}

const std::string& usage_text() {
  static const std::string text =
      "usage: tolvo [--addr :8787] [--lan-ip A.B.C.D] [--awake] [--public-url https://host] "
      "[serve [--host|--standalone]|qr|rotate-key|tunnel|up|down|status|setup|uninstall|user|identity|version]\n"
      "       Without Tolvo Companion: up runs the bridge in the background, starting at login; down stops it; "
      "setup [--no-open] opens its page in this Mac's browser; uninstall [--data] takes it off, with --data its "
      "folder and Keychain keys too.\n"
      "       tolvo user add <name> [--guest] [--project ID]\u2026 [--session ID]\u2026 [--reply] [--days N] [--qr] "
      "| user ls | user revoke <name>\n"
      "       user add prints an invite link through the relay: 24 hours, approved after matching a 4-digit code; "
      "--qr is a code shown in person, 10 minutes, no approval.\n"
      "       tolvo identity prints this computer's id, end-to-end key, name and bridge version as one JSON line.\n"
      "       tolvo version prints this bridge's version as one JSON line.\n"
      "       tolvo sandbox-mcp is an agent's browser tool, run by the agent as an MCP server.\n"
      "       tolvo accounts take keeps the account the Mac that added this computer sends on stdin.\n"
      "       tolvo signin [tool] signs an agent in here for the Mac that added this computer, its requests on "
      "stdin.\n"
      "A Linux machine joins as a host: add it from the Mac's companion, which runs tolvo serve --host there.\n"
      "A host listens on 127.0.0.1:8787 and is reached through the relay; it has no Pelk, Bonjour or tunnel.\n";
  return text;
}

void usage(std::ostream& err) { err << usage_text() << std::flush; }

}  // namespace tolvo::cli
