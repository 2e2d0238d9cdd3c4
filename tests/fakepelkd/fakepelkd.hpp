#pragma once
// Runs the FakePelkd program (a stand-in for the desktop app's daemon) for a test and scripts
// it: replies per request type, pushes, drops, refusals and upload answers. Each command is
// applied by the daemon before the call returns.
//
//   FakePelkd d({.home = tmp.path()});
//   d.script("session:get", {{{"send", {{"type", "session:get"}, {"session", {{"id", "$sessionId"}}}}}}});
//   ... call the bridge ...
//   auto req = d.wait_request("session:get");
//
// Steps of a script, run in order on the connection that sent the request:
//   {"send": obj}    a text message (strings "$key" become the request's value of key)
//   {"binary": obj}  the same as a binary message     {"raw": "text"}  a text message as given
//   {"big": bytes}   a JSON message of that many bytes {"wait_ms": n}  a pause before the next
//   {"drop": true}   ends the connection without a close frame
//   {"close": code}  a close frame, then the end
//   {"run": {"argv": [...], "in": "worktreePath"}}  runs a program in the folder the request
//                    names under that key (the request in FAKEPELKD_REQUEST) and sends its
//                    standard output as one text message: a script that runs git and prints
//                    the reply
// Two creations at once (another phone's answer comes first, then ours is cancelled):
//   d.script("session:create", {{{"send", {{"type", "session:creating"}, {"requestId", "$requestId"}}}},
//                                {{"send", {{"type", "session:created"}, {"requestId", "other"}}}},
//                                {{"wait_ms", 50}},
//                                {{"send", {{"type", "session:create-cancelled"}, {"requestId", "$requestId"}}}}});
// and d.push(msg) sends a message on every open connection at once, between replies or during one.
// An empty list of steps makes the daemon hang on that request. Unscripted: "ping" gets
// "pong", "auth0:getStatus" a signed-in "auth0:status", anything else an "error" carrying
// "originalType".
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::fakepelkd {

using namespace std::chrono_literals;

struct Options {
  std::filesystem::path home{};  // the temporary HOME; ~/.vrisk is made inside
  std::string edition = "external";
  bool unix_socket = true;
  bool tcp = true;
  bool port_file = true;
  int port = 0;  // 0: a free one
  std::string token{};  // VRISK_WS_TOKEN; empty: 64 random hex digits
  // Runs the program through <home>/Applications/Pelk.app/Contents/MacOS/FakePelkd, so that a
  // process listing shows the desktop app's bundle.
  bool in_bundle = false;
};

class FakePelkd {
 public:
  // Starts the program and waits until it listens; throws std::runtime_error when it cannot.
  explicit FakePelkd(Options opt);
  ~FakePelkd();  // ends the program; its socket and port files go with it
  FakePelkd(const FakePelkd&) = delete;
  FakePelkd& operator=(const FakePelkd&) = delete;

  int pid() const;
  int port() const;  // 0 without TCP
  const std::string& token() const;
  std::filesystem::path socket_path() const;
  std::filesystem::path port_path() const;

  // Replies for requests of type (whose keys hold the values of when), used times times
  // (-1: always). Scripts are tried in the order given; the first that fits is used.
  void script(const std::string& type, nlohmann::json steps, int times = -1,
              nlohmann::json when = nlohmann::json::object());
  void clear();                       // forgets every script
  void push(const nlohmann::json& msg);  // to every open connection, now
  void drop();                        // ends every open connection without a close frame
  void hello(bool on);                // "server:hello" on connect (on by default)
  void refuse(int count);             // answers the next count upgrades 503
  // The next uploads are answered with status and body as given; reset_upload() stores files.
  void upload_answer(int status, const std::string& body);
  void reset_upload();
  // Ends the program now (the destructor does it otherwise).
  void stop();

  // Every event the program reported, in order: {"event": "connect"|"request"|"upload"|
  // "close"|"disconnect"|"refused"|"dropped"|"upload_request", ...}. A request event holds
  // "msg" (the decoded request), "text" (as sent), "via" ("unix" or "tcp") and "conn".
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> requests() const;  // the "msg" of each request event
  std::vector<nlohmann::json> connects() const;  // the connect events
  // The first request event of type not yet taken by an earlier wait, waiting up to timeout.
  std::optional<nlohmann::json> wait_request(const std::string& type, std::chrono::milliseconds timeout = 5s);
  // The first event of that kind after the given index, waiting up to timeout.
  std::optional<nlohmann::json> wait_event(const std::string& kind, size_t after = 0,
                                           std::chrono::milliseconds timeout = 5s);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The path of the built FakePelkd program.
std::filesystem::path program();

}  // namespace tolvo::fakepelkd
