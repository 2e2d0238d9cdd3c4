#pragma once
// Stand-ins for the agent tools that tests cannot run for real, shared by every test that needs
// one. Each records every call it gets (arguments and environment) beside itself.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"

namespace tolvo::testing {

// One call of a stand-in: its arguments (without the program) and its whole environment.
struct ProgramCall {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// A stand-in for Claude Code's own login: "auth login" prints a sign-in link, waits for the
// code pasted from the provider's page and keeps a login file for "good-code" (a file "slow" in
// $HOME makes it wait 2 s first); "auth status" reports that file the way the tool does. Its
// folder is CLAUDE_CONFIG_DIR, else $HOME/.claude. Returns its path.
std::filesystem::path claude_stand_in(FakePrograms& programs);

// A stand-in for systemd's user manager as `systemctl --user` reaches it. daemon-reload takes
// the units in ${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user and keeps a copy of each in
// "systemd/given" beside itself; enable links a unit into default.target.wants, disable unlinks
// it; start runs its ExecStart under its Environment (words as sh reads them) in a session of its
// own; stop ends that program; is-active and show report on it; show-environment answers. While
// a file "systemctl.down" lies beside it, every call fails as where no user manager runs; while
// "systemctl.start-fails" does, start fails. Returns its path.
std::filesystem::path systemctl_stand_in(FakePrograms& programs);
// Switches the stand-in's user manager on or off.
void set_user_manager(const FakePrograms& programs, bool answers);

// The calls the stand-in name of programs has recorded so far, oldest first.
std::vector<ProgramCall> calls(const FakePrograms& programs, const std::string& name);

}  // namespace tolvo::testing
