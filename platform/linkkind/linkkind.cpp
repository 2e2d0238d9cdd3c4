#include "platform/linkkind/linkkind.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvo::platform {

namespace {

namespace fs = std::filesystem;

// ARPHRD_ETHER: wired and Wi-Fi links alike; cellular modems often show as raw IP.
constexpr int kEther = 1;
constexpr int kRawIp = 519;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

LinkKind link_kind_of(std::string_view name, const std::string& root) {
  // Interface names are shorter than 16 bytes; "." and ".." and paths are no names.
  if (name.empty() || name.size() >= 16 || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return LinkKind::Other;
  }
  fs::path dir = fs::path(root.empty() ? "/sys/class/net" : root) / std::string(name);
  std::error_code ec;
  if (!fs::exists(dir / "type", ec)) return LinkKind::Other;
  std::string uevent = read_all(dir / "uevent");
  if (uevent.find("DEVTYPE=wlan") != std::string::npos || fs::exists(dir / "wireless", ec) ||
      fs::exists(dir / "phy80211", ec)) {
    return LinkKind::WiFi;
  }
  if (uevent.find("DEVTYPE=wwan") != std::string::npos) return LinkKind::Cellular;
  int type = 0;
  std::istringstream(read_all(dir / "type")) >> type;
  if (type == kRawIp) return LinkKind::Cellular;
  // A wired port has a device behind it; bridges, veths and tunnels have none.
  if (type == kEther && uevent.find("DEVTYPE=") == std::string::npos && fs::exists(dir / "device", ec)) {
    return LinkKind::Wired;
  }
  return LinkKind::Other;
}

}  // namespace tolvo::platform
