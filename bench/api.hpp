#pragma once
// The API object as a bench drives it through the route table: a data folder's pairing key
// (the owner's token), a quiet logger and the guest group.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/log/log.hpp"

namespace tolvo::bench {

struct Api {
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<httpapi::Guests> guests;
  std::shared_ptr<log::Logger> quiet;
  std::string key;  // the pairing key, an owner's bearer token
};

// The daemon's answer to the one question a thread's folder routes ask: the session's record,
// working in dir.
class SessionAt : public daemon::Caller {
 public:
  explicit SessionAt(std::string dir) : dir_(std::move(dir)) {}
  Result<nlohmann::json> call(const Context&, const nlohmann::json& req, const daemon::Opt&) override {
    return nlohmann::json{{"type", "session:get"},
                          {"session", {{"id", req.value("sessionId", "")}, {"worktreePath", dir_}}}};
  }
  daemon::Snapshot snapshot() override { return {}; }

 private:
  std::string dir_;
};

inline Api make_api(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  auto keeper = pair::Keeper::load(data, "");
  if (!keeper) {
    std::fprintf(stderr, "bench: keeper: %s\n", keeper.error().message().c_str());
    std::exit(1);
  }
  std::ifstream kf(data / "key");
  std::string key((std::istreambuf_iterator<char>(kf)), {});
  Api a{std::make_shared<httpapi::Server>(), nullptr,
        std::make_shared<log::Logger>(::open("/dev/null", O_WRONLY), log::Level::Info), std::string(str::trim(key))};
  a.server->keeper = *keeper;
  a.server->process_log = a.quiet;
  a.guests = std::make_shared<httpapi::Guests>(
      httpapi::Guests::Deps{.keeper = *keeper, .log = a.quiet, .guards = a.server.get()});
  a.server->groups.set(a.guests);
  return a;
}

}  // namespace tolvo::bench
