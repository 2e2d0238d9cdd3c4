// The base image: already there, adopted from its older name, downloaded from the published
// archive and loaded, or built here.
#include <filesystem>

#include "internal/sandbox/archive.hpp"
#include "internal/sandbox/build.hpp"
#include "internal/sandbox/image.hpp"
#include "internal/sandbox/install.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/files/files.hpp"

namespace tolvo::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr auto kLoadWait = 10min;

std::string tag_of(const std::string& base) {
  return base.starts_with(kBasePrefix) ? base.substr(kBasePrefix.size()) : base;
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::optional<Published> Manager::lookup_published(const std::string& base_ref) {
  if (!published) return std::nullopt;
  return published(base_ref);
}

int64_t Manager::download_size() {
  auto p = lookup_published(base_tag_of(tree));
  return p ? p->archive.size : 0;
}

std::string Manager::cache_dir() {
  if (!dir.empty()) return (std::filesystem::path(dir) / "sandbox-base").string();
  auto d = private_temp_folder("tolvo-sandbox-base");
  return d ? *d : "";
}

void Manager::set_progress(int64_t done, int64_t total) {
  auto pct = [](int64_t d, int64_t t) { return t <= 0 ? int64_t(-1) : d * 100 / t; };
  bool change = false;
  {
    std::lock_guard lock(mu_);
    int64_t before = pct(done_, total_);
    done_ = done;
    total_ = total;
    change = before != pct(done_, total_);
  }
  if (change) changed();
}

::tolvo::Status Manager::ready_base(const Context& ctx, const Runtime& rt, const std::string& base) {
  if (has_image(ctx, rt, base) || adopt_legacy_base(ctx, rt, base)) return {};
  if (auto pub = lookup_published(base)) {
    auto started = std::chrono::steady_clock::now();
    auto r = download_base(ctx, rt, base, pub->origin, pub->archive);
    if (r && !has_image(ctx, rt, base) && !adopt_legacy_base(ctx, rt, base)) {
      r = fail("the loaded archive did not hold " + base);
    }
    if (r) {
      auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      logger()->info("sandbox", {{"base", base},
                                 {"state", "downloaded"},
                                 {"bytes", static_cast<long long>(pub->archive.size)},
                                 {"took", fmt::format("{:.1f}s", double(took.count() / 100) / 10)}});
      remove_tree(cache_dir());
      return {};
    }
    logger()->warn("sandbox", {{"base", base}, {"state", "not downloaded, building here"}, {"err", r.error()}});
    if (auto e = ctx.err()) return fail(*e);
  }
  set_progress(0, 0);
  set_image("building");
  TRY_STATUS(build_from(ctx, rt, base, base_files(tree), {}));
  remove_tree(cache_dir());
  return {};
}

::tolvo::Status Manager::download_base(const Context& ctx, const Runtime& rt, const std::string& base,
                                       const std::string& origin, const BaseArchive& a) {
  std::string cache = cache_dir();
  if (cache.empty()) return fail("sandbox: no folder for the base download");
  std::string folder = cache + "/" + tag_of(base) + "-" + host_arch;
  TRY_STATUS(files::make_dirs(folder, std::filesystem::perms(0700)));
  logger()->info("sandbox", {{"base", base},
                             {"state", "downloading"},
                             {"arch", host_arch},
                             {"bytes", static_cast<long long>(a.size)}});
  set_image("downloading");
  set_progress(0, a.size);
  int64_t done = 0;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    const auto& part = a.parts[i];
    std::string path = folder + "/" + part_name(i);
    if (whole(path, part)) {
      done += part.size;
      set_progress(done, a.size);
      continue;
    }
    for (int attempt = 1;; ++attempt) {
      if (attempt > 1 && ctx.wait_for(retry_wait(attempt - 1))) return fail(*ctx.err());
      auto r = fetch_part(ctx, part_url(origin, a.file, i), path, part,
                          [&](int64_t n) { set_progress(done + n, a.size); });
      if (r) break;
      logger()->warn("sandbox", {{"base", base}, {"part", static_cast<long long>(i)}, {"try", attempt},
                                 {"err", r.error()}});
      if (auto e = ctx.err()) return fail(*e);
      if (attempt == kFetchTries) return fail(r.error());
    }
    done += part.size;
  }
  std::string archive = folder + "/base.tar";
  if (auto r = join(archive, folder, a); !r) {
    remove_tree(folder);
    return fail(r.error());
  }
  set_progress(0, 0);
  set_image("loading");
  auto r = load(ctx, rt, archive);
  remove_tree(folder);
  return r;
}

::tolvo::Status Manager::load(const Context& ctx, const Runtime& rt, const std::string& archive_path) {
  Context c = ctx.with_timeout(kLoadWait);
  std::vector<std::string> argv = rt.name == "docker"
                                      ? std::vector<std::string>{rt.bin, "load", "-q", "-i", archive_path}
                                      : std::vector<std::string>{rt.bin, "image", "load", "-i", archive_path};
  auto first = runner()(c, argv);
  if (first) return {};
  logger()->warn("sandbox", {{"state", "load failed, trying again"}, {"err", first.error()}});
  if (c.wait_for(setup_times().load_retry)) return fail(first.error());
  TRY_STATUS(runner()(c, argv));
  return {};
}

}  // namespace tolvo::sandbox
