#pragma once
// A stand-in bridge for companion tests: a loopback HTTP server that records every request
// and answers from a table set by the test (exact statuses, odd bodies, slow answers).
// Aim the companion at it with TOLVO_TEST_PORT (port()).
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/net/testing/testutil.hpp"

namespace tolvo::companion::testing {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  net::Headers headers;
  std::string body;
};

struct Canned {
  int status = 200;  // 0: the connection is closed with no answer
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};

class FakeBridge {
 public:
  // Unlisted requests get a 404 with the bridge's error form.
  FakeBridge();
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  // Answers for "METHOD /path" (the query is not part of the match); a list is used in turn,
  // its last answer repeating.
  void answer(const std::string& method_path, Canned c);
  void answer(const std::string& method_path, std::vector<Canned> list);

  int port() const { return server_.port; }
  std::vector<Recorded> requests() const;
  // Requests whose "METHOD /path" is method_path.
  std::vector<Recorded> requests(const std::string& method_path) const;
  // Waits until n requests of method_path have come.
  bool wait_for(const std::string& method_path, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void serve(net::ResponseWriter& w, net::Request& r);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Canned>> answers_;  // [mu_]
  std::map<std::string, size_t> used_;                  // [mu_]
  std::vector<Recorded> log_;                           // [mu_]
  net::testing::TestServer server_;
};

}  // namespace tolvo::companion::testing
