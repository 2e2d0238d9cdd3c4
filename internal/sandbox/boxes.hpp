#pragma once
// What the bridge's routes ask of the sandbox manager: the per-session containers with their
// desktops, their start, stop, keep and reap, and the files inside them. sandbox::Manager
// (sandbox_manager.hpp) implements it; while none is made, the sandbox routes answer that this
// computer has none.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::screen {
class Desktop;
}

namespace tolvo::sandbox {

inline const Error ErrNotFound = Error::sentinel("sandbox: none for that session");

// One session's sandbox as phones see it.
struct Status {
  std::string state = "none";
  std::string runtime, message, reason;
  bool keep = false;
  std::vector<std::string> watching;
  std::string control;
  bool agent = false;
  std::string step;
  double progress = 0;  // 0 to 1
};

// One file in a sandbox (or on this computer, in the screen's list).
struct File {
  std::string path, name;
  int64_t size = 0;
  std::string modified;  // RFC 3339
};

// A session's box as the routes see it: whether it runs, and its desktop once it does.
struct BoxView {
  bool running = false;
  std::shared_ptr<screen::Desktop> desktop;
};

class Boxes {
 public:
  virtual ~Boxes() = default;
  virtual Status status(const std::string& session) = 0;
  // Records the start and brings the box up in the background under ctx.
  virtual ::tolvo::Status start(const Context& ctx, const std::string& session, bool keep) = 0;
  // Sets the keep flag to save, then stops, removing the container unless save.
  virtual ::tolvo::Status stop_as(const Context& ctx, const std::string& session, bool save) = 0;
  virtual ::tolvo::Status end(const Context& ctx, const std::string& session, bool remove) = 0;
  virtual ::tolvo::Status set_keep(const std::string& session, bool keep) = 0;
  virtual BoxView box(const std::string& session) = 0;
  virtual void touch(const std::string& session) = 0;
  // Stops the running boxes idle for 30 minutes that nobody watches and busy does not keep.
  virtual void reap(const Context& ctx, std::chrono::system_clock::time_point now,
                    const std::function<bool(const std::string&)>& busy) = 0;
  // The file's path in the box.
  virtual Result<std::string> put(const Context& ctx, const std::string& session, const std::string& name,
                                  const std::string& data) = 0;
  virtual Result<std::vector<File>> files(const Context& ctx, const std::string& session) = 0;
  virtual Result<std::string> get(const Context& ctx, const std::string& session, const std::string& path) = 0;
};

}  // namespace tolvo::sandbox
