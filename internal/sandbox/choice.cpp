// Which runtime sandboxes use: the stored choice, the table the companion shows, the lookup
// right before a start, and the sentences for a failure to find one.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"

namespace tolvo::sandbox {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kChoiceFile = "sandbox-runtime.json";
constexpr auto kAnswerWait = 10s;
constexpr auto kVersionWait = 5s;

bool known_id(std::string_view id) { return id == "container" || id == "docker"; }

bool docker_app() {
  std::error_code ec;
  return std::filesystem::exists("/Applications/Docker.app", ec);
}

}  // namespace

int64_t docker_size() { return host_arch == "arm64" ? 618659840 : 681574400; }

bool answers(const Context& ctx, const Runner& runner, const std::vector<std::string>& argv) {
  return runner(ctx.with_timeout(kAnswerWait), argv).has_value();
}

bool answers_running(const Context& ctx, const Runner& runner, const std::string& bin) {
  auto out = runner(ctx.with_timeout(kAnswerWait), {bin, "system", "status"});
  return out && out->find("running") != std::string::npos;
}

int mac_major(const Context& ctx, const Runner& runner) {
  auto out = runner(ctx.with_timeout(kVersionWait), {"/usr/bin/sw_vers", "-productVersion"});
  if (!out) return 0;
  std::string_view v = str::trim(*out);
  v = v.substr(0, v.find('.'));
  if (v.empty()) return 0;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > 100000) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string Manager::chosen() const {
  if (dir.empty()) return "";
  auto raw = files::read_stored(std::filesystem::path(dir) / kChoiceFile);
  if (!raw || !*raw) return "";
  json j = json::parse(**raw, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("runtime");
  if (it == j.end() || !it->is_string() || !known_id(it->get<std::string>())) return "";
  return it->get<std::string>();
}

::tolvo::Status Manager::use(const std::string& id) {
  if (!known_id(id)) return fail("sandbox: no such runtime");
  if (!dir.empty()) {
    TRY_STATUS(files::write_atomic_fixed_tmp(std::filesystem::path(dir) / kChoiceFile, json{{"runtime", id}}.dump()));
  }
  forget_runtime();
  return {};
}

void Manager::forget_runtime_locked() {
  rt_.reset();
  miss_at_ = {};
  image_.clear();
  fit_.reset();
}

void Manager::forget_runtime() {
  {
    std::lock_guard lock(mu_);
    forget_runtime_locked();
  }
  changed();
}

bool Manager::opens_docker(const Error& err) const {
  return host_os == "darwin" && err.is(ErrEngineDown) && (chosen() == "docker" || look("container").empty());
}

Result<Runtime> Manager::runtime_for(const Context& ctx) {
  std::optional<Runtime> cached;
  {
    std::lock_guard lock(mu_);
    cached = rt_;
  }
  // A Docker that was quit since it was found.
  if (cached && cached->name == "docker" && !answers(ctx, runner(), {cached->bin, "info", "--format", "{{.ServerVersion}}"})) {
    forget_runtime();
  }
  auto r = runtime(ctx, true);
  if (r || !opens_docker(r.error())) return r;
  if (start_docker(ctx)) return runtime(ctx, true);
  return r;
}

std::vector<RuntimeChoice> Manager::choices(const Context& ctx) {
  std::string stored = chosen();
  Runner rn = runner();
  auto docker_health = [&](const std::string& bin) {
    return answers(ctx, rn, {bin, "info", "--format", "{{.ServerVersion}}"});
  };
  std::string docker = look("docker");
  if (host_os != "darwin") {
    RuntimeChoice d;
    d.id = "docker";
    d.supported = d.recommended = d.chosen = true;
    d.installed = !docker.empty();
    d.running = d.installed && docker_health(docker);
    return {d};
  }
  RuntimeChoice c;
  c.id = "container";
  c.recommended = host_arch == "arm64";
  c.supported = true;
  if (host_arch != "arm64") {
    c.supported = false;
    c.why = "Apple's container tool needs a Mac with Apple silicon.";
  } else if (int major = mac_major(ctx, rn); major >= 1 && major <= 14) {
    c.supported = false;
    c.why = "Apple's container tool needs macOS 15 or later.";
  }
  std::string container = look("container");
  c.installed = !container.empty();
  c.running = c.installed && answers_running(ctx, rn, container);
  RuntimeChoice d;
  d.id = "docker";
  d.supported = true;
  d.recommended = host_arch != "arm64";
  d.size = docker_size();
  if (!docker.empty()) {
    d.installed = true;
    d.running = docker_health(docker);
  } else {
    d.installed = docker_app();
  }
  if (!stored.empty()) {
    c.chosen = stored == "container";
    d.chosen = stored == "docker";
  } else if (c.installed && c.supported) {
    c.chosen = true;
  } else {
    d.chosen = d.installed;
  }
  return {c, d};
}

std::string Manager::computer() const {
  if (name) {
    std::string n(str::trim(name()));
    if (!n.empty()) return n;
  }
  return host_os == "darwin" ? "this Mac" : "this computer";
}

std::string Manager::why(const Error& err) const {
  bool mac = host_os == "darwin";
  if (err.is(ErrEngineDown)) {
    if (mac) {
      return "Docker Desktop isn't running on " + computer() +
             ". Open it, and accept its agreement if it asks; the desktop starts once it runs.";
    }
    return "Docker's engine isn't running on " + computer() + ". Start it there with `sudo systemctl start docker`.";
  }
  if (mac) return "This Mac has no container runtime. Install Apple's container tool (brew install container) or Docker Desktop.";
  return "This computer has no Docker this user can use. In Tolvo Companion on your Mac, Other computers can install it.";
}

}  // namespace tolvo::sandbox
