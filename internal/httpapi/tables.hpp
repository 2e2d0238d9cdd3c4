#pragma once
// The HTTP API's fixed vocabularies, built once at start and only read afterwards.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "lib/base/context.hpp"

namespace tolvo::httpapi {

using NameSet = std::set<std::string, std::less<>>;

// A fixed number of slots; a taker never waits.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool try_take();
  void give();
  int free() const { return free_.load(); }

 private:
  std::atomic<int> free_;
};

// 8 lower-case hexadecimal digits drawn at start; part of direct threads' version tags.
extern const std::string acpProcess;
// A signal that has already fired, for waiters with nothing to wait for.
const Context& closed_chan();

extern const NameSet knownToggles;
extern const NameSet artifactExts;
extern const NameSet buildFolders;
extern const NameSet housekeepingNames;
extern const NameSet settingsNames;
extern const NameSet sourceFolders;
extern const NameSet findSkip;
extern const NameSet folderActions;
extern const NameSet ownersCalls;
extern const NameSet ownersGroups;
extern Slots transfers;
extern const RE2 injectedRE;
extern const NameSet secretExts;
extern const NameSet guardedNames;
extern const NameSet textExts;
extern const NameSet textNames;
extern const RE2 reAbsPath;
extern const RE2 confirmRE;
extern const std::map<std::string, std::string, std::less<>> guestACPModes;
extern const NameSet inboxKey;
extern const NameSet inboxFields;
extern const NameSet queueKey;
extern const std::map<std::string, std::string, std::less<>> mergeMethods;
extern const RE2 LauncherShape;
extern const RE2 plainPath;
extern const RE2 versionShape;
extern const RE2 hostIDRE;
extern const RE2 shellIDRE;
extern Slots unknownPause;

// Replaces, in one pass, the ligatures and sharp s that case folding alone leaves apart.
std::string full_fold(std::string_view s);

}  // namespace tolvo::httpapi
