#pragma once
// Terminals of direct threads: one tmux session per thread on the user's tmux server, running a
// login shell in the thread's folder with exactly the thread's environment under a header line,
// owned by a mark so that bridges of different data folders can share one server.
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::term {

inline const Error ErrTarget = Error::sentinel("term: no such terminal");

// "tolvo-acp-" and the first 12 characters of id when they are lower-case hex; else "".
std::string thread_name(std::string_view id);
bool is_thread_name(std::string_view name);

struct Thread {
  std::string name;
  std::string dir;     // absolute; cleaned before use
  std::string header;  // one line, at most 200 characters
  std::vector<std::string> env;
  std::string mark;
};

class Manager {
 public:
  std::string socket;  // tmux -L; empty: the default server
  std::string config;  // tmux -f
  std::string shell;   // the login shell; empty: /bin/sh
  std::string tmp_dir;  // where environment files go; empty: /tmp
  // The environment every tmux client runs with: the bridge's own, less its secrets, so that
  // a server a client starts never holds them.
  std::vector<std::string> client_env;

  // Makes the session unless it exists.
  Status start_thread(const Context& ctx, const Thread& t) const;
  bool has_thread(const Context& ctx, const std::string& name) const;
  Status end_thread(const Context& ctx, const std::string& name) const;
  // The thread sessions owned by mark, in tmux's order.
  std::vector<std::string> threads(const Context& ctx, const std::string& mark) const;
  // Renames sessions of the earlier naming owned by one of accepted to the current name and mark.
  int adopt_legacy_threads(const Context& ctx, const std::vector<std::string>& accepted,
                           const std::string& mark) const;
  // The pane's visible text with colour escapes, trailing line feeds cut.
  Result<std::string> capture(const Context& ctx, const std::string& name) const;
  Status send_key(const Context& ctx, const std::string& name, const std::string& word) const;

  // Runs one tmux command (5 s limit, output trimmed).
  Result<std::string> run(const Context& ctx, const std::vector<std::string>& args) const;
  // The same in folder (when it is one), with PWD set to it. The client environment is used
  // here too: a thread's environment never reaches a tmux client, so it never seeds a server.
  Result<std::string> run_env(const Context& ctx, const std::string& folder,
                              const std::vector<std::string>& args) const;

 private:
  Status start_thread_once(const Context& ctx, const Thread& t) const;
  Result<std::string> exec(const Context& ctx, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& dir, bool trim) const;
};

// The environment file a thread's session sources: created exclusively (0600) with a random
// name in tmp_dir; its path. Leftovers older than 60 s are swept first.
Result<std::string> write_thread_env(const std::string& tmp_dir, const std::vector<std::string>& env,
                                     const std::string& folder, const std::string& header,
                                     const std::string& shell);
// The file's text for these values.
std::string thread_env_text(const std::vector<std::string>& env, const std::string& folder,
                            const std::string& header, const std::string& shell);
void drop_stale_env(const std::string& tmp_dir);

}  // namespace tolvo::term
