#include "platform/linkkind/linkkind.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/testing/testing.hpp"

namespace tolvo::platform {
namespace {

namespace fs = std::filesystem;

void link(const fs::path& root, const std::string& name, const std::string& type, const std::string& uevent,
          bool device, bool wireless = false) {
  fs::create_directories(root / name);
  std::ofstream(root / name / "type") << type << "\n";
  std::ofstream(root / name / "uevent") << uevent;
  if (device) fs::create_directories(root / name / "device");
  if (wireless) fs::create_directories(root / name / "wireless");
}

TEST(LinkKind, FromTheInterfaceFolder) {
  testing::TempDir tmp;
  fs::path root = tmp.path();
  link(root, "enp3s0", "1", "INTERFACE=enp3s0\nIFINDEX=2\n", true);
  link(root, "wlp2s0", "1", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n", true);
  link(root, "wlan1", "1", "INTERFACE=wlan1\n", true, true);
  link(root, "wwan0", "519", "DEVTYPE=wwan\nINTERFACE=wwan0\n", true);
  link(root, "rmnet0", "519", "INTERFACE=rmnet0\n", false);
  link(root, "lo", "772", "INTERFACE=lo\n", false);
  link(root, "br0", "1", "DEVTYPE=bridge\nINTERFACE=br0\n", false);
  link(root, "veth1", "1", "INTERFACE=veth1\n", false);
  link(root, "tun0", "65534", "DEVTYPE=tun\n", false);
  struct Case {
    const char* name;
    LinkKind want;
  } cases[] = {
      {"enp3s0", LinkKind::Wired},  {"wlp2s0", LinkKind::WiFi}, {"wlan1", LinkKind::WiFi},
      {"wwan0", LinkKind::Cellular}, {"rmnet0", LinkKind::Cellular}, {"lo", LinkKind::Other},
      {"br0", LinkKind::Other},      {"veth1", LinkKind::Other},   {"tun0", LinkKind::Other},
      {"missing0", LinkKind::Other}, {"", LinkKind::Other},        {"abcdefghijklmnop", LinkKind::Other},
      {"..", LinkKind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(link_kind_of(c.name, root.string()), c.want) << c.name;
}

TEST(LinkKind, LoopbackOfThisMachineIsOther) { EXPECT_EQ(link_kind_of("lo"), LinkKind::Other); }

}  // namespace
}  // namespace tolvo::platform
