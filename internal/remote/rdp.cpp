// RDP desktops through a gateway container of the sandbox image: an X screen, FreeRDP full
// screen on it, and the in-container desktop helper streaming it over the runtime's exec.
#include <algorithm>
#include <cctype>
#include <tuple>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/remote/remote.hpp"
#include "internal/remote/shared.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::remote {

namespace {

constexpr int kGatewayW = 1280;
constexpr int kGatewayH = 800;
constexpr int kGatewayCpus = 2;
const std::string kGatewayMem = "2G";
const std::string kNoSandboxes = "RDP runs through the sandbox's container tool, which this computer does not have.";
const std::string kNoGateway = "The RDP gateway did not start.";
const std::string kNoPassword = "The password kept for this desktop could not be read from the keychain.";

// FreeRDP as a child whose outputs go to one sink, watched by a thread of its own.
class ChildProcess : public Process {
 public:
  ChildProcess(proc::Child child, std::shared_ptr<Limited> out) : child_(std::move(child)) {
    auto fds = child_.release_pipes();
    if (fds[0] >= 0) ::close(fds[0]);
    reader_.start("rdp-output", [fds, out] {
      int live[2] = {fds[1], fds[2]};
      char buf[16384];
      while (live[0] >= 0 || live[1] >= 0) {
        pollfd pf[2];
        int n = 0;
        for (int fd : live) {
          if (fd >= 0) pf[n++] = {fd, POLLIN, 0};
        }
        if (::poll(pf, nfds_t(n), -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
          if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t got = ::read(pf[i].fd, buf, sizeof buf);
          if (got > 0) {
            out->write(std::string_view(buf, size_t(got)));
            continue;
          }
          for (int& fd : live) {
            if (fd == pf[i].fd) {
              ::close(fd);
              fd = -1;
            }
          }
        }
      }
    });
  }
  ~ChildProcess() override {
    kill();
    wait();
  }
  void kill() override {
    std::lock_guard lk(mu_);
    // The waiter reaps only after exited_ is set, so the id is still this child's.
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  void wait() override {
    std::call_once(reaped_, [this] {
      siginfo_t si{};
      while (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lk(mu_);
        exited_ = true;
      }
      std::ignore = child_.wait();  // how it ended is in its output
      reader_.join();
    });
  }

 private:
  proc::Child child_;
  int pid_ = child_.pid();
  TaskGroup reader_;
  std::mutex mu_;
  bool exited_ = false;  // [mu_]
  std::once_flag reaped_;
};

Result<std::unique_ptr<Process>> start_child(const std::vector<std::string>& argv, const std::string& stdin_text,
                                             std::shared_ptr<Limited> out) {
  proc::Spec spec;
  spec.argv = argv;
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Pipe;
  auto child = TRY(proc::Child::start(spec));
  for (size_t off = 0; off < stdin_text.size();) {
    ssize_t n = proc::write_no_sigpipe(child.stdin_fd(), stdin_text.data() + off, stdin_text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // it went away; its output says why
    off += size_t(n);
  }
  child.close_stdin();
  return std::unique_ptr<Process>(std::make_unique<ChildProcess>(std::move(child), std::move(out)));
}

std::string bare_host(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

bool any_of(std::string_view out, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (out.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string gateway_name(const std::string& id) { return "tolvo-rdp-" + id; }

std::string read_fingerprint(std::string_view output) {
  constexpr std::string_view lead = "host key sent by the remote host is ";
  for (size_t at = output.find(lead); at != std::string_view::npos; at = output.find(lead, at + 1)) {
    std::string fp = str::lower(output.substr(at + lead.size(), 95));
    // Any 95 of hexadecimal digits and colons, as FreeRDP writes them.
    bool ok = fp.size() == 95 && std::all_of(fp.begin(), fp.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; });
    if (ok) return fp;
  }
  return "";
}

std::pair<std::string, std::string> rdp_problem(const Desktop& d, std::string_view out) {
  if (any_of(out, {"LOGON_FAILURE", "AUTHENTICATION_FAILED", "ACCOUNT_", "PASSWORD_"})) {
    return {"remote_auth", "The RDP server did not accept that user name and password."};
  }
  if (any_of(out, {"Host key verification failed"}) || (any_of(out, {"certificate"}) && any_of(out, {"changed"})) ||
      (any_of(out, {"fingerprint"}) && any_of(out, {"mismatch"}))) {
    return {"remote_cert",
            "The RDP server's certificate is not the one you trusted. Test it again in Tolvo Companion before "
            "trusting a new one."};
  }
  if (any_of(out, {"CONNECT_FAILED", "DNS_NAME_NOT_FOUND", "TRANSPORT_FAILED", "Connection refused", "No route to host"})) {
    return {"remote_unreachable", d.host + " did not answer on port " + std::to_string(d.port) + "."};
  }
  std::string last;
  for (auto& line : str::split(str::trim(out), '\n')) {
    if (line.find("[ERROR]") != std::string::npos) last = line;
  }
  if (!last.empty()) {
    if (auto cut = last.rfind("]: "); cut != std::string::npos) last = last.substr(cut + 3);
    std::string c = clip(last);
    if (!c.empty()) return {"remote_protocol", "FreeRDP could not connect: " + c};
  }
  return {"remote_protocol", "FreeRDP could not connect."};
}

// One gateway container and the FreeRDP session inside it.
class Gateway {
 public:
  Gateway(Manager& m, Runtime rt, std::string name, std::string bridge, int cpus, std::string mem)
      : m_(m), rt_(std::move(rt)), name_(std::move(name)), bridge_(std::move(bridge)), cpus_(cpus), mem_(std::move(mem)) {}
  ~Gateway() { stop(); }

  const std::string& name() const { return name_; }

  Result<std::string> run(const Context& ctx, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{rt_.bin};
    argv.insert(argv.end(), args.begin(), args.end());
    if (m_.hooks().run) return m_.hooks().run(ctx, argv);
    return proc::run_with_stdin(ctx, argv, "");
  }
  std::vector<std::string> with_bin(std::vector<std::string> args) const {
    args.insert(args.begin(), rt_.bin);
    return args;
  }

  std::vector<std::string> remove_args() const {
    if (rt_.name == "container") return {"delete", "--force", name_};
    return {"rm", "-f", name_};
  }
  void remove(const Context& ctx) { std::ignore = run(ctx, remove_args()); }  // nothing there is fine

  std::vector<std::string> run_argv(const std::string& image) const {
    return {"run", "-d", "--name", name_, "--label", "tolvo.rdp=1", "--label", bridge_,
            "--cpus", std::to_string(cpus_ > 0 ? cpus_ : kGatewayCpus), "--memory", mem_.empty() ? kGatewayMem : mem_,
            "--cap-drop", rt_.name == "docker" ? "NET_RAW" : "CAP_NET_RAW",
            "-e", "TOLVO_W=" + std::to_string(kGatewayW), "-e", "TOLVO_H=" + std::to_string(kGatewayH),
            "--entrypoint", "/usr/local/bin/tolvo-rdp", image};
  }

  std::vector<std::string> connect_argv(const Desktop& d, const std::string& cert, bool check) const {
    std::vector<std::string> a{"exec", "-i", name_, "tolvo-rdp-connect"};
    if (check) a.push_back("--check");
    a.insert(a.end(), {bare_host(d.host), std::to_string(d.port), d.user, d.domain, cert});
    return a;
  }

  Status start(const Context& ctx, const std::string& image) {
    // The name is fixed per desktop: a container of it that is still being removed would take
    // this one with it.
    gone_ = TRY(m_.claim_name(ctx, name_));
    remove(ctx);
    TRY_STATUS(run(ctx, run_argv(image)));
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      if (run(ctx, {"exec", name_, "test", "-e", "/tmp/tolvo-ready"})) return {};
      if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(20)) {
        return fail("remote: the gateway's screen did not start");
      }
      if (ctx.wait_for(std::chrono::milliseconds(150))) return fail(*ctx.err());
    }
  }

  // No code when FreeRDP shows its window.
  std::optional<std::pair<std::string, std::string>> connect(const Context& ctx, const Desktop& d,
                                                             const std::string& password) {
    auto out = std::make_shared<Limited>(16384);
    const auto& starter = m_.hooks().starter ? m_.hooks().starter : start_child;
    auto p = starter(with_bin(connect_argv(d, d.fingerprint, false)), password + "\n", out);
    if (!p) return std::pair{std::string("remote_protocol"), "FreeRDP did not start: " + clip(p.error().message())};
    auto done = std::make_shared<Event>();
    {
      std::lock_guard lk(mu_);
      conn_ = std::move(*p);
      out_ = out;
      done_ = done;
      waiter_.start("rdp-wait", [proc = conn_.get(), done] {
        proc->wait();
        done->fire();
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    for (;;) {
      if (done->fired()) return rdp_problem(d, out->text());
      auto win = run(ctx, {"exec", name_, "sh", "-c", "xdotool search --name FreeRDP | head -1"});
      if (win && !str::trim(*win).empty()) return std::nullopt;
      if (std::chrono::steady_clock::now() > deadline) {
        return std::pair{std::string("remote_unreachable"), d.host + " did not open a desktop in time."};
      }
      if (done->wait_for(std::chrono::milliseconds(250))) return rdp_problem(d, out->text());
      if (ctx.done()) return std::pair{std::string("remote_protocol"), std::string("The connection was given up.")};
    }
  }

  void stop() {
    std::unique_ptr<Process> conn;
    std::shared_ptr<Event> done;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      conn = std::move(conn_);
      done = done_;
    }
    if (conn) {
      conn->kill();
      waiter_.join();
    }
    remove(Context::background().with_timeout(std::chrono::seconds(30)));
    if (gone_) gone_->fire();
  }

 private:
  Manager& m_;
  Runtime rt_;
  std::string name_, bridge_;
  int cpus_;
  std::string mem_;
  std::mutex mu_;
  std::unique_ptr<Process> conn_;  // [mu_]
  std::shared_ptr<Limited> out_;   // [mu_]
  std::shared_ptr<Event> done_;    // [mu_]
  TaskGroup waiter_;               // after conn_: its task holds conn_'s process
  bool stopped_ = false;           // [mu_]
  std::shared_ptr<Event> gone_;    // fired once the container of the name is removed
};

namespace {

// The in-container desktop helper; closing it stops the gateway.
class GatewayHelper : public screen::Helper {
 public:
  GatewayHelper(std::shared_ptr<screen::Helper> h, std::unique_ptr<Gateway> g) : h_(std::move(h)), g_(std::move(g)) {}
  Status close() override {
    auto st = h_->close();
    g_->stop();
    return st;
  }
  screen::ByteReader& frames() override { return h_->frames(); }
  Status send(std::string_view line) override { return h_->send(line); }

 private:
  std::shared_ptr<screen::Helper> h_;
  std::unique_ptr<Gateway> g_;
};

}  // namespace

Result<std::shared_ptr<Event>> Manager::claim_name(const Context& ctx, const std::string& name) {
  for (;;) {
    std::shared_ptr<Event> before;
    {
      std::lock_guard lk(mu_);
      auto& e = gateways_[name];
      if (!e || e->fired()) {
        e = std::make_shared<Event>();
        return e;
      }
      before = e;
    }
    while (!before->wait_for(std::chrono::milliseconds(100))) {
      if (ctx.done()) return fail(*ctx.err());
    }
  }
}

std::unique_ptr<Gateway> Manager::gateway_for(const Context& ctx, const Runtime& rt, const std::string& name) {
  auto [cpus, mem] = c_.sandboxes->fitted(ctx, rt, kGatewayCpus, kGatewayMem);
  return std::make_unique<Gateway>(*this, rt, name, "tolvo.bridge=" + c_.sandboxes->mark(), cpus, mem);
}

screen::Start Manager::rdp(const Desktop& d) {
  return [this, d](const Context& ctx, const std::string& display) -> Result<std::shared_ptr<screen::Helper>> {
    if (!c_.sandboxes) return problem("remote_unsupported", kNoSandboxes);
    auto work = Context::background().with_timeout(std::chrono::minutes(20));
    auto prep = c_.sandboxes->prepare(work);
    if (!prep) {
      log().warn("remote", {{"desktop", d.name}, {"protocol", "rdp"}, {"result", "no gateway"}, {"err", prep.error()}});
      if (c_.sandboxes->engine_down(prep.error())) {
        return problem("remote_unsupported",
                       "RDP runs in a container of the sandbox image. " + c_.sandboxes->why(prep.error()));
      }
      return problem("remote_unsupported",
                     "RDP runs in a container of the sandbox image, and the container tool or the image is not ready. "
                     "Set up sandboxes in Tolvo Companion first.");
    }
    auto [rt, image] = *prep;
    auto pw = c_.store->password(d);
    if (!pw) return problem("remote_auth", kNoPassword);
    auto g = gateway_for(work, rt, gateway_name(d.id));
    if (auto st = g->start(work, image); !st) {
      g->stop();
      log().warn("remote", {{"desktop", d.name}, {"protocol", "rdp"}, {"result", "gateway did not start"}, {"err", st.error()}});
      return problem("remote_protocol", kNoGateway);
    }
    if (auto code = g->connect(work, d, *pw)) {
      g->stop();
      log().info("remote", {{"desktop", d.name}, {"protocol", "rdp"}, {"result", code->first}});
      return problem(code->first, code->second);
    }
    auto argv = g->with_bin({"exec", "-i", "-e", "TOLVO_NAME=" + d.name, g->name(), "tolvo-desk"});
    auto h = screen::command([argv](const std::string&) { return argv; })(ctx, display);
    if (!h) {
      g->stop();
      return fail(h.error());
    }
    log().info("remote", {{"desktop", d.name}, {"protocol", "rdp"}, {"result", "connected"}});
    return std::shared_ptr<screen::Helper>(std::make_shared<GatewayHelper>(*h, std::move(g)));
  };
}

TestResult Manager::test_rdp(const Context& ctx, const Desktop& d, const std::string& password) {
  TestResult r;
  auto failed = [&](std::string code, std::string message) {
    r.error = std::move(code);
    r.message = std::move(message);
    return r;
  };
  if (!c_.sandboxes) return failed("remote_unsupported", kNoSandboxes);
  auto work = ctx.with_timeout(std::chrono::minutes(20));
  auto prep = c_.sandboxes->prepare(work);
  if (!prep) {
    if (c_.sandboxes->engine_down(prep.error())) {
      return failed("remote_unsupported", "RDP runs in a container of the sandbox image. " + c_.sandboxes->why(prep.error()));
    }
    return failed("remote_unsupported",
                  "RDP runs in a container of the sandbox image, and the container tool or the image is not ready. "
                  "Set up sandboxes first.");
  }
  auto [rt, image] = *prep;
  auto g = gateway_for(work, rt, "tolvo-rdp-test-" + crypto::hex_encode(crypto::random_bytes(4)));
  if (!g->start(work, image)) return failed("remote_protocol", kNoGateway);  // g stops as it goes
  auto check = work.with_timeout(std::chrono::seconds(60));
  if (d.fingerprint.empty()) {
    auto out = proc::run_capture(check,
                           g->with_bin({"exec", "-i", g->name(), "sh", "-c",
                                        "rm -rf \"$HOME/.config/freerdp\"; exec tolvo-rdp-connect --check \"$@\" 2>&1",
                                        "sh", bare_host(d.host), std::to_string(d.port), d.user, d.domain, "tofu"}),
                           "\n");
    if (auto fp = read_fingerprint(out.out); !fp.empty()) {
      r.ok = true;
      r.fingerprint = fp;
      r.confirm = true;
      return r;
    }
    auto [code, message] = rdp_problem(d, out.out);
    return failed(code, message);
  }
  auto out = proc::run_capture(check, g->with_bin(g->connect_argv(d, d.fingerprint, true)), password + "\n");
  auto [code, message] = rdp_problem(d, out.out);
  r.fingerprint = d.fingerprint;
  if (code == "remote_auth" || code == "remote_cert" || code == "remote_unreachable") return failed(code, message);
  r.ok = true;
  return r;
}

void Manager::clean(const Context& ctx) {
  if (!c_.sandboxes) return;
  auto rt = c_.sandboxes->runtime(ctx, false);
  if (!rt) return;
  auto run = [&](const std::vector<std::string>& args) -> Result<std::string> {
    std::vector<std::string> argv{rt->bin};
    argv.insert(argv.end(), args.begin(), args.end());
    if (c_.hooks.run) return c_.hooks.run(ctx, argv);
    return proc::run_with_stdin(ctx, argv, "");
  };
  std::vector<std::string> found;
  if (rt->name == "docker") {
    for (auto [rdp, bridge] : {std::pair{"tolvo.rdp", "tolvo.bridge"}, std::pair{"pelk.rdp", "pelk.bridge"}}) {
      auto out = run({"ps", "-a", "--filter", std::string("label=") + rdp + "=1", "--format",
                      std::string("{{.Names}}\t{{.Label \"") + bridge + "\"}}"});
      if (!out) return;
      for (auto& line : str::split(*out, '\n')) {
        std::string l(str::trim(line));
        auto tab = l.find('\t');
        std::string name = l.substr(0, tab);
        std::string label = tab == std::string::npos ? "" : l.substr(tab + 1);
        if (name.empty()) continue;
        if (c_.sandboxes->owns(label)) found.push_back(name);
      }
    }
  } else {
    auto out = run({"ls", "-a", "--format", "json"});
    if (!out) return;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    if (!j.is_array()) return;
    for (const auto& e : j) {
      if (!e.is_object() || !e.contains("configuration") || !e["configuration"].is_object()) return;
      const auto& c = e["configuration"];
      if (!c.contains("id") || !c["id"].is_string() || !c.contains("labels") || !c["labels"].is_object()) return;
      std::string id = c["id"].get<std::string>();
      auto label = [&](const char* k) { return json::string_or_empty(c["labels"], k); };
      for (auto [rdp, prefix, bridge] : {std::tuple{"tolvo.rdp", "tolvo-rdp-", "tolvo.bridge"},
                                         std::tuple{"pelk.rdp", "pelk-rdp-", "pelk.bridge"}}) {
        if (label(rdp) == "1" && id.starts_with(prefix) && c_.sandboxes->owns(label(bridge))) {
          found.push_back(id);
          break;
        }
      }
    }
  }
  for (const auto& name : found) {
    if (rt->name == "container") {
      std::ignore = run({"delete", "--force", name});  // silent: the next sweep tries again
    } else {
      std::ignore = run({"rm", "-f", name});  // silent: the next sweep tries again
    }
    log().info("remote", {{"gateway", name}, {"result", "removed"}});
  }
}

}  // namespace tolvo::remote
