// The bridge as a service on another computer: a systemd user unit, a LaunchAgent, or a start
// script run at boot from cron; and the commands that undo each. "$HOME" is quoted throughout,
// since a home folder may hold a space.
#include <fmt/format.h>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::hosts {

namespace {

constexpr std::string_view kLabel = "com.plennivox.tolvo.host";

// Kills the bridge an earlier run.sh started, and only that: a pid file outliving a reboot may
// name any other process by now.
std::string kill_old(std::string_view pidfile) {
  return fmt::format(
      "if [ -f {0} ]; then p=\"$(cat {0})\"; case \"$p\" in ''|*[!0-9]*) ;; *) ps -p \"$p\" -o args= 2>/dev/null | "
      "grep -q 'tolvo serve --host' && kill \"$p\" 2>/dev/null ;; esac; fi",
      pidfile);
}

std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string launch_plist(std::string_view home) {
  auto h = xml_text(home);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>com.plennivox.tolvo.host</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array><string>" +
         h +
         "/.local/bin/tolvo</string><string>serve</string><string>--host</string></array>\n"
         "  <key>EnvironmentVariables</key>\n"
         "  <dict>\n"
         "    <key>TOLVO_DIR</key><string>" +
         h +
         "/.config/tolvo</string>\n"
         "    <key>TOLVO_QUIET</key><string>1</string>\n"
         "  </dict>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>KeepAlive</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string systemd_script() {
  return "mkdir -p ~/.config/systemd/user && cat > ~/.config/systemd/user/tolvo.service <<'TOLVO_UNIT'\n"
         "[Unit]\n"
         "Description=tolvo bridge\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"%h/.local/bin/tolvo\" serve --host\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "Environment=TOLVO_QUIET=1\n"
         "Environment=\"TOLVO_DIR=%h/.config/tolvo\"\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n"
         "TOLVO_UNIT\n"
         "systemctl --user daemon-reload && systemctl --user enable tolvo && systemctl --user restart tolvo";
}

std::string cron_script() {
  return "cat > \"$HOME/.config/tolvo/run.sh\" <<'TOLVO_RUN'\n"
         "#!/bin/sh\n"
         "# Starts this computer's tolvo bridge in the background, and stops the\n"
         "# one this script started before.\n"
         "d=\"$HOME/.config/tolvo\"\n" +
         kill_old("\"$d/bridge.pid\"") +
         "\n"
         "TOLVO_QUIET=1 TOLVO_DIR=\"$d\" nohup \"$HOME/.local/bin/tolvo\" serve --host </dev/null >/dev/null 2>&1 &\n"
         "echo $! > \"$d/bridge.pid\"\n"
         "TOLVO_RUN\n"
         "chmod 755 \"$HOME/.config/tolvo/run.sh\" && if command -v crontab >/dev/null 2>&1; then (crontab -l "
         "2>/dev/null | grep -v 'tolvo/run.sh'; echo '@reboot \"$HOME/.config/tolvo/run.sh\"') | crontab - && echo "
         "cron:yes; fi; \"$HOME/.config/tolvo/run.sh\"";
}

std::string stop_command(std::string_view service) {
  if (service == "launchd")
    return fmt::format(
        "launchctl bootout gui/$(id -u)/{0} 2>/dev/null; launchctl bootout user/$(id -u)/{0} 2>/dev/null; rm -f "
        "\"$HOME/Library/LaunchAgents/{0}.plist\" ~/.local/bin/tolvo",
        kLabel);
  if (service == "cron")
    return "d=\"$HOME/.config/tolvo\"; " + kill_old("\"$d/bridge.pid\"") +
           "; if command -v crontab >/dev/null 2>&1; then (crontab -l 2>/dev/null | grep -v 'tolvo/run.sh') | "
           "crontab -; fi; rm -f ~/.local/bin/tolvo \"$d/run.sh\" \"$d/bridge.pid\"";
  return "systemctl --user disable --now tolvo; rm -f ~/.config/systemd/user/tolvo.service ~/.local/bin/tolvo; "
         "systemctl --user daemon-reload";
}

Result<Installer::Started> Installer::start(const Context& ctx, const Conn& c, std::string_view sys) const {
  bool systemd = sys == "linux" && ssh(ctx, c, "systemctl --user show-environment >/dev/null 2>&1").ok();
  if (systemd) {
    auto r = ssh(ctx, c, systemd_script());
    if (r.err) return fail(*r.err);
    Steps steps = {"Started the service"};
    auto linger = ssh(ctx, c,
                      "loginctl show-user \"$USER\" -p Linger --value 2>/dev/null | grep -qx yes || loginctl "
                      "enable-linger \"$USER\"");
    steps.push_back(linger.ok() ? "It keeps running after you log out"
                                : "Could not keep it running after you log out. Run `sudo loginctl enable-linger "
                                  "$USER` on the computer.");
    return Started{"systemd", steps};
  }
  if (sys == "darwin") {
    auto home = ssh(ctx, c, "printf %s \"$HOME\"");
    if (home.err) return fail(*home.err);
    std::string plist = fmt::format("\"$HOME/Library/LaunchAgents/{}.plist\"", kLabel);
    std::string script = "mkdir -p \"$HOME/Library/LaunchAgents\" && cat > " + plist + " <<'TOLVO_PLIST'\n" +
                         launch_plist(last_line(home.out)) + "TOLVO_PLIST\n" +
                         fmt::format("launchctl bootout gui/$(id -u)/{0} 2>/dev/null; launchctl bootout "
                                     "user/$(id -u)/{0} 2>/dev/null; ",
                                     kLabel) +
                         "launchctl bootstrap gui/$(id -u) " + plist + " 2>/dev/null || launchctl bootstrap user/$(id -u) " +
                         plist;
    auto r = ssh(ctx, c, script);
    if (r.err) return fail(*r.err);
    return Started{"launchd", {"Started it as a LaunchAgent; it runs while you are logged in to that Mac"}};
  }
  auto r = ssh(ctx, c, cron_script());
  if (r.err) return fail(*r.err);
  if (r.out.find("cron:yes") != std::string::npos)
    return Started{"cron", {"Started it, and it starts again at boot from cron"}};
  return Started{"cron", {"Started it. This computer has no cron, so start it again after a restart by adding it once more."}};
}

}  // namespace tolvo::hosts
