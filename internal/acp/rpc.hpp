#pragma once
// The JSON-RPC 2.0 connection to an agent: one message per line on its standard input and output.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/acp/ring.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::acp {

// Every request on a connection whose agent output has ended fails with this.
inline const Error ErrClosed = Error::sentinel("acp: the agent's connection closed");

// Longest line read from an agent, line feed included; longer lines are skipped whole.
inline constexpr size_t kMaxLine = 64u << 20;

inline constexpr int kCodeMethodNotFound = -32601;
inline constexpr int kCodeInternal = -32603;

// A JSON-RPC error object: what an agent answers with, and what a handler answers an agent with.
struct RPCError {
  int64_t code = 0;
  std::string message;
  nlohmann::json data = nullptr;  // left out when null

  std::string text() const { return fmt::format("acp: {} (code {})", message, code); }
  // As a failure that carries this object (found again with err.detail<RPCError>()).
  Error error() const { return Error::with_detail(text(), *this); }
  nlohmann::json to_json() const;
};

// One answer slot of a waiting call; it holds at most one reply and never blocks the sender.
class ReplySlot {
 public:
  struct Reply {
    std::optional<nlohmann::json> result;  // absent when the answer had no "result"
    std::optional<Error> err;
  };
  void deliver(Reply r);
  // The reply, or nullopt when ctx ended first.
  std::optional<Reply> wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  bool full_ = false;
};

class Conn {
 public:
  // Writes one whole line; the process points it at the agent's standard input.
  using Writer = std::function<Status(std::string_view line)>;
  // Reads up to n bytes into p; 0 at the end of the output, a failure ends reading too.
  using Reader = std::function<Result<size_t>(char* p, size_t n)>;
  // Answers one agent request; effective once, callable from any thread. With err set, the
  // result is ignored.
  using Respond = std::function<void(const nlohmann::json& result, std::optional<RPCError> err)>;
  using OnRequest =
      std::function<void(const nlohmann::json& id, const std::string& method, const nlohmann::json& params, Respond)>;
  using OnNotify = std::function<void(const std::string& method, const nlohmann::json& params)>;

  // junk, when given, receives every output line that is not a protocol message.
  explicit Conn(Writer w, std::shared_ptr<Ring> junk = nullptr);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Handlers run on the reading thread, one line at a time; set them before serve starts.
  void on_request(OnRequest h) { on_request_ = std::move(h); }
  void on_notify(OnNotify h) { on_notify_ = std::move(h); }

  // Writes a request with the next id (1, 2, ...) and returns where its answer arrives.
  Result<std::shared_ptr<ReplySlot>> send(const std::string& method, const nlohmann::json& params);
  // Sends and waits for the answer or the end of ctx; the result is not read.
  Status call(const Context& ctx, const std::string& method, const nlohmann::json& params);
  // As call, decoding the result into out; a null result leaves out as it is.
  template <class T>
  Status call(const Context& ctx, const std::string& method, const nlohmann::json& params, T& out) {
    std::optional<nlohmann::json> r = TRY(call_result(ctx, method, params));
    if (!r) return failf("acp: bad {} result: no result", method);
    if (r->is_null()) return {};
    try {
      r->get_to(out);
    } catch (const nlohmann::json::exception& e) {
      return failf("acp: bad {} result: {}", method, e.what());
    }
    return {};
  }
  Status notify(const std::string& method, const nlohmann::json& params);

  // The reading loop: handles every line until the output ends or fails, then closes the
  // connection and fails every waiting call with ErrClosed.
  void serve(const Reader& read);
  bool is_closed() const;

 private:
  // One line as the reading loop sees it (white space at both ends already trimmed).
  void handle(std::string_view line);
  Result<std::optional<nlohmann::json>> call_result(const Context& ctx, const std::string& method,
                                                    const nlohmann::json& params);
  // The writing side, shared with respond functions that may outlive the connection.
  struct Out {
    Writer w;
    std::mutex mu;  // keeps every line one uninterrupted write
    Status write(nlohmann::json msg);
  };
  Status write(nlohmann::json msg) { return out_->write(std::move(msg)); }
  void junk(std::string_view line);

  std::shared_ptr<Out> out_;
  std::shared_ptr<Ring> junk_;
  OnRequest on_request_;
  OnNotify on_notify_;
  mutable std::mutex mu_;  // next_, pending_, closed_
  int64_t next_ = 0;
  std::map<int64_t, std::shared_ptr<ReplySlot>> pending_;
  bool closed_ = false;
};

}  // namespace tolvo::acp
