#pragma once
// Redaction of the texts a report carries.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::diag {

// Hides whatever could identify the user, the machine, projects or secrets; at most max bytes,
// never splitting a UTF-8 sequence. Never fails.
std::string redact(std::string_view text, size_t max);

}  // namespace tolvo::diag
