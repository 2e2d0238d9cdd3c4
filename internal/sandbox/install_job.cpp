// The one runtime install job of a Mac: its progress record, its downloads, and the two
// installers (Apple's container tool, Docker Desktop).
#include <filesystem>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "internal/sandbox/archive.hpp"
#include "internal/sandbox/build.hpp"
#include "internal/sandbox/install.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/errno.hpp"
#include "lib/files/files.hpp"
#include "lib/net/client.hpp"

namespace tolvo::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr auto kHttpWait = 30min;
constexpr size_t kReleaseMost = size_t(1) << 20;

// Runs its action when it goes, unless dismissed.
struct Defer {
  std::function<void()> fn;
  ~Defer() {
    if (fn) fn();
  }
};

Result<std::string> temp_folder(std::string_view prefix) {
  std::string tmpl = temp_root() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_error("sandbox: folder", tmpl, errno));
  return tmpl;
}

std::string docker_dmg_url() {
  std::string url = install_hosts().docker_dmg;
  if (auto at = url.find("%s"); at != std::string::npos) url.replace(at, 2, host_arch);
  return url;
}

Result<Installer> apple_installer(const Context& ctx) {
  net::ClientRequest req;
  req.url = install_hosts().apple_releases;
  req.headers.set("Accept", "application/vnd.github+json");
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpWait);
  req.follow_redirects = true;
  std::string body;
  req.on_data = [&](std::string_view piece) {
    body.append(piece.substr(0, std::min(piece.size(), kReleaseMost - body.size())));
    return body.size() < kReleaseMost;
  };
  auto resp = TRY(net::fetch(ctx, req));
  if (resp.status != 200) return fail("Apple's release could not be read");
  return pick_installer(body, install_hosts().apple_downloads);
}

}  // namespace

::tolvo::Status Manager::install_runtime(const Context& ctx, const std::string& id) {
  if (host_os != "darwin") return fail("sandbox: set up Docker on this computer with its package manager");
  if (id != "container" && id != "docker") return fail("sandbox: no such runtime");
  {
    std::lock_guard lock(mu_);
    if (install_running(install_)) return fail("sandbox: a setup is already under way");
    install_ = Install{id, "downloading", 0, ""};
  }
  changed();
  tasks_.start("sandbox install", [this, ctx, id] {
    auto r = id == "container" ? install_apple(ctx) : install_docker(ctx);
    if (!r) {
      logger()->warn("sandbox", {{"setup", id}, {"err", r.error()}});
      set_install(Install{id, "failed", 0, clip_note(r.error().message())});
      return;
    }
    std::ignore = use(id);
    set_install(Install{id, "done", 0, ""});
    tasks_.start("sandbox image", [this, ctx, id] {
      if (auto b = build(ctx); !b) {
        logger()->warn("sandbox", {{"setup", id}, {"image", "not built"}, {"err", b.error()}});
      }
    });
  });
  return {};
}

Install Manager::installing() {
  std::lock_guard lock(mu_);
  return install_;
}

void Manager::set_install(const Install& record) {
  bool visible = false;
  {
    std::lock_guard lock(mu_);
    visible = install_changed(install_, record);
    install_ = record;
  }
  if (visible) changed();
}

std::string Manager::downloads() {
  if (!dir.empty()) {
    std::string d = (std::filesystem::path(dir) / "downloads").string();
    std::ignore = files::make_dirs(d, std::filesystem::perms(0700));
    return d;
  }
  auto d = private_temp_folder("tolvo-downloads");
  return d ? *d : "";
}

::tolvo::Status Manager::fetch_to(const Context& ctx, const std::string& url, const std::string& path, int64_t size,
                                  const std::string& id) {
  net::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpWait);
  req.follow_redirects = true;
  std::string partial = path + ".partial";
  int fd = -1;
  int status = 0;
  int64_t total = size, count = 0;
  std::optional<Error> file_err;
  req.on_head = [&](int st, const net::Headers& headers) {
    status = st;
    if (st != 200) return false;
    if (auto len = headers.get("Content-Length")) {
      try {
        if (int64_t n = std::stoll(*len); n > 0) total = n;
      } catch (...) {
      }
    }
    auto opened = open_no_follow(partial, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) {
      file_err = opened.error();
      return false;
    }
    fd = *opened;
    return true;
  };
  req.on_data = [&](std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file_err = errno_error("sandbox: write", partial, errno);
        return false;
      }
      piece.remove_prefix(size_t(n));
      count += n;
    }
    if (total > 0) set_install(Install{id, "downloading", std::min(double(count) / double(total), 1.0), ""});
    return true;
  };
  auto resp = net::fetch(ctx, req);
  std::optional<Error> err;
  if (!resp) {
    err = resp.error();
  } else if (status != 200) {
    err = Error(fmt::format("the download answered {}", status));
  } else if (file_err) {
    err = *file_err;
  }
  if (fd >= 0 && ::close(fd) != 0 && !err) err = errno_error("sandbox: close", partial, errno);
  if (err) {
    if (fd >= 0) ::unlink(partial.c_str());
    return fail(*err);
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail(errno_error("sandbox: rename", partial, errno));
  return {};
}

::tolvo::Status Manager::install_apple(const Context& ctx) {
  auto found = TRY(apple_installer(ctx));
  std::string folder = downloads();
  if (folder.empty()) return fail("sandbox: no folder for downloads");
  std::string pkg = folder + "/container-installer.pkg";
  TRY_STATUS(fetch_to(ctx, found.url, pkg, found.size, "container"));
  Defer drop{[&] { ::unlink(pkg.c_str()); }};
  set_install(Install{"container", "checking", 0, ""});
  if (!signed_by(ctx, kAppleTeam, {"/usr/sbin/spctl", "-a", "-vv", "-t", "install", pkg})) {
    return fail("the installer is not Apple's, signed and notarized");
  }
  set_install(Install{"container", "installing", 0, "macOS asks for your password to install it."});
  if (auto r = runner()(ctx, {"/usr/bin/osascript", "-e", as_root(apple_root_script(pkg))}); !r) {
    return failf("it was not installed: {}", r.error());
  }
  set_install(Install{"container", "starting", 0, "Starting it; the first time, it fetches its small Linux kernel."});
  forget_runtime();
  if (auto r = runtime(ctx, true); !r) return failf("it is installed but did not start: {}", r.error());
  return {};
}

::tolvo::Status Manager::install_docker(const Context& ctx) {
  std::string folder = downloads();
  if (folder.empty()) return fail("sandbox: no folder for downloads");
  std::string dmg = folder + "/Docker.dmg";
  TRY_STATUS(fetch_to(ctx, docker_dmg_url(), dmg, docker_size(), "docker"));
  Defer drop_dmg{[&] { ::unlink(dmg.c_str()); }};
  set_install(Install{"docker", "checking", 0, ""});
  std::string mount = TRY(temp_folder("tolvo-docker-"));
  Defer drop_mount{[&] { ::rmdir(mount.c_str()); }};
  if (auto r = runner()(ctx, {"/usr/bin/hdiutil", "attach", "-nobrowse", "-readonly", "-noverify", "-mountpoint", mount,
                              dmg});
      !r) {
    return failf("the download did not open: {}", r.error());
  }
  // Detached even after a cancelled install, so the image is not left mounted.
  Defer detach{[&] { std::ignore = runner()(Context::background(), {"/usr/bin/hdiutil", "detach", mount, "-force"}); }};
  std::string staging = TRY(temp_folder("tolvo-docker-app-"));
  Defer drop_staging{[&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  }};
  std::string staged = staging + "/Docker.app";
  if (auto r = runner()(ctx, {"/usr/bin/ditto", mount + "/Docker.app", staged}); !r) {
    return failf("the download did not copy: {}", r.error());
  }
  if (!signed_by(ctx, kDockerTeam, {"/usr/sbin/spctl", "-a", "-vv", staged})) {
    return fail("the download is not Docker's, signed and notarized");
  }
  set_install(Install{"docker", "installing", 0, ""});
  if (::rename(staged.c_str(), std::string(kDockerApp).c_str()) != 0) {
    set_install(Install{"docker", "installing", 0, "macOS asks for your password to put Docker in Applications."});
    if (auto r = runner()(ctx, {"/usr/bin/osascript", "-e", as_root(docker_root_script(staged))}); !r) {
      return failf("it was not installed: {}", r.error());
    }
  }
  set_install(Install{"docker", "starting", 0,
                      "Docker Desktop is opening. Accept its agreement there; sandboxes start once it runs."});
  if (auto r = runner()(ctx, {"/usr/bin/open", "-a", std::string(kDockerApp)}); !r) {
    return failf("Docker Desktop did not open: {}", r.error());
  }
  auto deadline = std::chrono::steady_clock::now() + setup_times().install_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (docker_answers(ctx, runner())) {
      forget_runtime();
      return {};
    }
    if (ctx.wait_for(setup_times().install_poll)) return fail(*ctx.err());
  }
  return fail("Docker Desktop did not start; open it and finish its setup, then try again");
}

}  // namespace tolvo::sandbox
