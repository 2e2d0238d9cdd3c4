#pragma once
// Files sent between a phone and this computer's folders or desktops: the two transfer slots
// the whole bridge shares, the upload body, creating a file under the first free name
// beneath an open folder, and the mark of a file that came from elsewhere.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fdpath/fdpath.hpp"
#include "lib/base/error.hpp"
#include "lib/base/refusal.hpp"

namespace tolvo::transfer {

inline constexpr size_t kFileMost = 26214400;    // 25 MiB, after decoding
inline constexpr size_t kUploadBody = 34956628;  // base64 of kFileMost and 4,096 bytes
inline constexpr int kSlots = 2;
inline constexpr int kFreeNamesMost = 999;

extern const Refusal kBusy;
extern const Refusal kBadUpload;
extern const Refusal kTooLarge;
extern const Refusal kNameTaken;

// Every numbered name up to 999 is taken; carries kNameTaken.
extern const Error ErrNoFreeName;

// The transfers running at once. take() never waits.
class Slots {
 public:
  explicit Slots(int n = kSlots) : free_(n) {}
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    void release();

   private:
    friend class Slots;
    explicit Held(Slots* s) : s_(s) {}
    Slots* s_ = nullptr;
  };
  // A slot, or nullopt (answer kBusy) when all are taken.
  std::optional<Held> take();
  int free() const { return free_.load(); }

 private:
  std::atomic<int> free_;
};

struct Upload {
  std::string name;  // safe_name of what was sent
  std::string dir;   // as sent
  std::string data;  // the decoded bytes
};
// The upload body, read through a limit of kUploadBody + 1 bytes so that one past it shows.
// Failures carry kTooLarge (a body past the limit, data past 25 MiB or not base64) or
// kBadUpload (not a JSON object of strings).
Result<Upload> read_upload(std::string_view body);

struct Created {
  fdpath::File file;  // open for writing
  std::string name;
};
// A new file beneath the open folder dirfd: name, else "stem (2).ext" up to 999, mode 0644.
// An existing file is never opened. ErrNoFreeName when all are taken; any other failure of the
// system at once.
Result<Created> create_free(int dirfd, std::string_view name);

// Marks an open file as come from elsewhere (the quarantine attribute, as the Mac writes it);
// a failure leaves it unmarked.
void quarantine(int fd, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The attribute's value: "0081;<seconds, hex, 8 digits at least>;Tolvo Companion;".
std::string quarantine_value(std::chrono::system_clock::time_point now);
// The attribute's name on Linux, where only the user namespace is open to programs.
inline constexpr const char* kQuarantineAttr = "user.com.apple.quarantine";

}  // namespace tolvo::transfer
