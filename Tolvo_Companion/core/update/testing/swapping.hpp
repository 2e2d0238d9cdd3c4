#pragma once
// The swap tests' folders: an installed 0.21.0 and a verified 0.22.0 staged in a work folder.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Tolvo_Companion/core/update/swap.hpp"
#include "Tolvo_Companion/core/update/testing/package.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;

inline std::string version_in(const fs::path& folder) {
  auto text = ::tolvo::testing::read_file(folder / "Info.plist");
  auto at = text.find("<key>CFBundleShortVersionString</key>");
  if (at == std::string::npos) return "";
  auto a = text.find("<string>", at) + 8;
  return text.substr(a, text.find("</string>", a) - a);
}

inline proc::Child start(std::vector<std::string> argv) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.out = s.err = proc::Stdio::Null;
  auto c = proc::Child::start(s);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// An installed 0.21.0, a verified 0.22.0 staged in a work folder, HOME of this run.
struct Swapping {
  TempDir dir;
  Signer signer;
  fs::path home = dir.path() / "home", dest = dir.path() / "prefix/lib/tolvo-companion", work = dir.path() / "work";
  UpdateSwap::Swap swap;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  Swapping() {
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    make_install(dest, "0.21.0", signer);
    fs::create_directories(work);
    make_install(work / "staged", "0.22.0", signer);
    sign_folder(work / "staged", signer);
    swap = {work / "staged", work, dest, crypto::sha256_hex(::tolvo::testing::read_file(work / "staged/FILES")), 0, false};
  }
  ~Swapping() { ::setenv("HOME", old_home.c_str(), 1); }
  bool leftovers() const { return fs::exists(dest.string() + ".next") || fs::exists(dest.string() + ".prev"); }
  std::string ran() const { return fs::exists(home / "ran") ? ::tolvo::testing::read_file(home / "ran") : ""; }
};

}  // namespace tolvo::companion::testing
