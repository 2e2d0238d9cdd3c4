#include "tolvo-screen/tests/support.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/testing/testing.hpp"

namespace tolvo::helper::test {

std::string missing(const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    if (!proc::look_path(p)) return "needs " + p + " on PATH";
  }
  return "";
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

XServer::XServer(const Options& o) {
  std::vector<std::string> argv;
  const std::string geometry = std::to_string(o.w) + "x" + std::to_string(o.h);
  if (o.vnc) {
    argv = {"Xvnc", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-geometry", geometry, "-depth", "24"};
    if (o.rfb_port > 0) {
      argv.insert(argv.end(), {"-rfbport", std::to_string(o.rfb_port), "-localhost", "-interface", "127.0.0.1"});
    } else {
      argv.insert(argv.end(), {"-rfbport", "-1"});
    }
    if (!o.passwd_file.empty()) argv.insert(argv.end(), {"-PasswordFile", o.passwd_file});
    argv.insert(argv.end(), {"-SecurityTypes", !o.security.empty() ? o.security : o.passwd_file.empty() ? "None" : "VncAuth"});
  } else {
    argv = {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", geometry + "x24"};
  }
  argv.insert(argv.end(), o.extra.begin(), o.extra.end());
  auto c = proc::Child::start({.argv = argv, .out = proc::Stdio::Pipe, .err = proc::Stdio::Null});
  if (!c) return;
  child_.emplace(std::move(*c));
  // The server writes its display number once it accepts clients.
  std::string num;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char b[32];
    ssize_t n = ::read(child_->stdout_fd(), b, sizeof b);
    if (n <= 0) break;
    num.append(b, static_cast<size_t>(n));
    if (num.find('\n') != std::string::npos) {
      display_ = ":" + num.substr(0, num.find('\n'));
      break;
    }
  }
}

XServer::~XServer() {
  if (child_) std::ignore = child_->terminate(2s);
}

proc::Output XServer::run(std::vector<std::string> argv, std::string_view input) const {
  auto out = proc::run(Context::background().with_timeout(30s), {.argv = std::move(argv), .env = {env()}}, input);
  if (!out) return {.exit = {.code = -1}, .out = "", .err = out.error().message()};
  return *out;
}

uint64_t Frame::pts() const {
  uint64_t t = 0;
  for (int i = 1; i <= 8 && i < static_cast<int>(payload.size()); ++i) t = (t << 8) | static_cast<uint8_t>(payload[i]);
  return t;
}

size_t take_frames(std::string_view b, std::vector<Frame>& out) {
  size_t used = 0;
  while (b.size() - used >= 5) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + used);
    const size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (b.size() - used < 5 + n) break;
    out.push_back({static_cast<char>(p[0]), std::string(b.substr(used + 5, n)), std::chrono::steady_clock::now()});
    used += 5 + n;
  }
  return used;
}

Helper::Helper(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), testing::tolvo_binary("tolvo-screen").string());
  auto c = proc::Child::start({.argv = args, .env = std::move(env), .in = proc::Stdio::Pipe,
                               .out = proc::Stdio::Pipe, .err = proc::Stdio::Null});
  if (!c) {
    eof_ = true;
    ADD_FAILURE() << c.error().message();
    return;
  }
  child_.emplace(std::move(*c));
  const int fd = child_->stdout_fd();
  reader_ = std::thread([this, fd] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard l(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      rest_.append(buf, static_cast<size_t>(n));
      rest_.erase(0, take_frames(rest_, frames_));
      cv_.notify_all();
    }
  });
}

Helper::~Helper() {
  if (child_) {
    child_->close_stdin();
    if (child_->running()) std::ignore = child_->terminate(2s);
  }
  if (reader_.joinable()) reader_.join();
}

void Helper::send(std::string_view line) {
  if (!child_ || child_->stdin_fd() < 0) return;
  std::string l = std::string(line) + "\n";
  std::ignore = proc::write_no_sigpipe(child_->stdin_fd(), l.data(), l.size());
}

void Helper::close_input() {
  if (child_) child_->close_stdin();
}

int Helper::wait_for(const std::function<bool(const Frame&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  size_t checked = 0;
  int found = -1;
  cv_.wait_for(l, testing::slack(timeout), [&] {
    for (; checked < frames_.size(); ++checked) {
      if (pred(frames_[checked])) {
        found = static_cast<int>(checked);
        return true;
      }
    }
    return eof_;
  });
  return found;
}

proc::Exit Helper::wait_exit(std::chrono::milliseconds timeout) {
  if (!child_) return {.code = -1};
  auto r = child_->wait_for(testing::slack(timeout));
  if (!r || !*r) return {.code = -1};
  if (reader_.joinable()) reader_.join();
  return **r;
}

std::vector<Frame> Helper::frames() {
  std::lock_guard l(mu_);
  return frames_;
}

bool Helper::clean_end() {
  std::lock_guard l(mu_);
  return eof_ && rest_.empty();
}

std::optional<Probe> probe_h264(std::string_view annexb) {
  testing::TempDir dir("tolvo-probe");
  auto file = dir.path() / "v.h264";
  testing::write_file(file, annexb);
  auto out = proc::run(Context::background().with_timeout(30s),
                       {.argv = {"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=width,height,nb_read_frames", "-of", "json", file.string()}});
  if (!out || !out->exit.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return std::nullopt;
  const auto& s = j["streams"][0];
  Probe p;
  p.w = s.value("width", 0);
  p.h = s.value("height", 0);
  p.frames = std::atoi(s.value("nb_read_frames", std::string("0")).c_str());
  return p;
}

std::vector<int> nal_types(std::string_view b) {
  std::vector<int> out;
  for (size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      out.push_back(static_cast<uint8_t>(b[i + 4]) & 0x1F);
      i += 4;
    }
  }
  return out;
}

}  // namespace tolvo::helper::test
