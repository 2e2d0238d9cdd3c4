// Methods of the areas not built yet. Each area deletes its stubs here when it defines them in
// its own files.
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

// ---- tool server and files (tools area; the tool command with the in-box programs) ----
}  // namespace tolvo::sandbox
