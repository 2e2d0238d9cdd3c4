#pragma once
// Shared desktops for phones: this computer's own screen, a session's sandbox desktop and the
// owner's saved VNC and RDP desktops, each watched as a frame stream, driven by input batches
// or an input stream, controlled by one device, and (the screen and sandboxes) sent files both
// ways. The companion switches sharing and keeps the remote desktops' list.
//
// Lock: mu_ guards the helper's info cache only, never held while the helper runs.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fdpath/fdpath.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/httpapi/uploads/uploads.hpp"
#include "internal/pair/pair.hpp"
#include "internal/remote/remote.hpp"
#include "internal/sandbox/boxes.hpp"
#include "internal/screen/screen.hpp"
#include "internal/transfer/transfer.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;
class RevokedWatch;

inline constexpr size_t kScreenInBody = 65536;
inline constexpr size_t kScreenInMax = 256;

// One input request's body, and one line of an input stream.
struct InputBatch {
  std::string display;
  std::vector<screen::Event> events;
  bool claim = false;
  bool release = false;
  int64_t seq = 0;
};
// One JSON value as a batch; nullopt when it does not decode or holds a key the batch (or an
// event) does not know. seq is filled as far as it could be read.
std::optional<InputBatch> decode_batch(std::string_view text, int64_t* seq = nullptr);

// The outcome of one batch.
struct Applied {
  int status = 200;
  std::string code, message;
  int sent = 0;
};
Applied apply_input(screen::Desktop& d, const pair::Identity& who, InputBatch b, bool one_display);
// One stream line: a release, a claim alone, or a batch; also whether who controls afterwards.
std::pair<Applied, bool> apply_line(screen::Desktop& d, const pair::Identity& who, const InputBatch& b,
                                    bool one_display);
// Whether a batch may go on a stream, ordered or plain.
bool line_passes(const InputBatch& b, bool ordered);
// Whether the request's Content-Type asks for ordered control.
bool ordered_request(const net::Request& r);
// A query number: 0 when absent, unparsed or 0, else clamped to [lo, hi].
int query_int(std::string_view raw, int lo, int hi);
// Where the open file lies now; "" when that cannot be told.
std::string opened_path(const fdpath::File& f);
// 200 {"data": base64, "name", "size"}.
void send_file(net::ResponseWriter& w, const std::string& name, const std::string& bytes);
// A failure's text for one log line: 200 bytes and "…" at most, control characters as spaces.
std::string clip_err(std::string_view text);

class Screens {
 public:
  static constexpr std::string_view kName = "screens";

  // The owner-setup gate's answer: refused while a setup code shows; else the start step's
  // failure, or a release that counts the watch off once.
  struct Gated {
    bool refused = false;
    std::function<void()> release;
    std::optional<Error> err;
  };

  struct Deps {
    const Guards* guards = nullptr;
    // This computer's screen; unset when no helper was found or on a host.
    std::shared_ptr<screen::Desktop> screen{};
    std::string screen_helper;
    std::function<bool()> screen_on{};         // unset: off
    std::function<Status(bool)> set_screen{};  // unset: no switch
    std::shared_ptr<sandbox::Boxes> sandboxes{};  // unset: no sandboxes
    std::shared_ptr<remote::Manager> remotes{};      // unset (with remote_store): no remote desktops
    std::shared_ptr<remote::Store> remote_store{};
    Required<std::function<Gated(const std::function<Status()>&)>, "watch_gated">
        watch_gated{};  // unset: never refused
    Required<std::function<std::unique_ptr<RevokedWatch>(const net::Request&, const pair::Identity&)>, "revoked">
        revoked{};
    // A session's record (null when unknown); a desktop-app link failure as the error.
    Required<std::function<Result<nlohmann::json>(const Context&, const std::string&)>, "lookup_session">
        lookup_session{};
    // The ids of the desktop app's running sessions.
    Required<std::function<Result<std::vector<std::string>>(const Context&)>, "running"> running{};
    // Whether a direct thread works now.
    Required<std::function<bool(const std::string&)>, "acp_working"> acp_working{};
    std::shared_ptr<transfer::Slots> slots{};
    folders::Places places;  // the home folder (links resolved) and the data folder
    Context base = Context::background();  // ends with the bridge
    std::chrono::milliseconds reap_every{0};  // zero: 60 s
    std::shared_ptr<log::Logger> log{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Screens(Deps deps);

  // ---- this computer's screen ----
  void screen_get(net::ResponseWriter& w, net::Request& r);
  void screen_stream(net::ResponseWriter& w, net::Request& r);
  void screen_input(net::ResponseWriter& w, net::Request& r);
  void screen_claim(net::ResponseWriter& w, net::Request& r);
  void screen_input_stream(net::ResponseWriter& w, net::Request& r);
  void screen_lag(net::ResponseWriter& w, net::Request& r);
  void screen_upload(net::ResponseWriter& w, net::Request& r);
  void screen_files(net::ResponseWriter& w, net::Request& r);
  void screen_file(net::ResponseWriter& w, net::Request& r);
  void companion_screen(net::ResponseWriter& w, net::Request& r);
  void companion_screen_stop(net::ResponseWriter& w, net::Request& r);
  // The companion status's "screen" block.
  nlohmann::json screen_status(const Context& ctx);
  // Whether a device watches the screen now.
  bool screen_watched();

  // ---- sandboxes ----
  void sandbox_get(net::ResponseWriter& w, net::Request& r);
  void sandbox_post(net::ResponseWriter& w, net::Request& r);
  void sandbox_stream(net::ResponseWriter& w, net::Request& r);
  void sandbox_input(net::ResponseWriter& w, net::Request& r);
  void sandbox_claim(net::ResponseWriter& w, net::Request& r);
  void sandbox_input_stream(net::ResponseWriter& w, net::Request& r);
  void sandbox_lag(net::ResponseWriter& w, net::Request& r);
  void sandbox_upload(net::ResponseWriter& w, net::Request& r);
  void sandbox_file_list(net::ResponseWriter& w, net::Request& r);
  void sandbox_file(net::ResponseWriter& w, net::Request& r);
  // Stops idle sandboxes every minute until ctx ends; the first pass a minute after the start.
  void reap_sandboxes(const Context& ctx);
  // The reaper's busy test of one pass: the running list read once, at the first question.
  std::function<bool(const std::string&)> session_working(const Context& ctx);

  // ---- remote desktops ----
  void remotes_get(net::ResponseWriter& w, net::Request& r);
  void remote_stream(net::ResponseWriter& w, net::Request& r);
  void remote_input(net::ResponseWriter& w, net::Request& r);
  void remote_claim(net::ResponseWriter& w, net::Request& r);
  void remote_input_stream(net::ResponseWriter& w, net::Request& r);
  void remote_lag(net::ResponseWriter& w, net::Request& r);
  void companion_remotes(net::ResponseWriter& w, net::Request& r);
  void companion_remote_test(net::ResponseWriter& w, net::Request& r);
  void companion_remote_add(net::ResponseWriter& w, net::Request& r);
  void companion_remote_remove(net::ResponseWriter& w, net::Request& r);

  // ---- every desktop, after its gate ----
  void stream_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who,
                      const std::string& display);
  void input_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who,
                     bool one_display);
  void claim_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who);
  void input_stream(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who,
                    bool one_display);
  void lag_desktop(net::ResponseWriter& w, net::Request& r, screen::Desktop& d, const pair::Identity& who);

  // The helper's "info" answer, kept 5 s.
  struct Info {
    bool screen = false, input = false;
    nlohmann::json displays = nlohmann::json::array();
  };
  std::optional<Info> read_screen_info(const Context& ctx);

 private:
  std::optional<pair::Identity> who(const net::Request& r) const;
  bool via_channel(const net::Request& r) const;
  std::optional<pair::Identity> mac_screen(net::ResponseWriter& w, net::Request& r);
  std::optional<std::string> sandbox_for(net::ResponseWriter& w, net::Request& r);
  struct SandboxDesk {
    std::shared_ptr<screen::Desktop> desk;
    std::string session;
    pair::Identity who;
  };
  std::optional<SandboxDesk> sandbox_desktop(net::ResponseWriter& w, net::Request& r);
  std::optional<std::string> sandbox_files(net::ResponseWriter& w, net::Request& r);
  struct RemoteDesk {
    std::shared_ptr<screen::Desktop> desk;
    pair::Identity who;
  };
  std::optional<RemoteDesk> remote_desktop(net::ResponseWriter& w, net::Request& r);
  bool remote_local(net::ResponseWriter& w, net::Request& r);
  bool screen_is_on() const { return deps_.screen_on && deps_.screen_on(); }
  void forget_info();
  std::shared_ptr<log::Logger> logger() const;

  const Deps deps_;
  UploadSaver saver_;
  std::mutex mu_;
  std::optional<Info> info_;                    // [mu_]
  std::chrono::steady_clock::time_point info_at_{};  // [mu_]
};

}  // namespace tolvo::httpapi
