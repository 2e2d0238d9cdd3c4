#include "tolvo-screen/commands.hpp"
#include "tolvo-screen/out.hpp"

namespace tolvo::helper {
void vnc_stream_command(const std::vector<std::string>&) { flush_and_exit(); }
void vnc_test_command(const std::vector<std::string>&) {}
}  // namespace tolvo::helper
