#include "cmd/tolvo/dispatch.hpp"

#include <cstdlib>
#include <memory>

#include "cmd/tolvo/args.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/httpapi/public.hpp"
#include "lib/files/files.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

namespace {

int failed(std::ostream& err, const Error& e) {
  if (e.is(ErrTold)) return 1;  // the command already wrote its failure where its reader looks
  err << e.message() << "\n" << std::flush;
  return 1;
}

int finish(std::ostream& err, const Status& s) { return s ? 0 : failed(err, s.error()); }

int not_yet(std::ostream& err, std::string_view word) {
  err << word << " is not available yet.\n" << std::flush;
  return 1;
}

}  // namespace

std::string_view build_goos() {
#ifdef TOLVO_FORCE_HOST
  return "linux";
#else
  return "darwin";
#endif
}

int run(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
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

  // Subcommands that read their own words; the common flags do not apply to them.
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "sandbox-mcp") return not_yet(err, first);
    if (first == "sandbox-base" && args.size() == 1) return not_yet(err, first);
    if (first == "sandbox") return not_yet(err, first);
    if (first == "accounts" || first == "signin") {
      move_folder(log::default_logger());
      return not_yet(err, first);
    }
  }

  auto opts = parse_args(args, confdir::getenv, build_goos());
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

  if (o.cmd != "version") move_folder(logger);

  const std::string& cmd = o.cmd;
  if (cmd == "serve" || cmd == "tunnel") {
    if (cmd == "tunnel") {
      if (o.host) return failed(err, Error("A host is reached through the relay; it runs no tunnel."));
      return not_yet(err, cmd);
    }
    ServeConfig cfg;
    cfg.addr = o.addr;
    cfg.lan_ip = o.lan_ip;
    cfg.public_origin = *origin;
    cfg.tunnel = false;
    cfg.awake = o.awake;
    cfg.host = o.host;
    cfg.standalone = o.standalone;
    cfg.logger = logger;
    return finish(err, serve(cfg));
  }
  if (cmd == "up") return finish(err, bring_up(o.addr, o.awake, out));
  if (cmd == "down") return finish(err, bring_down(out));
  if (cmd == "status") {
    auto text = report_status(o.addr);
    if (!text) return failed(err, text.error());
    out << *text << std::flush;
    return 0;
  }
  if (cmd == "setup") return finish(err, open_setup(o.addr, o.no_open, out));
  if (cmd == "uninstall") return finish(err, uninstall(o.data, out));
  if (cmd == "version") {
    out << "{\"version\":\"" << kVersion << "\"}\n" << std::flush;
    return 0;
  }
  if (cmd == "qr" || cmd == "user" || cmd == "identity" || cmd == "rotate-key") return not_yet(err, cmd);
  usage(err);
  return 2;
}

}  // namespace tolvo::cli
