// The entry of the package: choosing the reader, and running the app's own reader with node.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <istream>
#include <mutex>

#include "internal/moxel/internal.hpp"
#include "lib/base/wake.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/json/read.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::moxel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr size_t kStderrKept = 1048576;
constexpr size_t kDrain = 65536;

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "node" on the bridge's PATH (the settings' copy of it); relative entries never count.
std::optional<fs::path> find_node(std::string_view path_var) {
  for (const auto& dir : str::split(path_var, ':')) {
    if (!dir.starts_with('/')) continue;
    fs::path p = fs::path(dir) / "node";
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

using Wake = WakePipe;

// One read from fd that gives up when wake_fd turns readable: -1 for that or a failure.
ssize_t read_or_wake(int fd, int wake_fd, char* buf, size_t n) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents) return -1;
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

// The reader's standard output as a stream, counted against the cap; ending the run ends it.
class PipeBuf : public std::streambuf {
 public:
  PipeBuf(int fd, int wake_fd, int64_t cap) : fd_(fd), wake_fd_(wake_fd), cap_(cap) {}
  bool eof = false;        // the output ended
  bool too_large = false;  // more than the cap was read
  bool cut = false;        // the run ended while reading

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (eof || too_large || cut) return traits_type::eof();
    ssize_t n = read_or_wake(fd_, wake_fd_, buf_, sizeof buf_);
    if (n < 0) {
      cut = true;
      return traits_type::eof();
    }
    if (n == 0) {
      eof = true;
      return traits_type::eof();
    }
    total_ += n;
    if (total_ > cap_) {
      too_large = true;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_, wake_fd_;
  int64_t cap_;
  int64_t total_ = 0;
  char buf_[65536];
};

// Keeps the first 1 MiB of the reader's standard error on a thread of its own; the rest is
// read and dropped so the reader never blocks on a full pipe.
class StderrSink {
 public:
  explicit StderrSink(int fd) : fd_(fd) {
    thread_.start("moxel-stderr", [this] { run(); });
  }
  ~StderrSink() {
    stop_.wake();
    thread_.join();
  }
  // Waits up to d for the pipe to close, then stops reading; the kept bytes.
  std::string finish(std::chrono::milliseconds d) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, d, [&] { return done_; });
    }
    stop_.wake();
    thread_.join();
    return std::move(kept_);
  }

 private:
  void run() {
    char buf[65536];
    for (;;) {
      ssize_t n = read_or_wake(fd_, stop_.fd(), buf, sizeof buf);
      if (n <= 0) break;
      size_t room = kStderrKept - std::min(kept_.size(), kStderrKept);
      kept_.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  int fd_;
  Wake stop_;
  std::string kept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  TaskGroup thread_;
};

// Builds one JSON value from SAX events; complete() once its outermost value has closed.
class Builder {
 public:
  void value(ordered_json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      complete_ = true;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      (*stack_.back())[key_] = std::move(v);
    }
  }
  void open(ordered_json v) {
    ordered_json* at;
    if (stack_.empty()) {
      root_ = std::move(v);
      at = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      at = &stack_.back()->back();
    } else {
      at = &((*stack_.back())[key_] = std::move(v));
    }
    stack_.push_back(at);
  }
  void close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
  }
  void key(std::string k) { key_ = std::move(k); }
  bool complete() const { return complete_; }
  ordered_json take() {
    complete_ = false;
    return std::move(root_);
  }

 private:
  ordered_json root_;
  std::vector<ordered_json*> stack_;
  std::string key_;
  bool complete_ = false;
};

// The reader's output object, decoded as it arrives: records go to the projector one by one.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string why;  // the internal failure, when one stopped the parse

  Session session() {
    Session s = p_.session();
    s.model = model_;
    s.context_window = window_;
    s.context_used = used_;
    return s;
  }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(ordered_json::object()); }
  bool start_array(std::size_t) override { return open(ordered_json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      return true;
    }
    if (building_) b_.key(std::move(k));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class In { Top, Messages, Value, Skip };

  bool fail(std::string w) {
    why = std::move(w);
    return false;
  }

  // A value that begins at the top object's member level.
  bool member_start(bool opens, bool is_null, bool is_array) {
    if (key_ == "messages") {
      if (is_null) return true;
      if (!is_array) return fail("moxel: messages is not an array");
      in_ = In::Messages;
      return true;
    }
    if (key_ == "model" || key_ == "latestUsage" || key_ == "contextWindowSize") {
      in_ = In::Value;
      building_ = true;
      return true;
    }
    in_ = opens ? In::Skip : In::Top;
    return true;
  }

  bool scalar(ordered_json v) {
    if (depth_ == 0) return fail("moxel: unexpected token");
    if (depth_ == 1) {
      if (!member_start(false, v.is_null(), false)) return false;
      if (in_ != In::Value) return true;
      b_.value(std::move(v));
      return finish_value();
    }
    if (building_) {
      b_.value(std::move(v));
      return finish_value();
    }
    if (in_ == In::Messages && depth_ == 2) record(v);
    return true;
  }

  bool open(ordered_json v) {
    bool array = v.is_array();
    ++depth_;
    if (depth_ == 1) {
      if (array) return fail("moxel: unexpected token");
      return true;
    }
    if (depth_ == 2) {
      if (!member_start(true, false, array)) return false;
      if (in_ == In::Messages) return true;
    }
    if (in_ == In::Messages && depth_ == 3) building_ = true;
    if (building_) b_.open(std::move(v));
    return true;
  }

  bool close() {
    --depth_;
    if (building_) {
      b_.close();
      if (!finish_value()) return false;
    }
    if (depth_ == 1) in_ = In::Top;
    return true;
  }

  // Hands over a value once it is whole: a record to the projector, a scalar of the top object
  // to its field.
  bool finish_value() {
    if (!b_.complete()) return true;
    building_ = false;
    ordered_json v = b_.take();
    if (in_ == In::Messages) {
      record(v);
      return true;
    }
    if (key_ == "model") {
      if (v.is_string()) model_ = v.get<std::string>();
    } else if (key_ == "contextWindowSize") {
      if (v.is_number_integer()) window_ = v.get<int64_t>();
    } else if (v.is_object()) {
      int64_t in = 0, read = 0, write = 0;
      std::ignore = get_int(v, "inputTokens", in);
      std::ignore = get_int(v, "cacheReadTokens", read);
      std::ignore = get_int(v, "cacheWriteTokens", write);
      used_ = in + read + write;
    }
    in_ = In::Top;
    return true;
  }

  // A record with a field of the wrong type is skipped; the records around it stay.
  void record(const ordered_json& v) {
    RawMsg m;
    if (v.is_null()) {
      p_.add(m);
      return;
    }
    if (!v.is_object()) return;
    if (!text_member(v, "id", m.id) || !text_member(v, "role", m.role) || !text_member(v, "type", m.type) ||
        !text_member(v, "text", m.text) || !text_member(v, "ts", m.at) || !text_member(v, "toolName", m.tool_name) ||
        !bool_member(v, "toolError", m.tool_error))
      return;
    if (auto it = v.find("toolInput"); it != v.end())
      m.tool_input = it->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    p_.add(m);
  }

  Projector p_;
  int depth_ = 0;
  In in_ = In::Top;
  bool building_ = false;
  std::string key_;
  Builder b_;
  std::string model_;
  int64_t window_ = 0;
  int64_t used_ = 0;
};

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

std::optional<Command> moxel_command(const Settings& s, std::string_view session_id) {
  std::optional<fs::path> node;
  if (is_file(s.node)) {
    node = s.node;
  } else {
    node = find_node(s.path);
  }
  if (!node || !is_file(s.script)) return std::nullopt;
  Command c;
  c.argv = {node->string(), s.script.string(), "session-parse", std::string(session_id)};
  c.env = {"PATH=" + s.path, "HOME=" + s.home, "TMPDIR=" + s.tmpdir};
  if (!s.moxel_dir.empty()) c.env.push_back("MOXEL_DIR=" + s.moxel_dir);
  return c;
}

}  // namespace

bool safe_session_id(std::string_view id) {
  if (id.empty() || id.starts_with('.') || id.starts_with('-')) return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<Session> decode(std::istream& in) {
  Decoder d;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in, &d, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception& e) {
    return failf("moxel: {}", e.what());
  }
  if (!ok) return fail(d.why.empty() ? "moxel: unexpected token" : d.why);
  return d.session();
}

std::string stderr_code(std::string_view err) {
  err = str::trim(err);
  if (err.empty()) return {};
  auto v = ordered_json::parse(err, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {};
  auto it = v.find("errors");
  if (it == v.end() || !it->is_array() || it->empty()) return {};
  const auto& first = (*it)[0];
  if (!first.is_object()) return {};
  return tolvo::json::string_or_empty(first, "code");
}

Result<Session> moxel_session(const Context& ctx, const Settings& s, std::string_view session_id) {
  auto run = ctx.with_timeout(s.timeout);
  auto cmd = moxel_command(s, session_id);
  if (!cmd) return fail(unavailable("node_missing"));
  proc::Spec spec{.argv = cmd->argv, .env = cmd->env, .inherit_env = false, .err = proc::Stdio::Pipe,
                  .own_group = true};
  auto started = proc::Child::start(spec);
  if (!started) return fail(unavailable("PARSE_FAILED"));
  proc::Child child = std::move(*started);

  auto wake = std::make_shared<Wake>();
  if (wake->fd() < 0) return fail(unavailable("PARSE_FAILED"));
  // Ending the run unblocks the read of standard output at once.
  auto on_end = run.on_done([wake] { wake->wake(); });
  StderrSink err(child.stderr_fd());

  PipeBuf buf(child.stdout_fd(), wake->fd(), s.read_cap);
  std::istream out(&buf);
  auto decoded = decode(out);
  if (decoded || buf.eof) {
    // Let the reader finish writing what it still has.
    std::streamsize drained = 0;
    char sink[4096];
    while (drained < static_cast<std::streamsize>(kDrain) && out.read(sink, sizeof sink).gcount() > 0)
      drained += out.gcount();
  } else {
    run.cancel();
  }
  auto exit = child.wait(run, std::chrono::milliseconds(0));
  std::string kept = err.finish(s.wait_delay);
  bool succeeded = exit && exit->ok();

  if (decoded && succeeded) return std::move(*decoded);
  if (auto e = run.err(); e && e->is(ErrDeadline)) return fail(unavailable("timeout"));
  if (buf.too_large) return fail(unavailable("too_large"));
  if (!succeeded) {
    std::string c = stderr_code(kept);
    return fail(unavailable(c.empty() ? "PARSE_FAILED" : c));
  }
  return fail(unavailable("PARSE_FAILED"));
}

Result<std::shared_ptr<const Session>> read_rows(const Context& ctx, const Settings& s, std::string_view session_id) {
  // The id reaches a file name and the reader's argv: refuse one that could read as an option.
  if (!safe_session_id(session_id)) return fail(unavailable("PARSE_FAILED"));
  NativeCache& cache = s.cache ? *s.cache : native_cache();
  auto tf = transcript_file(s, session_id);
  bool claude = tf && tf->agent == "claude";
  if (claude && tf->size > s.file_cap) return cache.read(ctx, tf->path, tf->size, tf->mtime);
  auto got = moxel_session(ctx, s, session_id);
  if (got) return std::make_shared<const Session>(std::move(*got));
  if (claude && code(got.error()) == "PARSE_TOO_LARGE") {
    auto again = transcript_file(s, session_id);
    if (again && again->agent == "claude") return cache.read(ctx, again->path, again->size, again->mtime);
  }
  return fail(got.error());
}

Transcript parse(const Context& ctx, const Settings& s, std::string_view session_id, const Window& w) {
  auto rows = read_rows(ctx, s, session_id);
  if (!rows) return Transcript{.unavailable = code(rows.error())};
  return (*rows)->window(w);
}

}  // namespace tolvo::moxel
