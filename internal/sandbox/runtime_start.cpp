// Bringing the chosen runtime up: Docker Desktop opened and awaited on a Mac, Apple's service
// through the runtime lookup, then the image prepared.
#include "internal/sandbox/install.hpp"
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {


void Manager::activate(const Context& ctx, const std::string& id) {
  tasks_.start("sandbox activate", [this, ctx, id] {
    if (id == "docker" && host_os == "darwin" && !docker_answers(ctx, runner())) std::ignore = start_docker(ctx);
    std::ignore = runtime(ctx, id == "container");
    changed();
    preload(ctx);
  });
}

bool Manager::start_docker(const Context& ctx) {
  std::shared_ptr<DockerStart> start;
  bool fresh = false;
  Context life_ctx = Context::background();
  {
    std::lock_guard lock(mu_);
    if (docker_) {
      start = docker_;
    } else {
      if (docker_failed_ != Clock::time_point{} && Clock::now() - docker_failed_ < setup_times().docker_rest) {
        return false;
      }
      start = docker_ = std::make_shared<DockerStart>();
      fresh = true;
      life_ctx = life();
    }
  }
  if (fresh) {
    changed();
    // The start belongs to the manager: a caller that stops waiting does not stop it.
    tasks_.start("sandbox docker", [this, life_ctx, start] { open_docker(life_ctx, start); });
  }
  while (!start->done.wait_for(std::chrono::milliseconds(50))) {
    if (ctx.done()) return false;
  }
  return start->up;
}

void Manager::open_docker(const Context& ctx, std::shared_ptr<DockerStart> start) {
  const auto& t = setup_times();
  Context c = ctx.with_timeout(t.docker_wait + t.docker_open_wait);
  logger()->info("sandbox", {{"docker", "opening"}});
  bool up = false;
  if (auto r = runner()(c.with_timeout(t.docker_open_wait), {"/usr/bin/open", "-a", std::string(kDockerApp)}); !r) {
    logger()->warn("sandbox", {{"docker", "did not open"}, {"err", r.error()}});
  } else {
    up = wait_docker(c);
  }
  {
    std::lock_guard lock(mu_);
    docker_.reset();
    if (up) {
      docker_failed_ = Clock::time_point{};
      forget_runtime_locked();
    } else {
      docker_failed_ = Clock::now();
    }
    start->up = up;
    start->done.fire();
  }
  logger()->info("sandbox", {{"docker", "opened"}, {"up", up}});
  changed();
}

bool Manager::wait_docker(const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + setup_times().docker_wait;
  for (;;) {
    if (docker_answers(ctx, runner())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.wait_for(setup_times().docker_poll)) return false;
  }
}

}  // namespace tolvo::sandbox
