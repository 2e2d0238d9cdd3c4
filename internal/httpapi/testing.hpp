#pragma once
// Test fixtures of the HTTP API: a data folder with a pairing key, and a captured logger.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/recorder.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi::testing {

namespace fs = std::filesystem;

// A fresh data folder, a keeper that made its key there (no key setting), a logger into a
// file, and the built route groups as the serve wiring makes them.
struct Bridge {
  ::tolvo::testing::TempDir tmp{"httpapi-test"};
  fs::path dir = tmp.path();
  std::string key;
  std::shared_ptr<Server> server = std::make_shared<Server>();
  ::tolvo::testing::LogFile log_file;

  Bridge() {
    auto k = pair::Keeper::load(dir, "");
    EXPECT_TRUE(k.has_value());
    server->keeper = *k;
    key = std::string(str::trim(::tolvo::testing::read_file(dir / "key")));
    server->process_log = log_file.logger();
    with_daemon(nullptr);
    server->groups.set(std::make_shared<Paths>(Paths::Deps{}));
    with_guests({});
  }

  // The guest group as the wiring makes it, over deps with this bridge's keeper, clock and
  // guards filled in.
  void with_guests(Guests::Deps deps) {
    Server* s = server.get();
    deps.keeper = server->keeper;
    if (!deps.clock) deps.clock = [s] { return s->now(); };
    if (!deps.log) deps.log = server->process_log;
    deps.acp_session = [s](const std::string& id) { return s->acp_session(id); };
    deps.guards = s;
    if (!deps.private_link) deps.private_link = [s](const net::Request& r) { return s->via_channel(r); };
    server->groups.set(std::make_shared<Guests>(std::move(deps)));
  }

  // The health group as the wiring makes it, over this daemon.
  void with_daemon(std::shared_ptr<daemon::Caller> d) {
    server->groups.set(std::make_shared<Health>(
        Health::Deps{.daemon = std::move(d), .edition = "external", .version = "0.21.0"}));
  }
  std::string process_log() const { return log_file.text(); }
  std::string requests_log() const { return ::tolvo::testing::read_file(dir / "requests.log"); }
};

// A phone's call: the client header and a bearer token.
inline net::Request phone(std::string method, std::string_view target, const std::string& token) {
  net::Request r = net::make_request(std::move(method), target);
  r.headers.set("X-Pelk-Mobile", "1");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  return r;
}

}  // namespace tolvo::httpapi::testing
