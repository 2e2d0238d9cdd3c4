#pragma once
// The small texts the computer routes share.
#include <string>
#include <string_view>

#include "internal/hosts/hosts.hpp"

namespace tolvo::httpapi {

// The record's system word, "linux" when it has none.
std::string host_os(const hosts::Host& h);
// At most n code points of s, with nothing appended.
std::string cut_message(std::string_view s, size_t n);

}  // namespace tolvo::httpapi
