// Methods of the areas not built yet. Each area deletes its stubs here when it defines them in
// its own files.
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

// ---- tool server and files (tools area; the tool command with the in-box programs) ----
std::vector<std::string> Manager::tool_argv(const Box&, const std::string&) { return {}; }
Result<std::string> Manager::put(const Context&, const std::string&, const std::string&, const std::string&) {
  return fail(ErrNotBuilt);
}
Result<std::vector<File>> Manager::files(const Context&, const std::string&) { return fail(ErrNotBuilt); }
Result<std::string> Manager::get(const Context&, const std::string&, const std::string&) { return fail(ErrNotBuilt); }
Result<std::vector<std::string>> Manager::exec_in(const std::string&, const std::vector<std::string>&) {
  return fail(ErrNotBuilt);
}

}  // namespace tolvo::sandbox
