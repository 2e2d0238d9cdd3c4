// The runner every runtime command goes through, the lookup of programs and of the runtime,
// and the one start of Apple's container service.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr size_t kErrTail = 300;
constexpr auto kProbeWait = 10s;
const char* const kBinDirs[] = {"/opt/homebrew/bin", "/usr/local/bin", "/Applications/Docker.app/Contents/Resources/bin"};

// The tail of a failed command's standard error, in whole lines; "" when nothing is left.
std::string err_tail(std::string_view err) {
  std::string_view t = str::trim(err);
  if (t.size() <= kErrTail) return std::string(t);
  t = t.substr(t.size() - kErrTail);
  auto nl = t.find('\n');
  if (nl == std::string_view::npos) return "";
  return std::string(str::trim(t.substr(nl + 1)));
}

}  // namespace

#ifdef __APPLE__
std::string host_os = "darwin";
#else
std::string host_os = "linux";
#endif
#if defined(__aarch64__) || defined(__arm64__)
std::string host_arch = "arm64";
#else
std::string host_arch = "amd64";
#endif
std::function<int()> host_cpus = [] { return static_cast<int>(std::thread::hardware_concurrency()); };

Result<std::string> run(const Context& ctx, const std::vector<std::string>& argv) {
  proc::Spec spec;
  spec.argv = argv;
  auto out = proc::run(ctx, std::move(spec));
  if (!out) return fail(out.error());
  if (out->exit.ok()) return std::move(out->out);
  std::string tail = err_tail(out->err);
  if (!tail.empty()) return fail(std::move(tail));
  return fail(proc::exit_text(out->exit));
}

std::string look(const std::string& name) {
  if (auto p = proc::look_path(name)) return p->string();
  for (const char* d : kBinDirs) {
    std::string p = std::string(d) + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return p;
  }
  return "";
}

Result<Runtime> find_preferring(const Context& ctx, const Runner& given, const std::string& preferred) {
  Runner runner = given ? given : Runner(sandbox::run);
  bool engine_down = false;
  auto docker = [&]() -> std::optional<Runtime> {
    std::string bin = look("docker");
    if (bin.empty()) return std::nullopt;
    auto r = runner(ctx.with_timeout(kProbeWait), {bin, "info", "--format", "{{.ServerVersion}}"});
    if (r) return Runtime{"docker", bin};
    // The engine answers, but this user may not use it.
    if (str::lower(r.error().message()).find("permission denied") == std::string::npos) engine_down = true;
    return std::nullopt;
  };
  if (preferred == "docker") {
    if (auto d = docker()) return *d;
  }
  if (std::string bin = look("container"); !bin.empty() && host_os == "darwin") {
    auto r = runner(ctx.with_timeout(kProbeWait), {bin, "system", "status"});
    if (r && r->find("running") != std::string::npos) return Runtime{"container", bin};
  }
  if (preferred != "docker") {
    if (auto d = docker()) return *d;
  }
  if (engine_down) return fail(ErrEngineDown);
  std::error_code ec;
  if (host_os == "darwin" && look("docker").empty() && std::filesystem::exists("/Applications/Docker.app", ec)) {
    return fail(ErrEngineDown);
  }
  return fail(ErrNoRuntime);
}

std::shared_ptr<log::Logger> Manager::logger() const { return log ? log : log::default_logger(); }
Runner Manager::runner() const { return run ? run : Runner(sandbox::run); }

void Manager::changed() {
  if (on_change) on_change();
}

Context Manager::life() {
  if (!life_made_) {
    life_ = base.child();
    life_made_ = true;
  }
  return life_;
}

void Manager::spawn(std::string name, std::function<void()> task) {
  if (!guard) return tasks_.start(std::move(name), std::move(task));
  tasks_.start_unwrapped(name, [g = guard, name, task = std::move(task)] { g(name, task); });
}

Result<Runtime> Manager::runtime(const Context& ctx, bool setup) {
  {
    std::lock_guard lock(mu_);
    if (rt_) return *rt_;
  }
  auto finder = [&]() -> Result<Runtime> {
    if (find) return find(ctx);
    return find_preferring(ctx, runner(), chosen());
  };
  auto r = finder();
  if (setup && (!r || r->name != "container") && start_service(ctx)) r = finder();
  if (!r) return r;
  std::lock_guard lock(mu_);
  rt_ = *r;
  return r;
}

bool Manager::start_service(const Context& ctx) {
  std::string bin = look("container");
  if (bin.empty()) return false;
  std::shared_ptr<Event> done;
  {
    std::unique_lock lock(mu_);
    if (service_done_) {
      // Only one start in the life of the process, whatever became of it.
      if (service_ != "starting") return false;
      done = service_done_;
    } else {
      service_ = "starting";
      service_done_ = std::make_shared<Event>();
    }
  }
  if (done) {
    while (!done->wait_for(50ms)) {
      if (ctx.done()) return false;
    }
    return true;
  }
  changed();
  logger()->info("sandbox", {{"service", "starting"}, {"bin", bin}});
  auto r = runner()(ctx.with_timeout(kServiceWait), {bin, "system", "start", "--enable-kernel-install"});
  {
    std::lock_guard lock(mu_);
    service_.clear();
    service_done_->fire();
  }
  if (!r) {
    logger()->warn("sandbox", {{"service", "did not start"}, {"err", r.error()}});
  } else {
    logger()->info("sandbox", {{"service", "started"}});
  }
  changed();
  return r.has_value();
}

}  // namespace tolvo::sandbox
