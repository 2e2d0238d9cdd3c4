#pragma once
// The desktop app's daemon as the HTTP API sees it: one call in, one reply or failure out.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::daemon {

// The failure of a daemon call, carried as the detail of the Error the call returns.
struct Failure {
  std::string code;
  std::string text;  // for the person
  bool after_write = false;  // the request had already been sent
  std::string detail;
  const std::string& message() const { return text.empty() ? code : text; }
};

inline Error failure(Failure f) {
  std::string m = f.message();
  return Error::with_detail(std::move(m), std::move(f));
}

// Whether a failed call may still have reached the desktop app: it timed out, or the link
// broke after the request was written. Such a message must not be sent again.
inline bool may_have_sent(const Error& err) {
  const auto* f = err.detail<Failure>();
  return f && (f->code == "timeout" || (f->code == "daemon_unreachable" && f->after_write));
}

// Whether a message type may be sent to the daemon at all.
bool speakable(std::string_view type);
// How careful to be with a type: "read" (asks and changes nothing), "write" or "danger" (deletes,
// uninstalls, signs out, connects or disconnects an outside service).
std::string class_of(std::string_view type);
// A daemon or git text made safe to show or log: token values, long hex runs and quick-tunnel
// addresses replaced, at most 300 bytes.
std::string redact(std::string_view text);

// A judge's verdict on one incoming message: it ends the call, it is progress (the wait starts
// again; this wins over done), or it fails the call.
struct Verdict {
  bool done = false;
  bool more = false;
  std::optional<Error> error{};
};

// The option of one call.
struct Opt {
  std::chrono::milliseconds timeout{0};  // zero or less: 10 s
  std::function<Verdict(const nlohmann::json&)> match;  // empty: the reply table decides
};

// The link's state for health and diagnostics.
struct Snapshot {
  int inflight = 0;        // calls entered and not yet returned
  std::string last_error;  // code of the last failed call, "" after a success
  bool socket = false;     // the daemon's socket file exists
};

class Caller {
 public:
  virtual ~Caller() = default;
  virtual Result<nlohmann::json> call(const Context& ctx, const nlohmann::json& request, const Opt& opt) = 0;
  virtual Snapshot snapshot() = 0;
};

// The sign-in question, offered by the real client only.
class SignIn {
 public:
  virtual ~SignIn() = default;
  // The signed-in e-mail and true; "" and false when not signed in or the question failed.
  virtual std::pair<std::string, bool> call_sign_in(const Context& ctx) = 0;
};

// Files handed to the desktop app, offered by the real client only.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // The path where the daemon stored the file; a Failure otherwise.
  virtual Result<std::string> upload(const Context& ctx, const std::string& filename, const std::string& mime_type,
                                     std::string_view data) = 0;
};

// The daemon of a bridge serving as a host: every call fails at once.
class Absent : public Caller {
 public:
  Result<nlohmann::json> call(const Context&, const nlohmann::json&, const Opt&) override {
    return std::unexpected(failure(Failure{"pelk_quit", "Pelk is not used on this host.", false, ""}));
  }
  Snapshot snapshot() override { return {}; }
};

}  // namespace tolvo::daemon
