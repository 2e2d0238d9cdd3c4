#include "internal/sandbox/proxy.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/sandbox/image_tree.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::sandbox {

extern const std::string_view kBrowserToolsJson;  // browser-tools.json, embedded

namespace {

using ojson = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr size_t kAgentFirst = 64 * 1024;
constexpr size_t kAgentMost = 16 * 1024 * 1024;
constexpr size_t kUpstreamFirst = 1024 * 1024;
constexpr size_t kReadPiece = 64 * 1024;
constexpr auto kTouchEvery = std::chrono::seconds(15);
constexpr std::string_view kInitId = "\"tolvo-init\"";

constexpr std::string_view kDesktopInstructions =
    "Desktop mode: a sandbox Linux computer of this session's own (Debian, with a desktop), on the person's Mac "
    "but apart from it, which the person can watch and take over from their phone. Work there as on your own "
    "machine: desktop_run runs shell commands (sudo needs no password, so apt-get installs what you need; Python, "
    "Node.js, compilers, git and gh are there), desktop_read_file, desktop_write_file and desktop_list_files handle "
    "files, and desktop_run with background starts servers. The browser_ tools drive the Google Chrome on that "
    "desktop, which the person sees. The desktop_ screen tools see and drive everything else: take a screenshot "
    "first, and use its pixels as coordinates. The person can take control at any time; while they hold it, "
    "actions that touch the screen or the browser are refused until they give it back.";
constexpr std::string_view kBrowserInstructions =
    "A browser on this session's sandbox desktop, a Linux desktop on the person's Mac that they can watch from "
    "their phone. The sandbox starts on the first browser call.";

constexpr std::string_view kNotStarted = "The sandbox's browser tool did not start.";
constexpr std::string_view kNoAnswer = "The sandbox's browser tool did not answer.";
constexpr std::string_view kWriteFailed = "The sandbox's browser stopped. Try again.";
constexpr std::string_view kStopped = "The sandbox stopped. Call the tool again to start it.";

bool desktop(std::string_view kind) { return kind == "desktop"; }

// The lines of a file descriptor, without their "\n" or "\r\n". The buffer starts at first
// bytes; a line longer than most (0: no bound) is a failure.
class FdLines {
 public:
  enum class Got { Line, End, Timeout, TooLong, Failed };
  FdLines(int fd, size_t first, size_t most) : fd_(fd), first_(first), most_(most) {}

  Got next(std::string& line, std::optional<Steady::time_point> deadline = std::nullopt) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        take(line, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Got::Line;
      }
      scanned_ = buf_.size();
      if (ended_) {
        if (buf_.empty()) return Got::End;
        take(line, buf_.size());
        buf_.clear();
        scanned_ = 0;
        return Got::Line;
      }
      if (most_ != 0 && buf_.size() >= most_) return Got::TooLong;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now());
        if (left.count() <= 0) return Got::Timeout;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (r < 0 && errno != EINTR) return Got::Failed;
        if (r <= 0) continue;
      }
      // A pipe hands over at most its own buffer per read: reading in pieces of that size
      // keeps each read from filling a room it cannot use.
      if (buf_.capacity() < first_) buf_.reserve(first_);
      size_t room = kReadPiece;
      if (most_ != 0) room = std::min(room, most_ - buf_.size());
      size_t old = buf_.size();
      buf_.resize(old + room);
      ssize_t n = ::read(fd_, buf_.data() + old, room);
      buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n == 0) ended_ = true;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return Got::Failed;
    }
  }

 private:
  void take(std::string& line, size_t end) {
    size_t e = end;
    while (e > 0 && (buf_[e - 1] == '\r' || buf_[e - 1] == '\n')) --e;
    line.assign(buf_, 0, e);
  }
  int fd_;
  size_t first_, most_;
  std::string buf_;
  size_t scanned_ = 0;
  bool ended_ = false;
};

bool blank(std::string_view s) { return str::trim(s).empty(); }

class ExecProcess final : public Process {
 public:
  explicit ExecProcess(proc::Child child) : child_(std::move(child)) {
    auto fds = child_.release_pipes();
    in_ = fds[0];
    out_ = fds[1];
  }
  ~ExecProcess() override {
    {
      std::lock_guard in(in_mu_);
      if (in_ >= 0) ::close(in_);
    }
    if (out_ >= 0) ::close(out_);
    // The child object kills and reaps a child still running.
  }

  void kill() override {
    {
      std::lock_guard l(mu_);
      if (child_.running()) std::ignore = child_.signal(SIGKILL);
    }
    // A write blocked on a full pipe fails once its reader is gone, so this lock comes free.
    std::lock_guard in(in_mu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  Status write(std::string_view bytes) override {
    std::lock_guard in(in_mu_);
    if (in_ < 0) return fail("sandbox: the tool server's input is closed");
    while (!bytes.empty()) {
      ssize_t n = proc::write_no_sigpipe(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("sandbox: the tool server's input is closed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  int stdout_fd() const override { return out_; }

  Status wait() override {
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      {
        std::lock_guard l(mu_);
        auto r = child_.wait_for(std::chrono::milliseconds(0));
        if (!r) return fail(r.error());
        if (*r) return {};
      }
      std::this_thread::sleep_for(step);
      step = std::min(step * 2, std::chrono::milliseconds(20));
    }
  }

 private:
  std::mutex mu_;  // the child's state: a signal never meets a reaped pid
  proc::Child child_;
  std::mutex in_mu_;
  int in_ = -1;  // [in_mu_]
  int out_ = -1;
};

// The tool lists of both kinds, as result texts of tools/list.
struct Lists {
  std::string desktop_mode;  // the desktop tools, then the browser tools
  std::string browser_result, desktop_result;
};

std::string_view tree_file(std::string_view path) {
  for (const auto& f : image_tree()) {
    if (f.path == path) return f.body;
  }
  return {};
}

std::string tools_result(std::string_view list) {
  try {
    ojson r = ojson::object();
    r["tools"] = ojson::parse(list);
    return json::text(r);
  } catch (const std::exception&) {
    return {};  // the answer cannot be encoded: it is dropped
  }
}

const Lists& lists() {
  static const Lists l = [] {
    Lists out;
    std::string_view desk = desktop_tools();
    out.desktop_mode = std::string(desk);
    try {
      ojson d = ojson::parse(desk), b = ojson::parse(browser_tools());
      if (d.is_array() && b.is_array()) {
        for (auto& t : b) d.push_back(std::move(t));
        out.desktop_mode = json::text(d);
      }
    } catch (const std::exception&) {
    }
    out.browser_result = tools_result(browser_tools());
    out.desktop_result = tools_result(out.desktop_mode);
    return out;
  }();
  return l;
}

std::string init_result(std::string_view kind, const std::string& params) {
  std::string version(kProtocolVersion);
  try {
    auto p = nlohmann::json::parse(params);
    if (p.is_object()) {
      auto it = p.find("protocolVersion");
      if (it != p.end() && it->is_string() && !it->get<std::string>().empty()) version = it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  ojson r = ojson::object();
  r["protocolVersion"] = version;
  r["capabilities"] = {{"tools", {{"listChanged", false}}}};
  r["serverInfo"] = desktop(kind) ? ojson{{"name", "tolvo-desktop"}, {"version", "1"}}
                                  : ojson{{"name", "tolvo-sandbox-browser"}, {"version", "0.0.83"}};
  r["instructions"] = desktop(kind) ? kDesktopInstructions : kBrowserInstructions;
  return json::text(r);
}

}  // namespace

std::string_view browser_tools() { return kBrowserToolsJson; }
std::string_view desktop_tools() { return tree_file("desktop-tools.json"); }

std::string_view tools_of(std::string_view kind) {
  return desktop(kind) ? std::string_view(lists().desktop_mode) : browser_tools();
}

Result<std::shared_ptr<Process>> start_process(const std::vector<std::string>& argv) {
  proc::Spec spec;
  spec.argv = argv;
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Null;
  spec.own_group = true;  // a kill reaches what the client started
  auto child = TRY(proc::Child::start(spec));
  return std::shared_ptr<Process>(std::make_shared<ExecProcess>(std::move(child)));
}

// The members of one line that the proxy looks at. The id is its JSON text: the number 1 and
// the string "1" stay apart.
struct Proxy::Message {
  bool has_id = false;
  std::string id;
  bool has_method = false;
  std::string method;
  bool has_error = false;
};

namespace {

// Reads the top-level members of one line without decoding the rest, which may be a
// screenshot of several megabytes: the other members are only checked for their shape, and
// the upstream or the agent reads them in full.
class Skim {
 public:
  explicit Skim(std::string_view s) : s_(s) {}

  // Whether the line is one object (or null), with m filled from it.
  template <class M>
  bool top(M& m) {
    ws();
    if (s_.substr(i_).starts_with("null")) {
      i_ += 4;
      ws();
      return i_ == s_.size();
    }
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return rest();
    for (;;) {
      ws();
      std::string_view key_raw;
      if (peek() != '"' || !string(key_raw)) return false;
      std::string key = text(key_raw);
      ws();
      if (!eat(':')) return false;
      ws();
      std::string_view raw;
      char first = peek();
      if (!value(raw)) return false;
      bool container = first == '{' || first == '[';
      bool null = raw == "null";
      if (key == "id") {
        if (container) return false;
        m.has_id = true;
        m.id = std::string(raw);
      } else if (key == "method" || key == "jsonrpc") {
        if (!null && first != '"') return false;
        if (key == "method") {
          m.has_method = !null;
          m.method = null ? "" : text(raw);
        }
      } else if (key == "error") {
        m.has_error = !null;
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) return rest();
      return false;
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool rest() {
    ws();
    return i_ == s_.size();
  }
  // A string from its opening quote, escapes skipped over.
  bool string(std::string_view& raw) {
    size_t from = i_++;
    // Two memchr passes: the next quote, then whether an escape comes before it.
    const char* base = s_.data();
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char* q = static_cast<const char*>(std::memchr(base + i_, '"', s_.size() - i_));
      if (!q) return false;
      const char* esc = static_cast<const char*>(std::memchr(base + i_, '\\', static_cast<size_t>(q - (base + i_))));
      if (esc) {
        i_ = static_cast<size_t>(esc - base) + 2;
        continue;
      }
      i_ = static_cast<size_t>(q - base) + 1;
      raw = s_.substr(from, i_ - from);
      return true;
    }
  }
  bool value(std::string_view& raw) {
    size_t from = i_;
    char c = peek();
    if (c == '"') return string(raw);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          std::string_view skipped;
          if (!string(skipped)) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
        if (depth == 0) {
          raw = s_.substr(from, i_ - from);
          return true;
        }
      }
      return false;
    }
    // A number or a literal, checked by the full reader (it is short).
    while (i_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
    raw = s_.substr(from, i_ - from);
    if (raw.empty()) return false;
    auto j = nlohmann::json::parse(raw, nullptr, false);
    return !j.is_discarded() && !j.is_string() && !j.is_object() && !j.is_array();
  }
  static std::string text(std::string_view raw) {
    auto j = nlohmann::json::parse(raw, nullptr, false);
    return tolvo::json::string_or_empty(j);
  }
  std::string_view s_;
  size_t i_ = 0;
};

template <class M>
bool decode(std::string_view text, M& m) {
  Skim sk(text);
  return sk.top(m);
}

}  // namespace

Proxy::~Proxy() {
  std::shared_ptr<Process> up;
  {
    std::lock_guard l(mu_);
    up = up_;
  }
  if (up) up->kill();
  tasks_.join();
}

Status Proxy::run(const Context& ctx) {
  FdLines lines(in, kAgentFirst, kAgentMost);
  Status result;
  for (;;) {
    std::string line;
    auto got = lines.next(line);
    if (got == FdLines::Got::Line) {
      if (blank(line)) continue;
      Message m;
      if (!decode(line, m)) continue;
      handle(ctx, line, m);
      continue;
    }
    if (got == FdLines::Got::TooLong) result = fail("sandbox: a line from the agent is over 16 MiB");
    if (got == FdLines::Got::Failed) result = fail(Error::format("sandbox: reading the agent's lines: errno {}", errno));
    break;
  }
  std::shared_ptr<Process> up;
  {
    std::lock_guard l(mu_);
    up = up_;
  }
  if (up) up->kill();
  return result;
}

void Proxy::handle(const Context& ctx, const std::string& line, const Message& m) {
  std::shared_ptr<Process> up;
  {
    std::lock_guard l(mu_);
    up = up_;
  }
  if (up) {
    forward(up, line, m);
    return;
  }
  const std::string& method = m.method;
  if (method == "initialize") {
    std::string params;
    try {
      auto j = ojson::parse(line);
      if (auto it = j.find("params"); it != j.end() && !it->is_null()) params = json::text(*it);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard l(mu_);
      init_ = params;
    }
    if (m.has_id) answer(m.id, init_result(kind, params));
    return;
  }
  if (!m.has_id) return;  // notifications, and requests without an id
  if (method == "ping") return answer(m.id, "{}");
  if (method == "tools/list") {
    const std::string& r = desktop(kind) ? lists().desktop_result : lists().browser_result;
    if (!r.empty()) answer(m.id, r);
    return;
  }
  if (method == "prompts/list") return answer(m.id, "{\"prompts\":[]}");
  if (method == "resources/list") return answer(m.id, "{\"resources\":[]}");
  if (method == "resources/templates/list") return answer(m.id, "{\"resourceTemplates\":[]}");
  if (method == "tools/call") {
    auto p = connect(ctx);
    if (!p) return answer_error(m.id, -32000, p.error().message());
    forward(*p, line, m);
    return;
  }
  if (!m.has_method) return;  // an answer with nobody to take it
  answer_error(m.id, -32601, "Method not found");
}

Result<std::shared_ptr<Process>> Proxy::connect(const Context& ctx) {
  if (!upstream) return fail("sandbox: no upstream");
  auto argv = TRY(upstream(ctx));
  if (argv.empty()) return fail(std::string(kNotStarted));
  auto started = start ? start(argv) : start_process(argv);
  if (!started || !*started) return fail(std::string(kNotStarted));
  std::shared_ptr<Process> p = *started;
  std::string params;
  {
    std::lock_guard l(mu_);
    params = init_;
  }
  if (params.empty()) {
    params = "{\"protocolVersion\":\"" + std::string(kProtocolVersion) +
             "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"tolvo-sandbox-browser\",\"version\":\"1\"}}";
  }
  auto give_up = [&] {
    p->kill();
    std::ignore = p->wait();
    return fail(std::string(kNoAnswer));
  };
  auto reader = std::make_shared<FdLines>(p->stdout_fd(), kUpstreamFirst, 0);
  std::string hello = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(kInitId) +
                      ",\"method\":\"initialize\",\"params\":" + params + "}\n";
  if (!p->write(hello)) return give_up();
  // Lines before the answer to the replayed initialize are the upstream's, not the agent's.
  const auto deadline = Steady::now() + handshake_wait;
  for (;;) {
    std::string line;
    auto got = reader->next(line, deadline);
    if (got != FdLines::Got::Line) return give_up();
    Message a;
    if (!decode(line, a) || !a.has_id || a.id != kInitId) continue;
    if (a.has_error) return give_up();
    break;
  }
  std::ignore = p->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  {
    std::lock_guard l(mu_);
    up_ = p;
  }
  tasks_.start("sandbox-pump", [this, p, reader] { pump(p, reader); });
  return p;
}

void Proxy::forward(const std::shared_ptr<Process>& up, const std::string& line, const Message& m) {
  if (m.method == "tools/call") touch_now();
  bool request = m.has_id && m.has_method;
  if (request) {
    std::lock_guard l(mu_);
    pending_.insert(m.id);
  }
  // Only this loop writes to the upstream, so the line and its end stay together.
  if (up->write(line) && up->write("\n")) return;
  if (!request) return;
  // Answered here unless the pump already answered it as stopped.
  bool mine;
  {
    std::lock_guard l(mu_);
    mine = pending_.erase(m.id) > 0;
  }
  if (mine) answer_error(m.id, -32000, kWriteFailed);
}

void Proxy::pump(std::shared_ptr<Process> up, std::shared_ptr<void> handle) {
  auto* reader = static_cast<FdLines*>(handle.get());
  for (;;) {
    std::string line;
    if (reader->next(line) != FdLines::Got::Line) break;
    if (blank(line)) continue;
    Message m;
    if (decode(line, m) && m.has_id && !m.has_method) {
      std::lock_guard l(mu_);
      pending_.erase(m.id);
    }
    write_line(line);
  }
  // An exec client may close its output and live on: waiting alone would keep it as the
  // upstream, and every later call would hang on it.
  up->kill();
  std::ignore = up->wait();
  std::set<std::string> open;
  {
    std::lock_guard l(mu_);
    if (up_ == up) up_.reset();
    open.swap(pending_);
  }
  for (const auto& id : open) answer_error(id, -32000, kStopped);
}

void Proxy::touch_now() {
  if (!touch) return;
  bool go = false;
  {
    std::lock_guard l(mu_);
    auto now = Steady::now();
    if (!touched_once_ || now - touched_ > kTouchEvery) {
      touched_ = now;
      touched_once_ = true;
      go = true;
    }
  }
  if (go) tasks_.start("sandbox-touch", touch);
}

void Proxy::write_line(std::string_view line) {
  std::lock_guard l(out_mu_);
  auto put = [this](std::string_view b) {
    while (!b.empty()) {
      ssize_t n = proc::write_no_sigpipe(out, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the agent is gone: nothing to tell it
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (put(line)) put("\n");
}

void Proxy::answer(const std::string& id, std::string_view result) {
  write_line("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + std::string(result) + "}");
}

void Proxy::answer_error(const std::string& id, int code, std::string_view message) {
  write_line("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
             ",\"message\":" + json::quote(message) + "}}");
}

}  // namespace tolvo::sandbox
