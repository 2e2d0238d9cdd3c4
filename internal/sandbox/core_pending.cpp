// Manager core methods not written yet (removed as they are).
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

std::string host_os = "linux";
std::string host_arch = "amd64";
std::function<int()> host_cpus = [] { return 1; };

Result<std::string> run(const Context&, const std::vector<std::string>&) { return fail(ErrNotBuilt); }
std::string look(const std::string&) { return ""; }
Result<Runtime> find_preferring(const Context&, const Runner&, const std::string&) { return fail(ErrNotBuilt); }
std::string name_for(std::string_view) { return ""; }
std::string legacy_name_for(std::string_view) { return ""; }
bool valid_session(std::string_view) { return false; }
const ToolNames& tools_for(std::string_view) {
  static const ToolNames t{"tolvo-desk", "tolvo-desktop-mcp", "/tmp/tolvo-human-control"};
  return t;
}
std::vector<ListRow> parse_list(const Runtime&, std::string_view) { return {}; }
std::vector<std::string> list_argv(const Runtime&) { return {}; }
int64_t parse_memory(std::string_view) { return 0; }
std::pair<int, std::string> fit_to(int cpus, const std::string& mem, const Resources&) { return {cpus, mem}; }
std::optional<std::vector<std::string>> update_argv(const Runtime&, const std::string&, int, const std::string&,
                                                    const Resources&) {
  return std::nullopt;
}
std::string low_memory(const Resources&) { return ""; }
Resources read_docker_info(std::string_view) { return {}; }
Resources probe(const Context&, const Runner&, const Runtime&) { return {}; }
std::string explain(std::string_view, const std::optional<Error>&) { return ""; }
bool about_sign_in(std::string_view) { return false; }
std::string clip_reason(std::string_view t) { return std::string(t); }
bool answers(const Context&, const Runner&, const std::vector<std::string>&) { return false; }
bool answers_running(const Context&, const Runner&, const std::string&) { return false; }
int mac_major(const Context&, const Runner&) { return 0; }

Manager::~Manager() = default;
Status Manager::status(const std::string&) { return {}; }
::tolvo::Status Manager::start(const Context&, const std::string&, bool) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::stop_as(const Context&, const std::string&, bool) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::end(const Context&, const std::string&, bool) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::set_keep(const std::string&, bool) { return fail(ErrNotBuilt); }
BoxView Manager::box(const std::string&) { return {}; }
void Manager::touch(const std::string&) {}
void Manager::reap(const Context&, Clock::time_point, const std::function<bool(const std::string&)>&) {}
bool Manager::owns(const std::string&) const { return false; }
void Manager::tool_used(const std::string&) {}
std::shared_ptr<Box> Manager::running_box(const std::string&) { return nullptr; }
Result<std::shared_ptr<Box>> Manager::ready(const Context&, const std::string&) { return fail(ErrNotBuilt); }
std::vector<std::string> Manager::run_argv(const Runtime&, const std::string&, const std::string&, bool,
                                           const std::string&, int, const std::string&) const {
  return {};
}
std::vector<Listed> Manager::list() { return {}; }
std::string Manager::runtime_name(const Context&) { return ""; }
Setup Manager::setup(const Context&) { return {}; }
void Manager::clean(const Context&) {}
void Manager::close(const Context&) {}
Manager::Fit Manager::fitted(const Context&, const Runtime&, int cpus, const std::string& mem) { return {cpus, mem, {}}; }
Resources Manager::resources(const Context&, const Runtime&) { return {}; }
void Manager::forget_fit() {}
Result<std::pair<Runtime, std::string>> Manager::prepare(const Context&) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::use(const std::string&) { return fail(ErrNotBuilt); }
std::vector<RuntimeChoice> Manager::choices(const Context&) { return {}; }
std::string Manager::why(const Error&) const { return ""; }
std::string Manager::chosen() const { return ""; }
Result<Runtime> Manager::runtime(const Context&, bool) { return fail(ErrNotBuilt); }
Result<Runtime> Manager::runtime_for(const Context&) { return fail(ErrNotBuilt); }
void Manager::forget_runtime() {}
std::shared_ptr<log::Logger> Manager::logger() const { return log ? log : log::default_logger(); }
Runner Manager::runner() const { return run ? run : Runner(sandbox::run); }
void Manager::changed() {
  if (on_change) on_change();
}
std::string Manager::computer() const { return ""; }
void Manager::bring_up(const Context&, std::shared_ptr<Box>) {}
void Manager::fail_box(const std::shared_ptr<Box>&, const std::string&, const std::string&, const std::optional<Error>&) {}
Result<std::string> Manager::image_step(const Context&, const Runtime&) { return fail(ErrNotBuilt); }
::tolvo::Status Manager::wait_browser(const Context&, const Runtime&, const std::string&, std::chrono::milliseconds) {
  return fail(ErrNotBuilt);
}
void Manager::hand_over(const Runtime&, const std::string&, bool) {}
std::shared_ptr<screen::Desktop> Manager::make_desktop(const Runtime&, const std::string&) { return nullptr; }
bool Manager::start_service(const Context&) { return false; }
std::map<std::string, bool>& Manager::kept_locked() {
  if (!kept_) kept_.emplace();
  return *kept_;
}
::tolvo::Status Manager::write_kept_locked() { return {}; }
::tolvo::Status Manager::rm(const Context&, const Runtime&, const std::string&) { return fail(ErrNotBuilt); }
void Manager::forget_runtime_locked() {}
bool Manager::opens_docker(const Error&) const { return false; }
Context Manager::life() { return base; }

}  // namespace tolvo::sandbox
