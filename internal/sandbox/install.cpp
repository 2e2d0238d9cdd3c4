#include "internal/sandbox/install.hpp"

#include <cmath>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::sandbox {

namespace {

constexpr size_t kReleaseMost = size_t(1) << 20;

int64_t percent(double f) { return int64_t(std::trunc(f * 100)); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

std::string install_json(const Install& in) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!in.runtime.empty()) j["runtime"] = in.runtime;
  if (!in.step.empty()) j["step"] = in.step;
  if (in.progress != 0) j["progress"] = in.progress;
  if (!in.note.empty()) j["note"] = in.note;
  return j.dump();
}

bool install_changed(const Install& a, const Install& b) {
  return a.step != b.step || a.note != b.note || percent(a.progress) != percent(b.progress);
}

bool install_running(const Install& in) { return !in.step.empty() && in.step != "done" && in.step != "failed"; }

InstallHosts& install_hosts() {
  static InstallHosts hosts;
  return hosts;
}

SetupTimes& setup_times() {
  static SetupTimes t;
  return t;
}

Assess assess = [](const Context& ctx, const std::vector<std::string>& argv) -> Result<std::string> {
  proc::Spec spec;
  spec.argv = argv;
  spec.err = proc::Stdio::ToOut;
  auto out = proc::run(ctx, spec);
  if (!out) return fail(out.error());
  if (!out->exit.ok()) return fail(Error(fmt::format("{} ended with status {}", argv.at(0), out->exit.code)));
  return out->out;
};

bool docker_answers(const Context& ctx, const Runner& runner) {
  std::string bin = look("docker");
  return !bin.empty() && answers(ctx, runner, {bin, "info", "--format", "{{.ServerVersion}}"});
}

bool signed_by(const Context& ctx, std::string_view team, const std::vector<std::string>& argv) {
  auto out = assess(ctx, argv);
  return out && accepted_by(*out, team);
}

Result<Installer> pick_installer(std::string_view body, std::string_view downloads_prefix) {
  static const RE2 signed_pkg(R"(^container-[0-9.]+-installer-signed\.pkg$)");
  auto j = nlohmann::json::parse(body.substr(0, std::min(body.size(), kReleaseMost)), nullptr, false);
  if (!j.is_object()) return fail("Apple's release could not be read");
  auto assets = j.find("assets");
  if (assets != j.end() && !assets->is_array() && !assets->is_null()) return fail("Apple's release could not be read");
  if (assets != j.end() && assets->is_array()) {
    for (const auto& a : *assets) {
      if (!a.is_object()) return fail("Apple's release could not be read");
      auto name = a.find("name");
      auto url = a.find("browser_download_url");
      if (name == a.end() || !name->is_string() || url == a.end() || !url->is_string()) continue;
      if (!RE2::FullMatch(name->get<std::string>(), signed_pkg)) continue;
      if (!url->get<std::string>().starts_with(downloads_prefix)) continue;
      auto size = a.find("size");
      return Installer{url->get<std::string>(), size != a.end() && size->is_number_integer() ? size->get<int64_t>() : 0};
    }
  }
  return fail("Apple's release has no signed installer");
}

bool accepted_by(std::string_view output, std::string_view team) {
  if (output.find("accepted") == std::string_view::npos) return false;
  std::string end = "(" + std::string(team) + ")";
  for (const auto& line : str::split(output, '\n')) {
    auto t = str::trim(line);
    if (t.starts_with("origin=") && t.ends_with(end)) return true;
  }
  return false;
}

std::string as_root(std::string_view script) {
  std::string s(script);
  replace_all(s, "\\", "\\\\");
  replace_all(s, "\"", "\\\"");
  return "do shell script \"" + s + "\" with administrator privileges";
}

std::string shell_quote(std::string_view path) {
  std::string s(path);
  replace_all(s, "'", "'\\''");
  return "'" + s + "'";
}

std::string gatekeeper(std::string_view path_expr, std::string_view team, bool package) {
  std::string s = "o=$(/usr/sbin/spctl -a -vv ";
  if (package) s += "-t install ";
  s += path_expr;
  s += " 2>&1) && printf '%s' \"$o\" | /usr/bin/grep -q accepted && printf '%s' \"$o\" | /usr/bin/grep -qF '(";
  s += team;
  s += ")'";
  return s;
}

std::string apple_root_script(std::string_view pkg) {
  return "d=$(/usr/bin/mktemp -d /private/var/tmp/tolvo-install.XXXXXX) || exit 1; /bin/cp " + shell_quote(pkg) +
         " \"$d/c.pkg\" && " + gatekeeper("\"$d/c.pkg\"", kAppleTeam, true) +
         " && /usr/sbin/installer -pkg \"$d/c.pkg\" -target /; r=$?; /bin/rm -rf \"$d\"; exit $r";
}

std::string docker_root_script(std::string_view staged_app) {
  return "d=$(/usr/bin/mktemp -d /private/var/tmp/tolvo-install.XXXXXX) || exit 1; /usr/bin/ditto " +
         shell_quote(staged_app) + " \"$d/Docker.app\" && " + gatekeeper("\"$d/Docker.app\"", kDockerTeam, false) +
         " && /usr/bin/ditto \"$d/Docker.app\" " + shell_quote(kDockerApp) + "; r=$?; /bin/rm -rf \"$d\"; exit $r";
}

}  // namespace tolvo::sandbox
