// Methods of the areas not built yet. Each area deletes its stubs here when it defines them in
// its own files.
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

// ---- image names, preparation, removal, base archive (image area) ----
std::string image_tag() { return ""; }
std::optional<Published> published_base(const std::string&) { return std::nullopt; }
::tolvo::Status Manager::build(const Context&) { return fail(ErrNotBuilt); }
void Manager::preload(const Context&) {}
::tolvo::Status Manager::remove_image(const Context&) { return fail(ErrNotBuilt); }
bool Manager::wanted() const { return false; }
void Manager::set_want(bool) {}
::tolvo::Status Manager::ensure_image(const Context&, const Runtime&, const std::string&, bool) {
  return fail(ErrNotBuilt);
}
bool Manager::has_image(const Context&, const Runtime&, const std::string&) { return false; }
Result<bool> Manager::prepare_image(const Context&, const Runtime&, const std::string&, bool) {
  return fail(ErrNotBuilt);
}
::tolvo::Status Manager::build_from(const Context&, const Runtime&, const std::string&, const std::vector<std::string>&,
                                    const std::vector<std::string>&) {
  return fail(ErrNotBuilt);
}
Result<std::string> Manager::build_context(const std::vector<std::string>&) { return fail(ErrNotBuilt); }
void Manager::build_line(std::string_view) {}
bool Manager::adopt_legacy_base(const Context&, const Runtime&, const std::string&) { return false; }
std::string Manager::image_state() {
  std::lock_guard lock(mu_);
  return image_;
}
void Manager::set_image(const std::string&) {}
void Manager::note_image(const std::string&) {}
std::pair<std::set<std::string>, bool> Manager::images_in_use(const Context&, const Runtime&) { return {{}, false}; }
void Manager::drop_old_images(const Context&, const Runtime&, const std::string&) {}
std::optional<Published> Manager::lookup_published(const std::string&) { return std::nullopt; }
int64_t Manager::download_size() { return 0; }
::tolvo::Status Manager::ready_base(const Context&, const Runtime&, const std::string&) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::download_base(const Context&, const Runtime&, const std::string&, const std::string&,
                                       const BaseArchive&) {
  return fail(ErrNotBuilt);
}
::tolvo::Status Manager::load(const Context&, const Runtime&, const std::string&) { return fail(ErrNotBuilt); }
std::string Manager::cache_dir() { return ""; }
void Manager::set_progress(int64_t, int64_t) {}

// ---- starting the runtime, installs (image area) ----
void Manager::activate(const Context&, const std::string&) {}
bool Manager::start_docker(const Context&) { return false; }
void Manager::open_docker(const Context&, std::shared_ptr<DockerStart>) {}
bool Manager::wait_docker(const Context&) { return false; }
::tolvo::Status Manager::install_runtime(const Context&, const std::string&) { return fail(ErrNotBuilt); }
Install Manager::installing() {
  std::lock_guard lock(mu_);
  return install_;
}
void Manager::set_install(const Install&) {}
std::string Manager::downloads() { return ""; }
::tolvo::Status Manager::fetch_to(const Context&, const std::string&, const std::string&, int64_t, const std::string&) {
  return fail(ErrNotBuilt);
}
::tolvo::Status Manager::install_apple(const Context&) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::install_docker(const Context&) { return fail(ErrNotBuilt); }

// ---- tool server and files (tools area; the tool command with the in-box programs) ----
std::vector<std::string> Manager::tool_argv(const Box&, const std::string&) { return {}; }
}  // namespace tolvo::sandbox
