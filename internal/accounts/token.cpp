#include "internal/accounts/token.hpp"

#include <mutex>

#include "internal/accounts/env.hpp"
#include "internal/accounts/signin_run.hpp"
#include "internal/accounts/text.hpp"

namespace tolvo::accounts {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTokenBufMax = 262144;

class TokenWriter {
 public:
  TokenWriter(const RE2& pattern, std::function<void()> found) : pattern_(pattern), found_(std::move(found)) {}

  bool write(std::string_view chunk) {
    std::lock_guard g(mu_);
    if (done_) return false;
    buf_.append(chunk);
    if (buf_.size() > kTokenBufMax) buf_.erase(0, buf_.size() - kTokenBufMax);
    got_ = find_locked(false);
    if (!got_.empty()) {
      done_ = true;
      found_();
    }
    return true;
  }

  // At the end a token may reach the last byte: the output will not grow any more.
  std::string token() {
    std::lock_guard g(mu_);
    if (got_.empty()) got_ = find_locked(true);
    text::wipe(buf_);
    return got_;
  }

 private:
  std::string find_locked(bool at_end) const {
    std::string t = text::without_escapes(buf_);
    std::string out;
    re2::StringPiece whole(t), m;
    size_t pos = 0;
    while (pos <= t.size() && pattern_.Match(whole, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
      size_t at = static_cast<size_t>(m.data() - t.data());
      if (at + m.size() < t.size() || at_end) {
        out = std::string(m.data(), m.size());
        break;
      }
      pos = at + std::max<size_t>(m.size(), 1);
    }
    text::wipe(t);
    return out;
  }

  const RE2& pattern_;
  std::function<void()> found_;
  std::mutex mu_;
  std::string buf_, got_;
  bool done_ = false;
};

}  // namespace

const RE2& token_pattern() {
  static const RE2 re("sk-ant-oat[0-9]{2}-[A-Za-z0-9_-]{20,}");
  return re;
}

std::vector<std::string> token_argv(const std::string& claude_path) { return {claude_path, "setup-token"}; }

std::vector<std::string> token_env(const Account& a, const std::vector<std::string>& environ, const Runtime& rt) {
  auto env = strip_auth(environ, rt);
  if (!a.home.empty()) env.push_back("CLAUDE_CONFIG_DIR=" + a.home);
  return env;
}

Result<std::string> make_token(const Context& ctx, const TokenRunner& run, const RE2* pattern,
                               const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Context child = ctx.child();
  TokenWriter w(pattern ? *pattern : token_pattern(), [&child] { child.cancel(); });
  TokenOutput out = [&w](std::string_view chunk) { return w.write(chunk); };
  // The runner's own failure says nothing the outcome below does not.
  std::ignore = run ? run(child, argv, env, out) : run_in_terminal(child, argv, env, out);
  std::string token = w.token();
  auto why = child.err();
  child.cancel();
  if (!token.empty()) return token;
  if (why && why->is(ErrDeadline)) return fail(ErrTokenTimeout);
  return fail(ErrNoToken);
}

Status run_in_terminal(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const TokenOutput& out) {
  if (argv.empty()) return fail("accounts: nothing to run");
  std::vector<std::string> with_term = env;
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TERM="); }))
    with_term.push_back("TERM=xterm-256color");
  auto p = TRY(start_in_terminal(argv, with_term, [out](std::string_view chunk) { std::ignore = out(chunk); }));
  while (!ctx.done() && !p->done().wait_for(50ms)) {
  }
  Status result = p->done().fired() ? p->err() : Status(fail(*ctx.err()));
  p->stop();  // the whole group, whatever it left running
  return result;
}

}  // namespace tolvo::accounts
