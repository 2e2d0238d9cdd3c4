// A tool's sign-in on another computer, relayed over one ssh connection as JSON lines.
#include "internal/hosts/signin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "internal/accounts/signin.hpp"
#include "internal/accounts/signin_run.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::hosts {

namespace {

using json = nlohmann::json;

constexpr size_t kErrKept = 4096;
constexpr size_t kLineMost = 64 * 1024;
constexpr auto kToolsWait = std::chrono::seconds(60);

using tolvo::json::string_or_empty;

bool bool_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::optional<accounts::ToolState> state_of(std::string_view line) {
  auto j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  accounts::ToolState s{.tool = string_or_empty(j, "tool"),
                        .state = string_or_empty(j, "state"),
                        .url = string_or_empty(j, "url"),
                        .code = string_or_empty(j, "code"),
                        .paste = bool_of(j, "paste"),
                        .until = string_or_empty(j, "until"),
                        .lands = string_or_empty(j, "lands"),
                        .label = string_or_empty(j, "label"),
                        .account_id = string_or_empty(j, "accountId"),
                        .message = string_or_empty(j, "message"),
                        .fail = string_or_empty(j, "error")};
  if (s.state.empty()) return std::nullopt;
  return s;
}

void write_all(int fd, std::string_view data, int* err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = n < 0 ? errno : EIO;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string sign_in_command(std::string_view tool) {
  std::string s =
      "PATH=\"$HOME/.local/bin:$HOME/.npm-global/bin:$HOME/.grok/bin:$PATH:/usr/local/bin:/opt/homebrew/bin\"; "
      "export PATH; " +
      remote_command("signin");
  if (!tool.empty()) s += " " + std::string(tool);
  return s;
}

Result<std::vector<accounts::ToolInfo>> Installer::sign_in_tools(const Context& ctx, const std::string& target) const {
  auto h = find(target);
  if (!h) return fail(ErrNotAddedHere);
  if (h->terminal_only) return fail(ErrTerminalOnlyAgents);
  auto r = ssh(ctx.with_timeout(kToolsWait), conn_of(*h), sign_in_command(""));
  auto j = json::parse(last_json(r.out).value_or(""), nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("tools"); it != j.end() && it->is_array()) {
      std::vector<accounts::ToolInfo> out;
      for (const auto& t : *it) {
        if (!t.is_object()) continue;
        out.push_back({.tool = string_or_empty(t, "tool"),
                       .installed = bool_of(t, "installed"),
                       .headless = bool_of(t, "headless"),
                       .signed_in = bool_of(t, "signedIn"),
                       .lands = string_or_empty(t, "lands"),
                       .note = string_or_empty(t, "note")});
      }
      return out;
    }
  }
  if (r.out.find("usage:") != std::string::npos) return fail(ErrOlder);
  if (r.err) return fail(reach_err(*r.err));
  return fail("The bridge on that computer did not say what can sign in.");
}

Result<std::shared_ptr<SignInRun>> Installer::start_sign_in(const Context& ctx, const std::string& target,
                                                            const std::string& tool, const std::string& label) const {
  auto names = agent_names();
  if (std::find(names.begin(), names.end(), tool) == names.end()) {
    return fail("There is no agent called that to sign in.");
  }
  auto h = find(target);
  if (!h) return fail(ErrNotAddedHere);
  if (h->terminal_only) return fail(ErrTerminalOnlyAgents);
  const Conn c = conn_of(*h);
  auto pass = held_askpass(c);
  if (!pass) return fail(pass.error());
  auto run = std::make_shared<SignInRun>(h->target, tool);
  run->ctx_ = ctx.with_timeout(kSignInWhole);
  auto child = proc::Child::start(proc::Spec{.argv = [&] {
                                               auto a = c.ssh_args(sign_in_command(tool));
                                               a.insert(a.begin(), "ssh");
                                               return a;
                                             }(),
                                             .env = pass->env,
                                             .in = proc::Stdio::Pipe,
                                             .own_group = true});
  if (!child) {
    run->ctx_.cancel();
    pass->remove();
    return fail(reach_err(Error("ssh: " + child.error().message())));
  }
  auto fds = child->release_pipes();
  run->in_ = fds[0];
  run->out_ = fds[1];
  run->err_ = fds[2];
  run->pid_ = child->pid();
  run->child_.emplace(std::move(*child));
  run->in_once_ = pass->remove;
  // The run's end (its 720 s, the caller's context) ends the connection.
  SignInRun* raw = run.get();
  run->on_end_ = run->ctx_.on_done([raw] {
    std::lock_guard lock(raw->mu_);
    raw->kill_locked();
  });
  // The first line: the label of the account the sign-in makes there.
  std::ignore = run->send(json{{"label", label}});
  std::vector<std::string> hosts;
  if (auto flow = accounts::sign_in_flow(accounts::Account{.provider = tool, .kind = "login"})) hosts = flow->hosts;
  run->reader_.start("host-sign-in", [raw, hosts = std::move(hosts)]() mutable { raw->read(std::move(hosts)); });
  {
    std::unique_lock lock(run->mu_);
    auto until = std::chrono::steady_clock::now() + kSignInFirst;
    while (!run->said_ && !ctx.done() && std::chrono::steady_clock::now() < until) {
      run->cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  return run;
}

SignInRun::SignInRun(std::string target, std::string tool) : target_(std::move(target)), tool_(std::move(tool)) {
  state_ = {.tool = tool_, .state = "starting"};
}

SignInRun::~SignInRun() {
  ctx_.cancel();
  reader_.join();
  on_end_ = {};
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SignInRun::kill_locked() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

accounts::ToolState SignInRun::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Status SignInRun::send(const json& req) {
  std::string line = req.dump() + "\n";
  int err = 0;
  {
    std::lock_guard lock(mu_);
    if (over_locked() || in_ < 0) {
      std::fill(line.begin(), line.end(), '\0');
      return fail(ErrSignInOver);
    }
    write_all(in_, line, &err);
  }
  std::fill(line.begin(), line.end(), '\0');  // it may hold a code
  if (err) return fail(errno_error("hosts: the sign-in line", "ssh", err));
  return {};
}

Status SignInRun::paste(const std::string& code) { return send(json{{"code", code}}); }

void SignInRun::cancel() {
  bool was_over;
  {
    std::lock_guard lock(mu_);
    was_over = over_locked();
    stopping_ = true;
  }
  if (!was_over) {
    std::ignore = send(json{{"cancel", true}});
    std::lock_guard lock(mu_);
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }
  if (wait_done(kSignInStop)) return;
  {
    std::lock_guard lock(mu_);
    kill_locked();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool SignInRun::wait_done(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

void SignInRun::read(std::vector<std::string> hosts) {
  std::string buf, errbuf;
  bool first = true, usage = false, heard = false, out_open = true, err_open = true;
  auto line_of = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      in_once_();  // connected: the askpass file is no longer needed
    }
    if (line.find("usage:") != std::string::npos) usage = true;
    auto s = state_of(line);
    if (!s) return;
    s->tool = tool_;
    if (!s->url.empty() && !accounts::link_on(s->url, hosts)) s->url.clear();
    {
      std::lock_guard lock(mu_);
      state_ = std::move(*s);
      if (state_.state != "starting" && !said_) said_ = true;
    }
    cv_.notify_all();
    heard = true;
  };
  while (out_open || err_open) {
    pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    char chunk[8192];
    if (out_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) {
        out_open = false;
      } else {
        buf.append(chunk, static_cast<size_t>(got));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          line_of(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
        // A line past the room ends the reading as the end of the output would.
        if (buf.size() > kLineMost) out_open = false;
      }
    }
    if (err_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(err_, chunk, sizeof chunk);
      if (got <= 0) {
        err_open = false;
      } else if (errbuf.size() < kErrKept) {
        errbuf.append(chunk, std::min(static_cast<size_t>(got), kErrKept - errbuf.size()));
      }
    }
    // Once the output has ended, the error output is not waited for past the process.
    if (!out_open) break;
  }
  if (!buf.empty() && out_open == false && buf.size() <= kLineMost) line_of(buf);
  auto exit = child_->wait();
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  // The rest of the error output, now that the process is gone.
  if (err_open) {
    // Whatever another process keeps open there is not waited for.
    ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
    char chunk[8192];
    ssize_t got;
    while (errbuf.size() < kErrKept && (got = ::read(err_, chunk, sizeof chunk)) > 0) {
      errbuf.append(chunk, std::min(static_cast<size_t>(got), kErrKept - errbuf.size()));
    }
  }
  ctx_.cancel();
  in_once_();
  std::string errs(str::trim(errbuf));
  bool failed = !exit || !exit->ok();
  int code = exit ? exit->code : -1;
  {
    std::lock_guard lock(mu_);
    errs_ = errs;
    if (!state_.over()) {
      std::string message;
      std::string word = "failed";
      if (stopping_) {
        word = "canceled";
        message = "The sign-in was stopped.";
      } else if (usage || errs.find("usage: tolvo") != std::string::npos || (!heard && failed && code == 2)) {
        message = ErrOlder.message();
      } else if (heard || !failed) {
        message = "The connection to that computer ended before the sign-in did. Try again.";
      } else {
        std::string why = exit ? proc::exit_text(*exit) : exit.error().message();
        message = reach_err(Error("ssh: " + why + ": " + errs)).message();
      }
      state_ = {.tool = tool_, .state = word, .message = message};
    }
    said_ = true;
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tolvo::hosts
