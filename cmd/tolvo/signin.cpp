// `tolvo signin`: a tool's own sign-in run here for the Mac that added this computer, which
// sends the start request and one-time codes on standard input and reads every state as a
// JSON line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/tolvo/accounts_cli.hpp"
#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/serve_tasks.hpp"
#include "internal/accounts/toolsignin.hpp"
#include "internal/acp/process.hpp"
#include "internal/acp/spec.hpp"
#include "internal/confdir/confdir.hpp"
#include "lib/base/wake.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::cli {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRequestMost = 16384;  // one line with its newline
constexpr auto kPoll = 150ms;

struct Request {
  std::string label;
  std::string code;
  bool cancel = false;
};

// The request lines. Standard input is read through its descriptor, so that the reader's wait
// can be ended and its thread joined when the sign-in is over; any other stream (in-process
// callers) is read as it is and cannot block.
class Lines {
 public:
  explicit Lines(std::istream& in) : in_(in), fd_(&in == &std::cin ? STDIN_FILENO : -1) {}
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // One line without its newline; nullopt at the end of the input, after stop(), or for a line
  // that is too long.
  std::optional<std::string> next() { return fd_ >= 0 ? next_fd() : next_stream(); }

  // Ends a wait in next(), from another thread.
  void stop() {
    stopped_.store(true);
    wake_.wake();
  }

 private:
  std::optional<std::string> next_stream() {
    std::string line;
    char c;
    while (in_.get(c)) {
      if (c == '\n') return line;
      if (line.size() + 1 >= kRequestMost) return std::nullopt;  // with its newline it would not fit
      line.push_back(c);
    }
    if (line.empty()) return std::nullopt;
    return line;  // the last line may lack its newline
  }

  std::optional<std::string> next_fd() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl + 1 > kRequestMost) return std::nullopt;
        std::string line = buf_.substr(0, nl);
        drop_front(buf_, nl + 1);
        return line;
      }
      if (buf_.size() + 1 > kRequestMost) return std::nullopt;
      if (ended_ || stopped_.load()) break;
      pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_.fd(), .events = POLLIN, .revents = 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ended_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(got));
      std::fill(chunk, chunk + got, '\0');
    }
    if (buf_.empty() || stopped_.load()) return std::nullopt;
    std::string line = std::move(buf_);  // the last line may lack its newline
    buf_.clear();
    return line;
  }

  // Drops the first n bytes, leaving no copy of a code behind in the buffer's old bytes.
  static void drop_front(std::string& s, size_t n) {
    std::fill(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), '\0');
    s.erase(0, n);
  }

  std::istream& in_;
  int fd_;
  WakePipe wake_;
  std::atomic<bool> stopped_{false};
  bool ended_ = false;
  std::string buf_;
};

std::optional<Request> decode(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Request r;
  if (!json::text_member(j, "label", r.label) || !json::text_member(j, "code", r.code) ||
      !json::bool_member(j, "cancel", r.cancel))
    return std::nullopt;
  return r;
}

bool write_line(std::ostream& out, const std::string& line) {
  out << line << '\n' << std::flush;
  return out.good();
}

std::string state_line(const std::string& tool, std::string state, std::string message = {}, std::string code = {}) {
  accounts::ToolState s{.tool = tool, .state = std::move(state), .message = std::move(message), .fail = std::move(code)};
  return json::text(accounts::to_json(s));
}

accounts::FindFn finder(std::string home) {
  return [home = std::move(home)](const std::string& name) { return accounts::find_cli(name, {}, home); };
}

// Codes until a stop, an unreadable line or the end of the input; then the sign-in is stopped.
void read_requests(Lines& in, const std::shared_ptr<accounts::ToolSignIn>& t) {
  while (auto line = in.next()) {
    auto req = decode(*line);
    wipe(*line);
    if (!req || req->cancel) break;
    auto [code, usable] = accounts::clean_code(req->code);
    wipe(req->code);
    // A code nobody waits for changes nothing: the state lines tell what happened.
    if (usable) std::ignore = t->paste(code);
    wipe(code);
  }
  t->cancel();
}

Status run_signin(const std::string& tool, std::istream& in, std::ostream& out) {
  auto dir = TRY(confdir::dir());
  const std::string home = user_home();
  accounts::ToolSignInConfig cfg{.store = accounts::Store::open(dir, {.user_home = home}),
                                 .checks = account_checks(),
                                 .find = finder(home),
                                 .environ = proc::current_env(),
                                 .host = true};

  Lines lines(in);
  std::optional<Request> start;
  if (auto line = lines.next()) start = decode(*line);
  if (!start) {
    std::ignore = write_line(out, state_line(tool, "failed", "The sign-in to start was not readable.", "bad_request"));
    return fail(ErrTold);
  }
  if (!write_line(out, state_line(tool, "starting"))) return fail(ErrTold);

  // Taken only now, so a wait for the first line still ends at a signal as any program does;
  // before any thread starts, so only the watch takes them: a dropped SSH link stops the sign-in.
  EndSignals blocked({SIGINT, SIGTERM, SIGHUP});
  Context ctx = Context::background().child();
  auto watch = TRY(SignalWatch::start(ctx, {SIGINT, SIGTERM, SIGHUP}));

  auto started = accounts::start_tool_sign_in(ctx, cfg, tool, start->label, {});
  if (!started) {
    const auto* f = accounts::as_tool_fail(started.error());
    std::ignore = write_line(out, f ? state_line(tool, "failed", f->msg, f->code)
                                    : state_line(tool, "failed", "This computer could not start the sign-in. Try again.",
                                                 "accounts"));
    return fail(ErrTold);
  }
  std::shared_ptr<accounts::ToolSignIn> t = *started;
  // Owned here: stopped and joined on every way out of the loop below.
  std::jthread reader([&lines, t] { read_requests(lines, t); });
  struct StopReader {
    Lines& lines;
    ~StopReader() { lines.stop(); }
  } stop_reader{lines};

  std::string last;
  for (;;) {
    accounts::ToolState s = t->state();
    std::string line = json::text(accounts::to_json(s));
    if (line != last) {
      if (!write_line(out, line)) {
        t->cancel();
        return fail(ErrTold);
      }
      last = std::move(line);
    }
    if (s.state == "done") return {};
    if (s.over()) return fail(ErrTold);
    std::ignore = t->ended().wait_for(kPoll);  // a tick or the end, whichever comes first
  }
}

}  // namespace

std::string user_home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

accounts::Checks account_checks() {
  accounts::Checks c{.user_home = user_home()};
  c.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  c.runtime.bridge_secrets = acp::bridge_secrets();
  c.runtime.find = [](std::string_view agent) -> std::optional<std::vector<std::string>> {
    auto spec = acp::find(agent);
    if (!spec) return std::nullopt;
    return spec->command;
  };
  return c;
}

Status signin_cli(const std::vector<std::string>& words, std::istream& in, std::ostream& out) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a failed write, not the end of the process
  if (words.empty()) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : accounts::tools(account_checks(), finder(user_home()), true))
      rows.push_back(accounts::to_json(row));
    nlohmann::ordered_json j;
    j["tools"] = std::move(rows);
    if (!write_line(out, json::text(j))) return fail("accounts: standard output could not be written");
    return {};
  }
  if (words.size() != 1 || !accounts::is_provider(words[0]))
    return fail("usage: tolvo signin [claude|codex|grok|cursor|gemini] < requests");
  return run_signin(words[0], in, out);
}

}  // namespace tolvo::cli
