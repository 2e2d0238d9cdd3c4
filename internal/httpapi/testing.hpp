#pragma once
// Test fixtures of the HTTP API: a data folder with a pairing key, and a captured logger.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/recorder.hpp"

namespace tolvo::httpapi::testing {

namespace fs = std::filesystem;

// A fresh data folder in TOLVO_DIR, no TOLVO_KEY, and a keeper that made its key there.
struct Bridge {
  fs::path dir;
  std::string key;
  std::shared_ptr<Server> server = std::make_shared<Server>();
  fs::path log_path;
  int log_fd = -1;

  Bridge() {
    char tmpl[] = "/tmp/httpapi-test-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("TOLVO_DIR", dir.c_str(), 1);
    unsetenv("TOLVO_KEY");
    unsetenv("PELK_MOBILE_KEY");
    auto k = pair::Keeper::load();
    EXPECT_TRUE(k.has_value());
    server->Pair = *k;
    std::ifstream in(dir / "key");
    std::getline(in, key);
    log_path = dir / "process.log";
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    server->Log = std::make_shared<log::Logger>(log_fd, log::Level::Info);
    server->Version = "0.21.0";
    server->Edition = "external";
  }
  ~Bridge() {
    ::close(log_fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string process_log() const {
    std::ifstream in(log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string requests_log() const {
    std::ifstream in(dir / "requests.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// A phone's call: the client header and a bearer token.
inline net::Request phone(std::string method, std::string_view target, const std::string& token) {
  net::Request r = net::make_request(std::move(method), target);
  r.headers.set("X-Pelk-Mobile", "1");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  return r;
}

}  // namespace tolvo::httpapi::testing
