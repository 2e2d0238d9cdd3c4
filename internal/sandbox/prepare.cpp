// Making the layer image ready (one preparation at a time), its builds, the want flag, and the
// removal of the program's images.
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/confdir/confdir.hpp"
#include "internal/sandbox/build.hpp"
#include "internal/sandbox/image.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr auto kInspectWait = 30s;
constexpr auto kBuildWait = 20min;
constexpr auto kTagWait = 60s;
inline const Error ErrInUse = Error::sentinel("sandbox: a sandbox uses the image");

// The output split at white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_docker(const Runtime& rt) { return rt.name == "docker"; }

// What Docker's client says when its build plugin (buildx) is missing: the classic builder
// refuses "--progress", or BuildKit was asked for and cannot run.
bool no_build_plugin(std::string_view text) {
  return text.find("unknown flag: --progress") != std::string_view::npos ||
         text.find("buildx component is missing") != std::string_view::npos;
}

bool is_layer(std::string_view ref) { return ref.starts_with(kLayerPrefix) || ref.starts_with(kLegacyLayerPrefix); }
bool is_base(std::string_view ref) { return ref.starts_with(kBasePrefix) || ref.starts_with(kLegacyBasePrefix); }

// Waits for ev, or for ctx to end (false).
bool wait_event(const Context& ctx, const Event& ev) {
  while (!ev.wait_for(std::chrono::milliseconds(50))) {
    if (ctx.done()) return false;
  }
  return true;
}

}  // namespace

::tolvo::Status Manager::ensure_image(const Context& ctx, const Runtime& rt, const std::string& tag, bool build) {
  for (;;) {
    if (has_image(ctx, rt, tag)) {
      set_image("ready");
      return {};
    }
    std::shared_ptr<Event> ev;
    auto mine = std::make_shared<std::optional<Error>>();
    bool leader = false;
    Context life_ctx = Context::background();
    {
      std::lock_guard lock(mu_);
      if (building_) {
        ev = building_;
      } else {
        ev = building_ = std::make_shared<Event>();
        leader = true;
        life_ctx = life();
      }
    }
    if (leader) {
      // The preparation runs under the manager's life, not the caller's context: one caller
      // that gives up does not kill a build every other caller waits for.
      tasks_.start("sandbox image", [this, life_ctx, rt, tag, build, ev, mine] {
        auto r = prepare_image(life_ctx, rt, tag, build);
        if (!r) *mine = r.error();
        {
          std::lock_guard lock(mu_);
          built_ = build;
          build_err_ = *mine;
          building_.reset();
        }
        ev->fire();
      });
    }
    if (!wait_event(ctx, *ev)) return fail(ctx.err().value_or(ErrCanceled));
    if (leader) {
      if (*mine) return fail(**mine);
      return {};
    }
    std::lock_guard lock(mu_);
    if (built_ && build_err_) return fail(*build_err_);
  }
}

bool Manager::has_image(const Context& ctx, const Runtime& rt, const std::string& ref) {
  return runner()(ctx.with_timeout(kInspectWait), {rt.bin, "image", "inspect", ref}).has_value();
}

Result<bool> Manager::prepare_image(const Context& ctx, const Runtime& rt, const std::string& tag, bool build) {
  if (!build) {
    if (image_state() != "failed") set_image("missing");
    return fail(ErrNoImage);
  }
  auto started = std::chrono::steady_clock::now();
  std::string base = base_tag_of(tree);
  if (auto r = ready_base(ctx, rt, base); !r) {
    note_image("The sandbox desktop could not be made: " + clip_note(r.error().message()));
    set_image("failed");
    return fail(r.error());
  }
  set_progress(0, 0);
  set_image("chrome");
  if (auto r = build_from(ctx, rt, tag, layer_files(tree), {"--build-arg", "BASE=" + base}); !r) {
    note_image("Google Chrome could not be added: " + clip_note(r.error().message()));
    set_image("failed");
    return fail(r.error());
  }
  drop_old_images(ctx, rt, tag);
  auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  logger()->info("sandbox", {{"image", tag}, {"state", "ready"}, {"took", fmt::format("{}s", took.count())}});
  note_image("");
  set_image("ready");
  return true;
}

void Manager::preload(const Context& ctx) {
  auto rt = runtime(ctx, true);
  if (!rt) return;
  auto r = ensure_image(ctx, *rt, image_tag_of(tree), wanted());
  if (!r && !r.error().is(ErrNoImage)) logger()->warn("sandbox", {{"preload", "failed"}, {"err", r.error()}});
}

::tolvo::Status Manager::build(const Context& ctx) {
  set_want(true);
  auto rt = TRY(runtime(ctx, true));
  return ensure_image(ctx, rt, image_tag_of(tree), true);
}

::tolvo::Status Manager::build_from(const Context& ctx, const Runtime& rt, const std::string& ref,
                                    const std::vector<std::string>& names, const std::vector<std::string>& args) {
  auto dir = TRY(build_context(names));
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  logger()->info("sandbox", {{"image", ref}, {"state", "building"}, {"runtime", rt.name}});
  Context c = ctx.with_timeout(kBuildWait);
  auto build = [&](bool progress) -> ::tolvo::Status {
    std::vector<std::string> argv{rt.bin, "build"};
    if (progress) argv.insert(argv.end(), {"--progress", "plain"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-t", ref, dir});
    if (run) {
      TRY_STATUS(run(c, argv));
      return {};
    }
    return stream_run(c, argv, [this](std::string_view line) { build_line(line); });
  };
  auto built = build(true);
  // Docker without its build plugin falls back to the classic builder, which knows no
  // "--progress": that build runs without it rather than failing at every start.
  if (!built && is_docker(rt) && no_build_plugin(built.error().message())) {
    logger()->warn("sandbox", {{"image", ref}, {"state", "building without the build plugin"}, {"err", built.error()}});
    built = build(false);
    if (!built) {
      return fail(Error::wrap("this Docker has no build plugin (install its buildx component), and the classic build failed",
                              built.error()));
    }
  }
  TRY_STATUS(built);
  logger()->info("sandbox", {{"image", ref}, {"state", "built"}});
  return {};
}

Result<std::string> Manager::build_context(const std::vector<std::string>& names) {
  return sandbox::build_context(tree, names);
}

void Manager::build_line(std::string_view line) {
  auto step = build_step(line);
  if (!step) return;
  auto [n, total] = *step;
  bool change = false;
  {
    std::lock_guard lock(mu_);
    if (total != total_) {
      total_ = total;
      done_ = 0;
      change = true;
    }
    if (done_ < n - 1) {
      done_ = n - 1;
      change = true;
    }
  }
  if (change) changed();
}

bool Manager::adopt_legacy_base(const Context& ctx, const Runtime& rt, const std::string& base) {
  if (!base.starts_with(kBasePrefix)) return false;
  std::string old = std::string(kLegacyBasePrefix) + base.substr(kBasePrefix.size());
  if (!has_image(ctx, rt, old)) return false;
  std::vector<std::string> argv = is_docker(rt) ? std::vector<std::string>{rt.bin, "tag", old, base}
                                                : std::vector<std::string>{rt.bin, "image", "tag", old, base};
  if (auto r = runner()(ctx.with_timeout(kTagWait), argv); !r) {
    logger()->warn("sandbox", {{"base", base}, {"from", old}, {"tagged", false}, {"err", r.error()}});
    return false;
  }
  logger()->info("sandbox", {{"base", base}, {"from", old}, {"tagged", true}});
  return has_image(ctx, rt, base);
}

std::string Manager::image_state() {
  std::lock_guard lock(mu_);
  return image_;
}

void Manager::set_image(const std::string& state) {
  bool differs = false;
  {
    std::lock_guard lock(mu_);
    differs = image_ != state;
    image_ = state;
  }
  if (differs) changed();
}

void Manager::note_image(const std::string& note) {
  std::lock_guard lock(mu_);
  image_note_ = note;
}

bool Manager::wanted() const { return read_want(dir, *logger()); }

void Manager::set_want(bool on) { write_want(dir, on, *logger()); }

// ---- removal and clean-up ----

std::pair<std::set<std::string>, bool> Manager::images_in_use(const Context& ctx, const Runtime& rt) {
  std::vector<std::string> argv = is_docker(rt)
                                      ? std::vector<std::string>{rt.bin, "ps", "-a", "--format", "{{.Image}}"}
                                      : std::vector<std::string>{rt.bin, "ls", "-a", "--format", "json"};
  auto out = runner()(ctx, argv);
  if (!out) return {{}, false};
  std::vector<std::string> names;
  if (is_docker(rt)) {
    names = words(*out);
  } else {
    if (str::trim(*out).empty()) return {{}, true};
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (!j.is_array()) return {{}, false};
    for (const auto& c : j) {
      auto p = nlohmann::json::json_pointer("/configuration/image/reference");
      if (c.is_object() && c.contains(p) && c[p].is_string()) names.push_back(c[p].get<std::string>());
    }
  }
  std::set<std::string> used;
  for (const auto& n : names) {
    auto ref = strip_registry(n);
    if (is_layer(ref)) used.emplace(ref);
  }
  return {used, true};
}

::tolvo::Status Manager::remove_image(const Context& ctx) {
  set_want(false);
  auto rt = TRY(runtime(ctx, false));
  std::string tag = image_tag_of(tree);
  auto [used, ok] = images_in_use(ctx, rt);
  if (!ok || used.contains(tag)) return fail(ErrInUse);
  auto rm = [&](const std::string& ref) {
    return runner()(ctx, is_docker(rt) ? std::vector<std::string>{rt.bin, "image", "rm", ref}
                                       : std::vector<std::string>{rt.bin, "image", "delete", ref});
  };
  TRY_STATUS(rm(tag));
  std::string base = base_tag_of(tree);
  if (has_image(ctx, rt, base)) std::ignore = rm(base);
  set_image("missing");
  return {};
}

void Manager::drop_old_images(const Context& ctx, const Runtime& rt, const std::string& keep) {
  if (!dir.empty() && !confdir::is_default(dir)) return;
  std::vector<std::string> names;
  if (is_docker(rt)) {
    for (std::string_view repo : {kLayerRepo, kBaseRepo, kLegacyRepos[0], kLegacyRepos[1]}) {
      auto out = runner()(ctx, {rt.bin, "image", "ls", std::string(repo), "--format", "{{.Repository}}:{{.Tag}}"});
      if (!out) return;
      for (auto& w : words(*out)) names.push_back(std::move(w));
    }
  } else {
    auto out = runner()(ctx, {rt.bin, "image", "ls", "--format", "json"});
    if (!out) return;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (!j.is_array()) return;
    for (const auto& i : j) {
      auto p = nlohmann::json::json_pointer("/configuration/name");
      if (!i.is_object() || !i.contains(p) || !i[p].is_string()) return;
      names.push_back(i[p].get<std::string>());
    }
  }
  auto [used, ok] = images_in_use(ctx, rt);
  if (!ok) return;
  std::string base = base_tag_of(tree);
  for (const auto& name : names) {
    std::string ref(strip_registry(name));
    bool stays = true;
    if (is_layer(ref)) {
      stays = ref == keep || used.contains(ref);
    } else if (is_base(ref)) {
      stays = ref == base;
    }
    if (stays) continue;
    auto r = runner()(ctx, is_docker(rt) ? std::vector<std::string>{rt.bin, "image", "rm", name}
                                         : std::vector<std::string>{rt.bin, "image", "delete", name});
    if (r) logger()->info("sandbox", {{"image", name}, {"state", "removed"}});
  }
}

}  // namespace tolvo::sandbox
