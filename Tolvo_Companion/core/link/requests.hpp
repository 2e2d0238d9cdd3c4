#pragma once
// The one way to the bridge: every call goes through send, runs off the executor's thread and
// hands its answer back on it. Each call first checks that this user's program serves the
// connection (listener.hpp); one served by anyone else counts as unanswered and gets nothing.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/executor.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/net/client.hpp"

namespace tolvo::companion {

using Answer = Result<net::ClientResponse>;

// One call to the bridge as a model reads it: the answer when one came, else why none did.
struct Call {
  std::optional<net::ClientResponse> answer{};  // none: no answer at all
  std::string failure{};                        // the transport failure's description
  int status() const { return answer ? answer->status : 0; }
  // A 2xx answer.
  bool ok() const;
  // The "message" of the answer's body, when it is a non-empty text.
  std::optional<std::string> message() const;
  // The body as JSON: null without an answer, discarded when it is not JSON.
  nlohmann::json json() const;
};

class Requests {
 public:
  explicit Requests(Executor& ex);
  // Ends the calls still running and waits for their threads; their answers are dropped.
  ~Requests();
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // For a task: co_await requests.send(req).
  Task<Answer> send(net::ClientRequest req);
  // For a caller without a task: done gets the answer on the executor, unless this object
  // has gone meanwhile.
  void send(net::ClientRequest req, std::function<void(Answer)> done);
  // A call to path with the local key (LocalRequest::make): a POST of body when there is
  // one, else a GET.
  Task<Call> call(std::string path, std::optional<nlohmann::json> body = std::nullopt, double timeout_seconds = 10);

  Executor& executor() const { return ex_; }
  // Calls sent whose answer is not yet posted to the executor.
  size_t in_flight() const { return in_flight_; }

 private:
  Answer fetch(net::ClientRequest& req);
  Executor& ex_;
  Context ctx_ = Context::background().child();
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::atomic<size_t> in_flight_{0};
  TaskGroup group_{std::chrono::seconds(5)};
};

}  // namespace tolvo::companion
