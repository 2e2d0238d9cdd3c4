#pragma once
// The desktop app's daemon as the HTTP API sees it: one call in, one reply or failure out.
#include <chrono>
#include <functional>
#include <string>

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

// The option of one call.
struct Opt {
  std::chrono::milliseconds timeout{0};
  std::function<bool(const nlohmann::json&)> match;  // optional matcher of the reply
};

class Caller {
 public:
  virtual ~Caller() = default;
  virtual Result<nlohmann::json> call(const Context& ctx, const nlohmann::json& request, const Opt& opt) = 0;
  virtual nlohmann::json snapshot() = 0;  // the link's state
};

// The daemon of a bridge serving as a host: every call fails at once.
class Absent : public Caller {
 public:
  Result<nlohmann::json> call(const Context&, const nlohmann::json&, const Opt&) override {
    return std::unexpected(failure(Failure{"pelk_quit", "Pelk is not used on this host.", false, ""}));
  }
  nlohmann::json snapshot() override { return nlohmann::json::object(); }
};

}  // namespace tolvo::daemon
