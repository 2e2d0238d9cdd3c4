#include "internal/accounts/signin_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <re2/re2.h>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/pty.hpp"

namespace tolvo::accounts {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr size_t kBufMax = 262144;
constexpr size_t kTailMax = 16384;
constexpr auto kDrainWait = 2s;
constexpr auto kQuiet = 1s;  // output this still means a code at its very end is whole

const RE2& links() {
  static const RE2 re("(https://[^\\s\"'<>`\\x00-\\x1f\\x7f]+)");
  return re;
}
const RE2& codes() {
  static const RE2 re(R"((\b[A-Z0-9]{4,}(?:-[A-Z0-9]{3,})*\b))");
  return re;
}

std::string cleaned(std::string_view raw) { return text::without_escapes(raw); }

// Each match of re (one group) in text, with its offset.
template <class F>
void each_match(const RE2& re, std::string_view text, F&& f) {
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size()), m;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    if (!f(std::string_view(m.data(), m.size()), at)) return;
    pos = at + std::max<size_t>(m.size(), 1);
  }
}

std::string find_link(std::string_view text, const std::vector<std::string>& hosts) {
  std::string found;
  each_match(links(), text, [&](std::string_view m, size_t) {
    size_t end = m.find_last_not_of(".,;:!?)]}");
    std::string_view link = end == std::string_view::npos ? std::string_view() : m.substr(0, end + 1);
    if (link_on(link, hosts)) {
      found = std::string(link);
      return false;
    }
    return true;
  });
  return found;
}

std::string find_code(std::string_view text, const RE2& after, bool quiet) {
  re2::StringPiece whole(text.data(), text.size()), m;
  if (!after.Match(whole, 0, text.size(), RE2::UNANCHORED, &m, 1)) return {};
  size_t from = static_cast<size_t>(m.data() - text.data()) + m.size();
  std::string_view rest = text.substr(from);
  std::string code;
  each_match(codes(), rest, [&](std::string_view c, size_t at) {
    // A word that touches the end may still be arriving; once output is quiet it is whole.
    if (at + c.size() == rest.size() && !quiet) return false;
    if (c.size() < 6) return true;
    code = std::string(c);
    return false;
  });
  return code;
}

// The output's last word, after the last byte that ends a link, holds a link's start.
bool link_open(std::string_view raw) {
  size_t i = raw.size();
  auto ends = [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
  };
  while (i > 0 && !ends(static_cast<unsigned char>(raw[i - 1]))) --i;
  return raw.find("https://", i) != std::string_view::npos;
}

std::string title_of(const std::string& name) { return name.empty() ? "The agent" : title(name); }

}  // namespace

bool link_on(std::string_view text, const std::vector<std::string>& hosts) {
  auto u = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!u) return false;
  if (!str::iequals(std::string_view(u->scheme().data(), u->scheme().size()), "https")) return false;
  if (!u->has_authority() || u->has_userinfo()) return false;
  std::string host = str::lower(std::string_view(u->encoded_host().data(), u->encoded_host().size()));
  if (host.empty()) return false;
  for (const auto& h : hosts)
    if (host == h || (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.'))
      return true;
  return false;
}

std::pair<std::string, bool> clean_code(std::string_view code) {
  std::string_view t = text::trim_space(code);
  if (t.empty() || t.size() > 1000 || !text::no_control(t)) return {"", false};
  return {std::string(t), true};
}

// --- The output scanner ---------------------------------------------------------------------

class SignInWriter {
 public:
  explicit SignInWriter(Flow flow) : flow_(std::move(flow)) {}

  void write(std::string_view chunk) {
    std::lock_guard g(mu_);
    last_ = Steady::now();
    if (dropped_) return;
    if (ready_flag_) {
      if (!after_paste_) return;
      tail_.append(chunk);
      if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailMax);
      return;
    }
    buf_.append(chunk);
    if (buf_.size() > kBufMax) buf_.erase(0, buf_.size() - kBufMax);
    // Cleaning and matching all of buf_ on every chunk is quadratic in a long output. A link
    // survives cleaning only as raw text from "https://" to a byte that ends it, so look when
    // one arrived, or when one still open at the last chunk may have grown.
    size_t from = buf_.size() - std::min(buf_.size(), chunk.size() + 7);
    if (!link_.empty() || open_ || buf_.find("https://", from) != std::string::npos) find_locked(false);
    open_ = !ready_flag_ && link_open(buf_);
  }

  // Looks again once output has been quiet (or the process ended), for a code that ends the
  // output read so far.
  void settle(bool ended) {
    std::lock_guard g(mu_);
    if (!ready_flag_ && !dropped_ && (ended || Steady::now() - last_ >= kQuiet)) find_locked(true);
  }

  struct Found {
    std::string link, code;
    bool ready = false;
  };
  Found found() {
    std::lock_guard g(mu_);
    return {link_, code_, ready_flag_};
  }
  std::string current() {
    std::lock_guard g(mu_);
    return link_;
  }
  void pasted() {
    std::lock_guard g(mu_);
    if (after_paste_) {
      std::string again = find_link(cleaned(tail_), flow_.hosts);
      if (!again.empty()) link_ = again;
    }
    text::wipe(tail_);
    after_paste_ = true;
  }
  std::pair<bool, std::string> refused() {
    std::lock_guard g(mu_);
    if (!after_paste_ || dropped_) return {false, ""};
    std::string t = cleaned(tail_);
    bool no = flow_.refused && RE2::PartialMatch(t, *flow_.refused);
    std::string fresh = find_link(t, flow_.hosts);
    if (fresh == link_) fresh.clear();
    text::wipe(t);
    return {no, fresh};
  }
  void drop() {
    std::lock_guard g(mu_);
    text::wipe(buf_);
    text::wipe(tail_);
    dropped_ = true;
    link_.clear();
    code_.clear();
  }
  const Event& ready() const { return ready_; }

 private:
  void find_locked(bool quiet) {
    std::string t = cleaned(buf_);
    if (link_.empty()) link_ = find_link(t, flow_.hosts);
    if (code_.empty() && flow_.code_after) code_ = find_code(t, *flow_.code_after, quiet);
    text::wipe(t);
    if (!link_.empty() && (!flow_.code_after || !code_.empty())) {
      ready_flag_ = true;
      text::wipe(buf_);
      ready_.fire();
    }
  }

  const Flow flow_;
  Event ready_;
  std::mutex mu_;
  std::string buf_, tail_, link_, code_;
  bool ready_flag_ = false, after_paste_ = false, dropped_ = false, open_ = false;
  Steady::time_point last_ = Steady::now();
};

// --- The terminal process -------------------------------------------------------------------

namespace {

class TermProc : public SignInProc {
 public:
  TermProc(proc::PtyChild child, SignInSink sink) : child_(std::move(child)), pid_(child_.pid()) {
    copier_.start("sign-in-copy", [this, sink = std::move(sink)] { copy(sink); });
    waiter_.start("sign-in-wait", [this] { await(); });
  }
  ~TermProc() override { stop(); }

  const Event& done() const override { return done_; }
  bool exited() const override { return exited_.load(); }
  Status err() const override {
    if (!done_.fired()) return fail("accounts: still running");
    return err_;
  }
  Status type(std::string_view line) override {
    std::lock_guard g(mu_);
    if (stopped_) return fail("accounts: the terminal is closed");
    std::string l = std::string(line) + "\r";
    const char* p = l.data();
    size_t left = l.size();
    while (left > 0) {
      ssize_t n = ::write(child_.master_fd(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text::wipe(l);
        return fail(errno_error("accounts: type into the sign-in", "", errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    text::wipe(l);
    return {};
  }
  void stop() override {
    std::call_once(once_, [this] {
      {
        std::lock_guard g(mu_);
        stopped_ = true;
      }
      ::kill(-pid_, SIGKILL);  // the session it leads: whatever the login started goes too
      done_.wait_for(5s);
      waiter_.join();
      stop_copy_ = true;
      copier_.join();
      std::ignore = child_.wait();  // reaps the zombie the waiter left for the group kill
      child_.close_master();
    });
  }

 private:
  void copy(const SignInSink& sink) {
    char buf[8192];
    while (!stop_copy_.load()) {
      pollfd p{child_.master_fd(), POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      ssize_t n = ::read(child_.master_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every holder of the terminal has closed it
      sink(std::string_view(buf, static_cast<size_t>(n)));
    }
    copied_.fire();
  }
  void await() {
    // Waits without reaping, so the group cannot be reused before stop kills it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    exited_ = true;
    copied_.wait_for(1s);
    if (info.si_code != CLD_EXITED || info.si_status != 0) err_ = fail("accounts: the login ended with an error");
    done_.fire();
  }

  proc::PtyChild child_;
  const int pid_;
  Event done_, copied_;
  Status err_;
  std::atomic<bool> exited_{false};
  std::mutex mu_;
  bool stopped_ = false;
  std::once_flag once_;
  std::atomic<bool> stop_copy_{false};
  TaskGroup copier_, waiter_;  // last: their tasks use the fields above
};

}  // namespace

Result<std::shared_ptr<SignInProc>> start_in_terminal(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env, SignInSink sink) {
  if (argv.empty()) return fail("accounts: nothing to run");
  proc::PtySpec spec{.argv = argv, .env = env, .dir = Checks{}.home(), .rows = 50, .cols = 2000};
  auto child = TRY(proc::PtyChild::start(spec));
  return std::shared_ptr<SignInProc>(std::make_shared<TermProc>(std::move(child), std::move(sink)));
}

// --- The sign-in ----------------------------------------------------------------------------

struct SignIn::Private {};

SignIn::SignIn(const Private&, Flow flow, std::shared_ptr<SignInProc> proc, std::shared_ptr<SignInWriter> w,
               SignInOptions opts, Context ctx, timefmt::Time until, std::string link, std::string code)
    : flow_(std::move(flow)),
      proc_(std::move(proc)),
      w_(std::move(w)),
      opts_(std::move(opts)),
      ctx_(std::move(ctx)),
      until_(until),
      link_(std::move(link)),
      code_(std::move(code)) {}

SignIn::~SignIn() {
  ctx_.cancel();
  watcher_.join();
}

std::string SignIn::title() const { return title_of(opts_.name); }

std::pair<std::string, std::string> SignIn::stopped_locked() const {
  if (cancelled_) return {"canceled", "The sign-in was stopped."};
  auto e = ctx_.err();
  if (e && e->is(ErrDeadline)) return {"failed", "No one finished signing in in time. Try again."};
  return {"failed", "This computer stopped the sign-in. Try again."};
}

void SignIn::watch() {
  while (!ctx_.done() && !proc_->done().wait_for(50ms)) {
  }
  std::string state, message;
  if (!proc_->done().fired()) {
    std::lock_guard g(mu_);
    std::tie(state, message) = stopped_locked();
  } else if (proc_->err()) {
    state = "done";
  } else {
    state = "failed";
    message = title() + " did not finish signing in. Try again.";
  }
  proc_->stop();
  w_->drop();
  if (state == "done" && opts_.verify) {
    {
      std::lock_guard g(mu_);
      state_ = "verifying";
    }
    Status ok = opts_.verify(ctx_.with_timeout(kVerifyWait));
    if (ctx_.done()) {
      std::lock_guard g(mu_);
      std::tie(state, message) = stopped_locked();
    } else if (!ok) {
      state = "failed";
      message = title() + " finished, but this computer does not see it signed in. Try again.";
    }
  }
  ctx_.cancel();
  if (opts_.ended) opts_.ended(SignInState{.state = state, .until = until_, .message = message});
  {
    std::lock_guard g(mu_);
    state_ = state;
    message_ = message;
    link_.clear();
    code_.clear();
  }
  ended_.fire();
}

SignInState SignIn::state() {
  SignInState s;
  bool waiting;
  {
    std::lock_guard g(mu_);
    s.state = state_;
    s.message = message_;
    s.until = until_;
    waiting = state_ == "waiting";
    if (waiting || state_ == "verifying") {
      s.link = link_;
      s.code = code_;
      s.paste = flow_.paste;
    }
  }
  if (waiting) {
    if (auto cur = w_->current(); !cur.empty()) s.link = cur;
    auto [no, fresh] = w_->refused();
    if (!fresh.empty()) s.link = fresh;
    if (no)
      s.message = !fresh.empty() ? "That code was not taken. Open the sign-in page again, and paste the new code it shows."
                                 : "That code was not taken. Copy all of it from the page, and paste it again.";
  }
  return s;
}

Status SignIn::paste(std::string_view code) {
  {
    std::lock_guard g(mu_);
    if (state_ != "waiting" || !flow_.paste) return fail(ErrNotWaiting);
  }
  w_->pasted();
  if (!proc_->type(code)) return fail(ErrSignInClosed);
  return {};
}

void SignIn::cancel() {
  {
    std::lock_guard g(mu_);
    if (state_ == "waiting" || state_ == "verifying") cancelled_ = true;
  }
  ctx_.cancel();
  ended_.wait_for(std::chrono::hours(24));
}

Result<std::shared_ptr<SignIn>> start_sign_in(const Context& parent, const SignInStarter& starter, const Flow& flow,
                                              const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env, SignInOptions opts) {
  if (opts.wait <= 0ms) opts.wait = kSignInWait;
  if (opts.link_wait <= 0ms) opts.link_wait = kLinkWait;
  if (!opts.clock) opts.clock = [] { return std::chrono::system_clock::now(); };
  Context ctx = parent.with_timeout(opts.wait);
  auto w = std::make_shared<SignInWriter>(flow);
  auto started = starter(argv, env, [w](std::string_view chunk) { w->write(chunk); });
  if (!started) {
    ctx.cancel();
    return fail(ErrSignInStart);
  }
  std::shared_ptr<SignInProc> p = std::move(*started);
  const auto link_deadline = Steady::now() + opts.link_wait;
  while (!w->ready().fired() && !p->done().fired() && !ctx.done() && Steady::now() < link_deadline) {
    w->ready().wait_for(100ms);
    w->settle(false);
  }
  auto f = w->found();
  if (!f.ready && p->exited()) {
    p->done().wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainWait));
    w->settle(p->done().fired());
    f = w->found();
  }
  if (!f.ready) {
    bool ended = p->exited();
    p->stop();
    w->drop();
    ctx.cancel();
    return fail(ended ? ErrSignInEnded : ErrNoLink);
  }
  auto s = std::make_shared<SignIn>(SignIn::Private{}, flow, p, w, opts, ctx, opts.clock() + opts.wait, f.link, f.code);
  s->watcher_.start("sign-in-watch", [raw = s.get()] { raw->watch(); });
  return s;
}

}  // namespace tolvo::accounts
