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
extern const std::string kAcpProcess;
// A context that is already done, for waiters with nothing to wait for.
const Context& done_context();

extern const NameSet kKnownToggles;
extern const NameSet kArtifactExts;
extern const NameSet kBuildFolders;
extern const NameSet kHousekeepingNames;
extern const NameSet kSettingsNames;
extern const NameSet kSourceFolders;
extern const NameSet kFindSkip;
extern const NameSet kFolderActions;
extern const NameSet kOwnersCalls;
extern const NameSet kOwnersGroups;
extern Slots transfers;
extern const RE2 kInjectedRE;
extern const NameSet kSecretExts;
extern const NameSet kGuardedNames;
extern const NameSet kTextExts;
extern const NameSet kTextNames;
extern const RE2 kReAbsPath;
extern const RE2 kConfirmRE;
extern const std::map<std::string, std::string, std::less<>> kGuestACPModes;
extern const NameSet kInboxKey;
extern const NameSet kInboxFields;
extern const NameSet kQueueKey;
extern const std::map<std::string, std::string, std::less<>> kMergeMethods;
extern const RE2 kLauncherShape;
extern const RE2 kPlainPath;
extern const RE2 kVersionShape;
extern const RE2 kHostIDRE;
extern const RE2 kShellIDRE;
extern Slots unknown_pause;

// Replaces, in one pass, the ligatures and sharp s that case folding alone leaves apart.
std::string full_fold(std::string_view s);

}  // namespace tolvo::httpapi
