// Docker on another computer: its state, its install through the package manager, and the
// sandbox desktop of the bridge there.
#include <nlohmann/json.hpp>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::hosts {

namespace {

const Error ErrNotAddedHere("This Mac did not add that computer.");
const Error ErrTerminalOnly(
    "That computer was added for the terminal only: no bridge runs there, so it has no sandboxes. Add it again "
    "without Terminal only to run agents and sandboxes on it.");
constexpr auto kInstallWait = std::chrono::seconds(900);

Result<Host> bridge_host(const Installer& in, const std::string& target) {
  auto h = in.find(target);
  if (!h) return fail(ErrNotAddedHere);
  if (h->terminal_only) return fail(ErrTerminalOnly);
  return *h;
}

std::string cut300(std::string_view s) {
  return s.size() <= 300 ? std::string(s) : std::string(str::cut_utf8(s, 300)) + "…";
}

}  // namespace

// A restart that fails does not make an installed Docker read as not installed: the check
// after it says whether Docker can be used.
const char kDockerInstallScript[] =
    "set -e\n"
    "if command -v apt-get >/dev/null 2>&1; then\n"
    "  export DEBIAN_FRONTEND=noninteractive\n"
    "  apt-get update -q >/dev/null\n"
    "  apt-get install -y -q docker.io >/dev/null\n"
    "elif command -v dnf >/dev/null 2>&1; then\n"
    "  dnf install -y -q moby-engine >/dev/null 2>&1 || dnf install -y -q docker >/dev/null\n"
    "elif command -v yum >/dev/null 2>&1; then\n"
    "  yum install -y -q docker >/dev/null\n"
    "elif command -v pacman >/dev/null 2>&1; then\n"
    "  pacman -Sy --noconfirm --needed docker >/dev/null\n"
    "elif command -v zypper >/dev/null 2>&1; then\n"
    "  zypper --non-interactive install docker >/dev/null\n"
    "elif command -v apk >/dev/null 2>&1; then\n"
    "  apk add -q docker >/dev/null\n"
    "  rc-update add docker default >/dev/null 2>&1 || true\n"
    "else\n"
    "  echo tolvo:no-package-manager\n"
    "  exit 3\n"
    "fi\n"
    "echo tolvo:installed\n"
    "if command -v systemctl >/dev/null 2>&1 && systemctl enable --now docker >/dev/null 2>&1; then :\n"
    "elif command -v rc-service >/dev/null 2>&1; then rc-service docker start >/dev/null 2>&1 || true\n"
    "else service docker start >/dev/null 2>&1 || true\n"
    "fi\n"
    "groupadd -f docker\n"
    "usermod -aG docker \"$TOLVO_USER\"\n"
    "echo tolvo:grouped\n"
    "case \"$TOLVO_SERVICE\" in\n"
    "systemd) systemctl restart \"user@$TOLVO_UID.service\" && echo tolvo:restarted || true ;;\n"
    "cron) su -s /bin/sh \"$TOLVO_USER\" -c \"\\\"$TOLVO_HOME/.config/tolvo/run.sh\\\"\" && echo tolvo:restarted || true "
    ";;\n"
    "esac\n";

std::string docker_install_command(std::string_view service, bool password) {
  std::string env = "TOLVO_USER=\"$TOLVO_U\" TOLVO_UID=\"$TOLVO_I\" TOLVO_HOME=\"$HOME\" TOLVO_SERVICE=" +
                    std::string(service.empty() ? "systemd" : service);
  // Root signs in without sudo as often as not: as_root runs the script directly then.
  return "TOLVO_U=\"$(id -un)\"; TOLVO_I=\"$(id -u)\"; " + as_root(kDockerInstallScript, env, password);
}

Result<std::string> Installer::check_docker(const Context& ctx, const std::string& target) const {
  auto h = TRY(bridge_host(*this, target));
  auto r = ssh(ctx, conn_of(h), std::string(kDockerCommand));
  if (r.err) return fail(reach_err(*r.err));
  auto state = read_docker(r.out, h.os.empty() ? "linux" : h.os).first;
  note(target, [&](Host& x) { x.docker = state; });
  return state;
}

std::pair<Steps, std::optional<Error>> Installer::install_docker(const Context& ctx, const std::string& target,
                                                                  std::string password) const {
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{password};
  auto h = bridge_host(*this, target);
  if (!h) return {{}, h.error()};
  if (!h->os.empty() && h->os != "linux")
    return {{}, Error("Docker installs here only on Linux. On a Mac, sandboxes run under its own Tolvo Companion.")};
  if (password.find_first_of("\r\n") != std::string::npos) return {{}, Error("A password can't have line breaks.")};
  std::string input = password.empty() ? "" : password + "\n";
  auto r = input_run(ctx.with_timeout(kInstallWait), conn_of(*h), input,
                     docker_install_command(h->service, !password.empty()));
  std::fill(input.begin(), input.end(), '\0');
  if (r.err) {
    if (auto s = sudo_err(*r.err, r.out, password, *h)) return {{}, *s};
    if (r.out.find("tolvo:no-package-manager") != std::string::npos)
      return {{},
              Error("The computer has no package manager the companion knows (apt, dnf, yum, pacman, zypper or apk). "
                    "Install Docker there by hand, then check again.")};
    return {{}, Error("Docker did not install: " + cut300(str::trim(r.err->message())))};
  }
  Steps steps;
  if (r.out.find("tolvo:installed") != std::string::npos)
    steps.push_back("Installed Docker with the computer's package manager");
  if (r.out.find("tolvo:grouped") != std::string::npos) steps.push_back("Let " + user_of(*h) + " use Docker");
  if (r.out.find("tolvo:restarted") != std::string::npos)
    steps.push_back("Restarted the bridge there, so it can use Docker");
  auto state = check_docker(ctx, target);
  if (!state) return {steps, state.error()};
  if (*state != "ready") return {steps, Error("Docker is installed, but isn't usable yet. Check again in a moment.")};
  steps.push_back("Docker is ready");
  return {steps, std::nullopt};
}

Result<SandboxSetup> Installer::sandbox(const Context& ctx, const std::string& target,
                                        const std::string& action) const {
  if (action != "build" && action != "tools" && action != "status") return fail("hosts: no such sandbox action");
  auto h = TRY(bridge_host(*this, target));
  auto r = ssh(ctx, conn_of(h), remote_command("sandbox " + action));
  if (r.err) {
    auto& words = r.err->message();
    if (words.find("usage") != std::string::npos || words.find("unknown") != std::string::npos)
      return fail("The bridge on that computer is older. Add the computer again to update it.");
    return fail(reach_err(*r.err));
  }
  const Error none("The bridge on that computer did not say where its sandboxes stand.");
  auto j = nlohmann::json::parse(last_json(r.out).value_or(""), nullptr, false);
  if (!j.is_object()) return fail(none);
  SandboxSetup s;
  try {
    if (j.contains("runtime")) s.runtime = j["runtime"].get<std::string>();
    if (j.contains("image")) s.image = j["image"].get<std::string>();
    if (j.contains("progress")) s.progress = j["progress"].get<double>();
    if (j.contains("download")) s.download = j["download"].get<long long>();
    if (j.contains("note")) s.note = j["note"].get<std::string>();
    if (j.contains("agents")) s.agents = j["agents"].get<std::map<std::string, bool>>();
  } catch (const nlohmann::json::exception&) {
    return fail(none);
  }
  return s;
}

}  // namespace tolvo::hosts
