#pragma once
// The kind of a network interface (wired, Wi-Fi, cellular), as Linux tells it under
// /sys/class/net. Every failure reads as other, so an interface whose kind cannot be read
// never counts as a local network.
#include <string>
#include <string_view>

namespace tolvo::platform {

enum class LinkKind { Other = 0, Wired = 1, WiFi = 2, Cellular = 3 };

// root: the folder of interfaces; "" means /sys/class/net.
LinkKind link_kind_of(std::string_view name, const std::string& root = "");

}  // namespace tolvo::platform
