#pragma once
// For tests: a stand-in dialog tool that records its arguments, one a line, then runs a script
// body, with a display in its settings so that the dialog is tried.
#include <filesystem>
#include <string>

#include "lib/testing/testing.hpp"
#include "platform/dialog/dialog.hpp"

namespace tolvo::dialog {

struct FakeTool {
  testing::FakePrograms bin{"dialog-bin"};
  std::filesystem::path args = bin.dir() / "args";
  Settings settings;

  explicit FakeTool(const std::string& body) {
    settings.tool = bin.add("zenity", "printf '%s\\n' \"$@\" > '" + args.string() + "'\n" + body).string();
    settings.display = ":99";
  }
  bool ran() const { return std::filesystem::exists(args); }
  std::string seen() const { return testing::read_file(args); }
};

}  // namespace tolvo::dialog
