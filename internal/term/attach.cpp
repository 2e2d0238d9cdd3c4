// Attached terms: the tmux client on a pseudo-terminal, its output pump and viewers, keys,
// sizes and closing, and the manager's registry of at most four.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/pane/tmux.hpp"
#include "internal/term/term.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/pty.hpp"

namespace tolvo::term {

struct Term::Registry {
  mutable std::mutex mu;
  std::map<std::string, TermPtr> terms;
};

namespace {

using Steady = std::chrono::steady_clock;

bool positive(const std::string& s, int& out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

std::string one_line(std::string_view text, size_t n) {
  std::string_view s = str::trim(text);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < s.size() && count < n;) {
    char32_t cp = 0;
    size_t len = str::decode_utf8(s, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (cp >= 0x20 && cp != 0x7f) {
      out.append(s, i, len);
      ++count;
    }
    i += len;
  }
  return out;
}

std::string new_id() { return crypto::hex_encode(crypto::random_bytes(8)); }

// ---- queue ----

Queue::Got Queue::next(Chunk& out) {
  std::unique_lock lk(mu_);
  writing_ = false;
  cv_.wait(lk, [&] { return ready(); });
  if (!q_.empty() || held_) {
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
    held_ = false;
    writing_ = true;
    return Got::Chunk;
  }
  if (closed_) return Got::Closed;
  woken_ = false;
  return Got::Woken;
}

Queue::Got Queue::next_all(std::vector<Chunk>& out) {
  std::unique_lock lk(mu_);
  writing_ = false;
  cv_.wait(lk, [&] { return ready(); });
  if (!q_.empty() || held_) {
    for (auto& c : q_) out.push_back(std::move(c));
    q_.clear();
    held_ = false;
    writing_ = true;
    return Got::Chunk;
  }
  if (closed_) return Got::Closed;
  woken_ = false;
  return Got::Woken;
}

void Queue::wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Queue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Queue::direct(DirectWrite w) {
  std::lock_guard lk(mu_);
  direct_ = std::move(w);
}

bool Queue::offer(Chunk c) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return true;
    // Written here only while the viewer waits with nothing before this chunk: the bytes
    // keep their order and the writer has one user at a time.
    if (direct_ && !writing_ && !held_ && q_.empty()) {
      switch (direct_(*c)) {
        case Direct::All:
          return true;
        case Direct::Held:
          held_ = true;
          break;
        case Direct::Busy:
          q_.push_back(std::move(c));
          break;
        case Direct::Refused:
          direct_ = nullptr;
          q_.push_back(std::move(c));
          break;
      }
    } else {
      if (q_.size() >= kQueue) return false;
      q_.push_back(std::move(c));
      // A reader waits only on an empty queue: one that has chunks already is awake.
      if (q_.size() > 1 || held_ || writing_) return true;
    }
  }
  cv_.notify_all();
  return true;
}

void Queue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- manager ----

Manager::Manager() : reg_(std::make_shared<Term::Registry>()) {}
Manager::Manager(const Manager& o)
    : socket(o.socket),
      config(o.config),
      shell(o.shell),
      tmp_dir(o.tmp_dir),
      client_env(o.client_env),
      reg_(std::make_shared<Term::Registry>()) {}
Manager::~Manager() { close_all(); }

std::string Manager::login_shell() const { return shell.empty() ? "/bin/sh" : shell; }

Result<TermPtr> Manager::open(const Context& ctx, const std::string& target) { return open(ctx, target, false, false); }

Result<TermPtr> Manager::open(const Context& ctx, const std::string& target, bool shell_only, bool follow) {
  if (!pane::valid_target(target)) return fail(ErrTarget);
  if (!run(ctx, {"has-session", "-t", "=" + target})) return fail(ErrTarget);
  auto size = run(ctx, {"display-message", "-p", "-t", "=" + target + ":", "#{pane_width} #{pane_height}"});
  if (!size) return fail(ErrTarget);
  int cols = 80, rows = 24;
  std::vector<std::string> fields;
  for (const auto& f : str::split(*size, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() == 2) {
    positive(fields[0], cols);
    positive(fields[1], rows);
  }
  std::filesystem::path tmux = TRY(pane::find_tmux());

  auto t = TermPtr(new Term());
  t->tgt_ = target;
  t->shell_ = shell_only;
  t->cols_ = cols;
  t->rows_ = rows;
  t->idle_ = Steady::now();
  t->tmux_ = std::make_unique<Manager>(*this);
  t->reg_ = reg_;
  {
    std::lock_guard lk(reg_->mu);
    if (reg_->terms.size() >= kMaxOpen) return fail(ErrTooMany);
    do t->id_ = new_id();
    while (reg_->terms.contains(t->id_));
    reg_->terms[t->id_] = t;
  }

  proc::PtySpec spec;
  spec.argv = {tmux.string()};
  if (!socket.empty()) spec.argv.insert(spec.argv.end(), {"-L", socket});
  if (!config.empty()) spec.argv.insert(spec.argv.end(), {"-f", config});
  spec.argv.insert(spec.argv.end(), {"attach-session", "-t", "=" + target});
  if (!follow) spec.argv.insert(spec.argv.end(), {"-f", "ignore-size"});
  for (const auto& e : client_env) {
    // A second TERM would shadow ours for whoever reads the first.
    if (e.starts_with("TMUX=") || e.starts_with("TMUX_PANE=") || e.starts_with("TERM=")) continue;
    spec.env.push_back(e);
  }
  spec.env.push_back("TERM=xterm-256color");
  spec.rows = static_cast<unsigned short>(rows);
  spec.cols = static_cast<unsigned short>(cols);
  auto child = proc::PtyChild::start(spec);
  if (!child) {
    forget(t->id_);
    return fail(child.error());
  }
  t->pty_ = std::make_unique<proc::PtyChild>(std::move(*child));
  t->pty_open_ = true;
  // The pump holds the term: a term closed by its own pump (the client ended) lives until the
  // pump has left, wherever its last other holder lets go.
  t->pump_.start("term pump", [t] { t->pump(); });
  return t;
}

TermPtr Manager::get(const std::string& id) const {
  std::lock_guard lk(reg_->mu);
  auto it = reg_->terms.find(id);
  return it == reg_->terms.end() ? nullptr : it->second;
}

size_t Manager::open_count() const {
  std::lock_guard lk(reg_->mu);
  return reg_->terms.size();
}

void Manager::forget(const std::string& id) {
  std::lock_guard lk(reg_->mu);
  reg_->terms.erase(id);
}

void Manager::reap(Steady::time_point now) {
  std::vector<TermPtr> idle;
  {
    std::lock_guard lk(reg_->mu);
    for (const auto& [id, t] : reg_->terms) {
      if (t->idle_since(now)) idle.push_back(t);
    }
  }
  for (const auto& t : idle) t->close();
}

void Manager::close_all() {
  std::vector<TermPtr> all;
  {
    std::lock_guard lk(reg_->mu);
    for (const auto& [id, t] : reg_->terms) all.push_back(t);
  }
  for (const auto& t : all) t->close();
}

// ---- term ----

Term::~Term() = default;

int Term::cols() const {
  std::lock_guard lk(mu_);
  return cols_;
}
int Term::rows() const {
  std::lock_guard lk(mu_);
  return rows_;
}

bool Term::idle_since(Steady::time_point now) const {
  std::lock_guard lk(mu_);
  return readers_.empty() && now - idle_ >= kIdleClose;
}

void Term::pump() {
  const int fd = pty_->master_fd();  // stays open until this loop has left
  std::string buf(kChunk, '\0');
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
    }
    // A short poll, so that a close finds the loop out of its read even when something else
    // still holds the terminal's other side open.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ready < 0 ? -1 : ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      // One read, one chunk: a slow viewer is ended by how many reads it is behind, so a
      // chunk must not gather several (a flood would then take many times the bytes).
      auto chunk = std::make_shared<const std::string>(buf.data(), static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      // Trimmed only once it doubled: a copy of 64 KiB for each small chunk would cost more
      // than the chunk. A viewer still gets exactly the last kRing bytes.
      tail_.append(*chunk);
      if (tail_.size() > 2 * kRing) tail_.erase(0, tail_.size() - kRing);
      for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->second->offer(chunk)) {
          ++it;
        } else {
          it->second->close();  // fell behind: dropped, the others never wait for it
          it = readers_.erase(it);
          if (readers_.empty()) idle_ = Steady::now();
        }
      }
      continue;
    }
    // The client exited, or its terminal was closed.
    close();
    return;
  }
}

Term::Subscription& Term::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    end();
    t_ = std::move(o.t_);
    q_ = std::move(o.q_);
    n_ = o.n_;
  }
  return *this;
}

void Term::Subscription::end() {
  if (auto t = t_.lock()) t->unsubscribe(n_);
  t_.reset();
}

Result<Term::Subscription> Term::subscribe() {
  Subscription s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(ErrClosed);
    s.q_ = std::make_shared<Queue>();
    if (!tail_.empty()) {
      size_t from = tail_.size() > kRing ? tail_.size() - kRing : 0;
      s.q_->offer(std::make_shared<const std::string>(tail_, from));
    }
    s.n_ = next_++;
    readers_[s.n_] = s.q_;
  }
  s.t_ = weak_from_this();
  redraw();
  return s;
}

void Term::unsubscribe(uint64_t n) {
  std::lock_guard lk(mu_);
  auto it = readers_.find(n);
  if (it != readers_.end()) {
    it->second->close();
    readers_.erase(it);
  }
  if (readers_.empty()) idle_ = Steady::now();
}

void Term::redraw() {
  std::shared_lock io(io_);
  if (!pty_open_) return;
  int c, r;
  {
    std::lock_guard lk(mu_);
    c = cols_;
    r = rows_;
  }
  // Two size changes make the attached client repaint its whole screen.
  std::ignore = pty_->resize(static_cast<unsigned short>(std::max(1, r - 1)), static_cast<unsigned short>(c));
  std::ignore = pty_->resize(static_cast<unsigned short>(r), static_cast<unsigned short>(c));
}

void Term::claim(bool on) {
  std::lock_guard lk(mu_);
  claimed_ = on;
}

bool Term::claimed() const {
  std::lock_guard lk(mu_);
  return claimed_;
}

Status Term::write(std::string_view bytes) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(ErrClosed);
    if (!claimed_) return fail(ErrNotClaimed);
  }
  std::shared_lock io(io_);
  if (!pty_open_) return fail(ErrClosed);
  const int fd = pty_->master_fd();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return fail(errno_error("term: write", "", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Term::resize(int c, int r) {
  if (c < 10 || c > 500 || r < 3 || r > 300) return fail("term: size out of range");
  {
    std::lock_guard lk(mu_);
    cols_ = c;
    rows_ = r;
  }
  std::shared_lock io(io_);
  if (!pty_open_) return fail(ErrClosed);
  return pty_->resize(static_cast<unsigned short>(r), static_cast<unsigned short>(c));
}

Result<std::string> Term::screen(const Context& ctx) const {
  return tmux_->run(ctx, {"capture-pane", "-p", "-J", "-t", "=" + tgt_ + ":"});
}

void Term::close() {
  std::map<uint64_t, std::shared_ptr<Queue>> readers;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    readers.swap(readers_);
  }
  for (auto& [n, q] : readers) q->close();
  // The client first: its end ends the pump's read; the terminal is closed only once the
  // pump has left it, so that its descriptor cannot be reused under the read.
  if (pty_) {
    std::ignore = pty_->signal_group(SIGKILL);
    std::ignore = pty_->wait();
  }
  // From the pump itself (its client ended) this returns at once: the pump reads no more.
  pump_.join();
  {
    std::unique_lock io(io_);
    if (pty_) pty_->close_master();
    pty_open_ = false;
  }
  if (shell_) std::ignore = tmux_->run(Context::background(), {"kill-session", "-t", "=" + tgt_});
  if (auto reg = reg_.lock()) {
    std::lock_guard lk(reg->mu);
    auto it = reg->terms.find(id_);
    if (it != reg->terms.end() && it->second.get() == this) reg->terms.erase(it);
  }
  done_.cancel();
}

}  // namespace tolvo::term
