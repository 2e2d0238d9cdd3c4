#pragma once
// What the VNC and RDP starts share, private to the package: the helper that only reports a
// problem, and the clipped text of a tool's output.
#include <memory>
#include <string>
#include <string_view>

#include "internal/screen/screen.hpp"

namespace tolvo::remote {

// A helper that says one "E" frame {"error":code,"message":message}, then ends.
std::shared_ptr<screen::Helper> problem(const std::string& code, const std::string& message);
// Trimmed, and cut to 240 bytes and "…" when longer.
std::string clip(std::string_view text);

}  // namespace tolvo::remote
