#pragma once
// The direct-thread routes: read a thread and its pane, message, stop, interrupt, answer and
// resume it, and the queue and pause routes of every thread.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/runtime.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/tasks.hpp"
#include "internal/httpapi/threads/queue.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/moxel/moxel.hpp"
#include "internal/pane/cache.hpp"
#include "internal/pane/tmux.hpp"
#include "internal/queue/queue.hpp"
#include "lib/base/context.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::accounts {
class Store;
struct Account;
}  // namespace tolvo::accounts
namespace tolvo::confirm {
class Store;
}

namespace tolvo::httpapi {

// A direct start: the new thread, or the step that failed.
using Begun = std::expected<acp::SessionPtr, Refusal>;

// One phone message made from a transcript entry.
struct AcpMessage {
  std::string id;
  int64_t seq = 0;
  std::string role, type, text, ts, tool;
  bool failed = false;
  std::string title, kind, status;
  std::vector<std::string> paths;
  std::string input, output, origin;
};
nlohmann::ordered_json to_json(const AcpMessage& m);

struct AcpTranscript {
  std::vector<AcpMessage> messages;
  std::string generation;
  bool unchanged = false;
  int64_t total = 0;
  bool more = false;
  bool reset = false;
};
nlohmann::ordered_json to_json(const AcpTranscript& t);

std::vector<AcpMessage> acp_messages(const std::vector<acp::Entry>& entries);
std::string acp_tool_name(const acp::ToolInfo& t);
std::string call_safe(std::string_view s);
std::string acp_step_line(const std::string& name, const acp::ToolInfo& t);
// [start, end) of the messages a window gives, and whether the phone's position was unusable.
struct Span {
  size_t start = 0, end = 0;
  bool reset = false;
};
Span acp_window(const std::vector<AcpMessage>& msgs, const moxel::Window& w);
// The window a query asks for; the failure's text is the 400 answer's message.
Result<moxel::Window> transcript_window(const net::Request& r);
// The pane generation a query gives: nullopt for none; false after answering 400.
bool pane_query(net::ResponseWriter& w, const net::Request& r, std::optional<int64_t>& gen);

class LiveHub;  // hub/live.hpp

class Threads {
 public:
  static constexpr std::string_view kName = "threads";
  struct Deps {
    std::shared_ptr<Rows> rows{};
    std::shared_ptr<acp::Runtime> acp{};
    std::shared_ptr<queue::Store> queue{};                  // empty: this Mac keeps no queue
    std::shared_ptr<::tolvo::accounts::Store> accounts{};   // empty: no accounts
    std::shared_ptr<::tolvo::confirm::Store> confirms{};    // empty: one of the group's own
    std::shared_ptr<log::Logger> log{};                     // empty: the default logger
    Required<pane::Runner, "tmux"> tmux{};                  // empty: pane::run
    // The thread queue over the same store; empty: one of the group's own, which tells no hub.
    std::shared_ptr<ThreadQueue> queues{};
    // The live hub, asked for a pass after a change; empty: phones see it at the next pass.
    std::shared_ptr<LiveHub> live{};
    // Ends a thread's terminal (bare id); unset: threads have none.
    Required<std::function<void(const std::string&)>, "term_end"> term_end{};
    // The direct start; unset: a start without an account (the agent's program on PATH, the
    // thread registered, its agent booted in the background with the first message held).
    Required<
        std::function<Begun(const Context&, const acp::Spec&, const std::string& folder,
                            const std::optional<::tolvo::accounts::Account>&, acp::Launch, const std::string& first)>,
        "begin">
        begin{};
    // Carries the old thread's folder identity into a resume's launch; unset: the identity
    // the thread was made with.
    Required<std::function<std::optional<Refusal>(const acp::SessionPtr&, acp::Launch&)>, "goes_on"> goes_on{};
    // The project a resumed thread keeps; unset: its own.
    std::function<std::string(const acp::SessionPtr&)> thread_project{};
    // The workspace's redaction of agent texts; unset: the agent's words as they are.
    Redact redact{};
    // Where a program is; unset: PATH.
    std::function<Result<std::string>(const std::string&)> look_path{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Threads(Deps deps);
  ~Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  using ThreadPtr = acp::SessionPtr;
  void acp_session_get(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void acp_pane(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void acp_message_route(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void acp_stop(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void acp_interrupt(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void acp_answer_route(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void acp_resume(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id);
  void queue_post(net::ResponseWriter& w, net::Request& r);
  void pause_post(net::ResponseWriter& w, net::Request& r);

  AcpTranscript acp_reply(const ThreadPtr& s, const moxel::Window& w, const std::string& have);
  // The files a thread's agent wrote ("acp-" id); empty for an unknown one.
  std::vector<moxel::Wrote> acp_wrote(const std::string& id);
  const std::string& process_tag() const { return process_tag_; }
  // The mark of a thread (bare id) being moved by a resume or an account switch: false when
  // it is marked already.
  bool claim_switch(const std::string& bare);
  void release_switch(const std::string& bare);

 private:
  void queue_changed(const std::string& id);
  // Asks the live hub for a pass now.
  void refresh_stream();
  bool spend_allowed(net::ResponseWriter& w, const net::Request& r, const ThreadPtr& s, std::string_view words);
  nlohmann::ordered_json acp_run(const ThreadPtr& s, const acp::State& st, bool owner);
  std::string term_for(const net::Request& r, const ThreadPtr& s);
  void term_end(const std::string& bare);
  Begun begin(const Context& ctx, const acp::Spec& spec, const std::string& folder,
              const std::optional<::tolvo::accounts::Account>& account, acp::Launch l, const std::string& first);
  std::optional<acp::Spec> spec_for(const std::string& agent) const;
  log::Logger& logger() const;

  const Deps deps_;
  std::string process_tag_;
  std::shared_ptr<::tolvo::confirm::Store> confirms_;
  std::shared_ptr<ThreadQueue> queues_;
  pane::Cache panes_;
  std::mutex mu_;
  std::set<std::string> switching_;
  // Starts of the least start run here; ended with the group.
  Context life_ = Context::background().child();
  TaskGroup tasks_;
};

}  // namespace tolvo::httpapi
