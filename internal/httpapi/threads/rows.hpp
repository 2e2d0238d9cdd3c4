#pragma once
// Direct-thread rows: the one JSON object a phone sees for a thread, the head each row names it
// by, the row flags every producer of rows stores, and the failure answers shared by every
// direct-thread start. Other groups that answer with a thread's row (the starts) use Rows.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/runtime.hpp"
#include "internal/acp/session.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/refusal.hpp"
#include "lib/net/http.hpp"

namespace tolvo::accounts {
class Store;
}

namespace tolvo::httpapi {

// Flag bits of a row's "flags".
inline constexpr int kFlagWorking = 1;
inline constexpr int kFlagInput = 2;
inline constexpr int kFlagFailed = 4;
inline constexpr int kFlagDone = 8;
inline constexpr int kFlagParent = 16;
inline constexpr int kFlagPaused = 32;

int row_flags(const nlohmann::json& row);
int row_flags(std::string_view status, std::string_view activity, std::string_view activity_state, bool prompt,
              bool limited);
std::string session_label(std::string_view status, std::string_view activity, std::string_view activity_state);
std::string desk_label(std::string_view status, std::string_view activity_state);
std::string capital_words(std::string_view s);

// UTC with milliseconds and "Z"; empty for the zero time.
std::string acp_stamp(acp::Time t);
void append_acp_stamp(std::string& out, acp::Time t);
// The first n code points of s.
inline std::string first_chars(std::string_view s, size_t n) { return std::string(pane::clip_chars(s, n)); }
// The tmux session of a thread's terminal: "tolvo-acp-" and the id's first 12 characters when
// those are lower-case hex digits, else "".
std::string thread_term_name(std::string_view bare_id);
// The model a row shows: the offered model's name, else its id; empty without a model (the row
// then shows null).
std::string_view acp_model_shown(const acp::State& st);

// Hides home-folder paths and secrets in a text for phones.
using Redact = std::function<std::string(std::string_view)>;
// The phone text of an agent failure, through redact when given.
std::string acp_text(const Error& err, const Redact& redact = {});
Refusal acp_refusal(const Error& err, const Redact& redact = {});
void write_acp_err(net::ResponseWriter& w, const net::Request& r, const Error& err, const Redact& redact = {});
inline constexpr const char* kThreadSwitching = "This thread is moving to another account. Try again in a moment.";

// An agent whose program is not installed.
Refusal acp_missing(std::string_view agent, std::string_view command);
// The known agents' names in table order, ", "-joined.
std::string acp_names();

// Asks the processor for a row's storage ahead of a walk over it. A row made in one go lies in
// one stretch of the heap from its object on, so a walk over many rows finds the next in cache.
void prefetch_row(const nlohmann::json& row);
// The same for any object's own bytes.
void prefetch_bytes(const void* p, size_t n);

// Builds rows and keeps the heads of threads (the first thing the user asked, followed along
// continuation links) for the life of the process.
class Rows {
 public:
  struct Project {
    std::string id;
    std::string name;
  };
  struct Deps {
    std::shared_ptr<acp::Runtime> acp{};                  // empty: no direct threads
    std::shared_ptr<::tolvo::accounts::Store> accounts{};  // empty: rows carry no account
    // Whether the thread (bare id) has an open terminal; unset: none has.
    Required<std::function<bool(const std::string&)>, "has_term"> has_term{};
    // The thread's project; unset: the project id the thread was started with.
    std::function<Project(const acp::SessionPtr&, const acp::State&)> project{};
    // The guest filter of a row (links to threads outside the guest's limits removed);
    // unset: rows pass as they are.
    Required<std::function<nlohmann::json(const net::Request&, nlohmann::json)>, "guest_row"> guest_row{};
  };

  explicit Rows(Deps deps) : deps_(std::move(deps)) {}

  nlohmann::json acp_row(const acp::SessionPtr& s);
  // Absent (null) without a runtime; oldest start first.
  nlohmann::json acp_rows();
  // Every thread's row, oldest start first, written over the rows set holds from an earlier
  // call: what did not change keeps its storage, so refilling quiet threads allocates nothing.
  void fill_acp_rows(std::vector<nlohmann::json>& set);
  // The row as the calling device may see it.
  nlohmann::json acp_row_for(const net::Request& r, const acp::SessionPtr& s);
  // The desktop-app-shaped view for the workspace handlers; null when there is no such thread.
  nlohmann::json acp_raw(const std::string& id);
  // The thread's head; the view stays good for the life of Rows.
  std::string_view acp_head_hop(const acp::SessionPtr& s, const acp::State& st, int hops);
  std::string_view keep_head(const std::string& bare_id, std::string head);
  bool acp_has_term(const std::string& bare_id) const { return deps_.has_term && deps_.has_term(bare_id); }

  const Deps& deps() const { return deps_; }

 private:
  // What one row's fill reads into and writes from, kept from row to row.
  struct Scratch {
    acp::State st;
    std::string stamp, text;
  };
  void fill_acp_row(nlohmann::json& into, const acp::SessionPtr& s, Scratch& x);

  const Deps deps_;
  std::mutex mu_;
  // Hashed: a pass looks up every thread's head, and a tree of a thousand ids is ten nodes apart
  // in memory per lookup.
  std::unordered_map<std::string, std::string> heads_;
  std::mutex fill_mu_;  // guards fill_
  Scratch fill_;
};

}  // namespace tolvo::httpapi
