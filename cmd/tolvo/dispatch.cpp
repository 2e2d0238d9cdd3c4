#include "cmd/tolvo/dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "cmd/tolvo/identity.hpp"
#include "cmd/tolvo/qr.hpp"
#include "cmd/tolvo/sandbox_cli.hpp"
#include "cmd/tolvo/user.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/httpapi/public.hpp"
#include "internal/sandbox/image.hpp"
#include "lib/files/files.hpp"

namespace tolvo::cli {

namespace {

int failed(std::ostream& err, const Error& e) {
  if (e.is(ErrTold)) return 1;  // the command already wrote its failure where its reader looks
  err << e.message() << "\n" << std::flush;
  return 1;
}

int finish(std::ostream& err, const Status& s) { return s ? 0 : failed(err, s.error()); }

Status run_sandbox_mcp(const Call& c) {
  std::string kind = !c.args.empty() && c.args[0] == "--desktop" ? "desktop" : "browser";
  return sandbox_mcp(confdir::getenv("TOLVO_ADDR"), kind);
}

Status print_base_tag(const Call& c) {
  c.out << sandbox::base_tag() << "\n" << std::flush;
  return {};
}

// The action only when it is the one word after "sandbox".
Status run_sandbox(const Call& c) { return sandbox_cli(c.args.size() == 1 ? c.args[0] : "", c.out); }

// accounts and signin run before the entry's logger exists: the folder move logs to standard error.
Status run_accounts(const Call& c) {
  move_folder(log::default_logger());
  return accounts_cli(c.args, c.in, c.out);
}

Status run_signin(const Call& c) {
  move_folder(log::default_logger());
  return signin_cli(c.args, c.in, c.out);
}

// serve, or with tunnel the tunnel mode: the quick tunnel runs whatever the settings say.
Status serve_with(const Call& c, bool tunnel) {
  const Options& o = *c.options;
  ServeConfig cfg;
  cfg.addr = o.addr;
  cfg.lan_ip = o.lan_ip;
  cfg.public_origin = c.origin;
  cfg.tunnel = tunnel;
  cfg.awake = o.awake;
  cfg.host = o.host;
  cfg.standalone = o.standalone;
  cfg.logger = c.logger;
  return serve(cfg);
}

Status run_serve(const Call& c) { return serve_with(c, false); }

Status run_tunnel(const Call& c) {
  if (c.options->host) return fail("A host is reached through the relay; it runs no tunnel.");
  return serve_with(c, true);
}

Status run_up(const Call& c) { return bring_up(c.options->addr, c.options->awake, c.out); }

Status run_down(const Call& c) { return bring_down(c.out); }

Status run_status(const Call& c) {
  c.out << TRY(report_status(c.options->addr)) << std::flush;
  return {};
}

Status run_setup(const Call& c) { return open_setup(c.options->addr, c.options->no_open, c.out); }

Status run_uninstall(const Call& c) { return uninstall(c.options->data, c.out); }

Status run_qr(const Call& c) { return print_qr(c.options->addr, c.options->lan_ip, c.out); }

Status run_user(const Call& c) { return user_cmd(c.args, c.out); }

Status run_rotate_key(const Call& c) { return rotate_key(c.out); }

Status run_identity(const Call& c) { return print_identity(c.out); }

Status print_version(const Call& c) {
  c.out << "{\"version\":\"" << kVersion << "\"}\n" << std::flush;
  return {};
}

constexpr Command kCommands[] = {
    {"sandbox-mcp", Words::Own, run_sandbox_mcp},
    {"sandbox-base", Words::Alone, print_base_tag},
    {"sandbox", Words::Own, run_sandbox},
    {"accounts", Words::Own, run_accounts},
    {"signin", Words::Own, run_signin},

    {"serve", Words::Flags, run_serve},
    {"tunnel", Words::Flags, run_tunnel},
    {"up", Words::Flags, run_up},
    {"down", Words::Rest, run_down},
    {"status", Words::Flags, run_status},
    {"setup", Words::Flags, run_setup},
    {"uninstall", Words::Flags, run_uninstall},
    {"qr", Words::Rest, run_qr},
    {"user", Words::Rest, run_user},
    {"identity", Words::Rest, run_identity},
    {"version", Words::Rest, print_version},
    {"rotate-key", Words::Rest, run_rotate_key},
};

// The command that reads its own words from args, if args starts with one.
const Command* own_command(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  for (const Command& c : kCommands) {
    bool own = c.words == Words::Own || (c.words == Words::Alone && args.size() == 1);
    if (own && c.word == args[0]) return &c;
  }
  return nullptr;
}

}  // namespace

std::string_view build_os() {
#ifdef TOLVO_FORCE_HOST
  return "linux";
#else
  return "darwin";
#endif
}

std::span<const Command> commands() { return kCommands; }

const Command* find_command(std::string_view word) {
  auto it = std::ranges::find_if(kCommands, [&](const Command& c) {
    return c.word == word && (c.words == Words::Flags || c.words == Words::Rest);
  });
  return it == std::end(kCommands) ? nullptr : it;
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // ssh's askpass program: print the password file, look at nothing else.
  if (std::string file = confdir::getenv("TOLVO_ASKPASS_FILE"); !file.empty()) {
    const char* require = std::getenv("SSH_ASKPASS_REQUIRE");
    if (require && *require) {
      auto text = files::read(file);
      if (!text) return 1;
      out << *text << "\n" << std::flush;
      return 0;
    }
  }

  if (const Command* c = own_command(args)) {
    const std::vector<std::string> words(args.begin() + 1, args.end());
    return finish(err, c->run({.word = c->word, .args = words, .in = in, .out = out}));
  }

  auto opts = parse_args(args, confdir::getenv, build_os());
  if (!opts) {
    if (opts.error().is(ErrHelp)) {
      usage(err);
      return 0;
    }
    err << opts.error().message() << "\n";
    usage(err);
    return 2;
  }
  const Options& o = *opts;

  auto origin = httpapi::parse_public(o.public_url);
  if (!origin) return failed(err, origin.error());

  const char* debug = std::getenv("TOLVO_DEBUG");  // no older name
  auto logger = make_logger(debug ? debug : "");
  log::set_default(logger);

  // Before the word is checked: an unknown word moves the folder too.
  if (o.cmd != "version") move_folder(logger);

  const Command* c = find_command(o.cmd);
  if (!c) {
    usage(err);
    return 2;
  }
  return finish(err, c->run({.word = c->word,
                             .args = o.rest,
                             .in = in,
                             .out = out,
                             .options = &o,
                             .origin = *origin,
                             .logger = logger}));
}

}  // namespace tolvo::cli
