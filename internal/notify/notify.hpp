#pragma once
// Pushes: which changes of an agent thread become notifications, their texts, and each one
// sealed for one phone under that phone's push key, so the relay only ever forwards sealed
// bodies. Also the relay frames that carry pushes and live-activity counts, and whether someone
// is at the Mac (then no push is made). Nothing here talks to the network.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.hpp"

namespace tolvo::notify {

inline constexpr auto kEvery = std::chrono::seconds(30);  // two pushes of one thread and kind
inline constexpr auto kAtMac = std::chrono::seconds(120);  // input idle time under which someone is there
inline constexpr size_t kMaxCollapse = 64;                 // bytes of a collapse key the relay is given
inline constexpr size_t kKeyLen = 32;

inline constexpr int kFlagWorking = 1;
inline constexpr int kFlagNeeds = 2;
inline constexpr int kFlagFailed = 4;
inline constexpr int kFlagDone = 8;

struct Option {
  int n = 0;
  std::string label;
  std::string kind;
};

// One thread as the live hub sees it.
struct Row {
  std::string id;
  std::string name;
  std::string project;
  std::string branch;
  int flags = 0;
  std::string question;
  std::string prompt_id;
  std::vector<Option> options;
};

struct Event {
  std::string kind;  // "needs", "done" or "failed"
  Row row;
};

// A phone's push target. key is the phone's own 32-byte push key.
struct Phone {
  std::string token;
  std::string env;
  std::string key;
  bool decides = false;  // wants "done" and "failed"
  bool action = false;   // wants "needs"
};

// One sealed push for the relay.
struct Push {
  std::string token;
  std::string env;
  std::string sealed;
  std::string collapse;
  std::string category;  // "prompt", "done" or "join"
};

// Fills its argument with random bytes or fails.
using Random = std::function<Status(std::span<uint8_t>)>;
const Random& secure_random();

// A thread row as the threads list hands it to the hub ("id", "name", "projectId", "branch",
// "flags", "prompt" with its "question", "id" and "options"), read loosely: a member missing or
// of another type reads as empty.
Row row_of(const nlohmann::json& row);

// The events a row's change makes: none for a row seen the first time; "needs" before "done"
// or "failed"; "failed" in place of "done".
std::vector<Event> events(const std::optional<Row>& prev, const Row& cur);

// The last non-blank line of a question, trimmed; "" when there is none.
std::string ask_line(std::string_view question);

// Standard base64 of a 12-byte random nonce, the AES-256-GCM ciphertext of plain under key (no
// associated data) and the tag. "notify: key must be 32 bytes" for another key length.
Result<std::string> seal(std::string_view key, std::string_view plain, const Random& random = secure_random());

// The bridge's one push builder. Fields are set before first use and not changed after.
class Notifier {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::function<bool()> present;    // true while someone is at the Mac; unset: never
  std::string computer_id;          // as loaded at start
  std::function<std::string()> id;  // the current computer id; wins when it answers non-empty
  Clock clock;                      // unset: the steady clock
  Random random;                    // unset: the secure random source

  // The pushes of one event, one per phone that wants it. Someone at the Mac: none, and the
  // event is not recorded. Otherwise a thread and kind pushes at most every kEvery, and one
  // ask is pushed once, even when no phone qualified.
  std::vector<Push> pushes(const Event& event, const std::vector<Phone>& phones);

  // Single pushes to one phone; a sealing failure is the failure. Presence, de-duplication and
  // the phone's wishes are not consulted.
  Result<Push> test(const Phone& phone, std::string_view computer_name);
  Result<Push> join(const Phone& phone, std::string_view text, std::string_view collapse);
  Result<Push> notice(const Phone& phone, std::string_view title, std::string_view text, std::string_view collapse);

  // The body of an event as JSON text.
  std::string text(const Event& event);

 private:
  std::string current_id() const;
  Result<Push> single(const Phone& phone, std::string_view title, std::string_view body, std::string collapse,
                      std::string category);

  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
  std::map<std::string, std::string> sent_;
};

// Whether someone is at the Mac: `ioreg` from PATH reports input within kAtMac and an unlocked
// screen. Every failure (no ioreg, an error, past one 3 s deadline for both runs) answers false,
// so pushes go out. env is the child's whole environment (PATH, HOME, LANG).
bool present(const std::vector<std::string>& env);
// The judgement over the two outputs (`ioreg -c IOHIDSystem -d 4`, `ioreg -n Root -d 1`).
bool present(std::string_view idle_out, std::string_view root_out);

// The "push" frame; a collapse key over kMaxCollapse bytes is left out, not shortened.
std::string push_frame(const Push& push);
// The "activity" frame: "needs", "working" and "done" from state (missing counts 0, other keys
// are not sent); computer_id left out when empty.
std::string activity_frame(std::string_view token, std::string_view env, const std::map<std::string, int64_t>& state,
                           std::string_view computer_id, int64_t stale);
// The push token of a "push-gone" frame: 32 to 200 digits or lowercase a to f; else nullopt.
std::optional<std::string> push_gone_token(std::string_view token);

}  // namespace tolvo::notify
