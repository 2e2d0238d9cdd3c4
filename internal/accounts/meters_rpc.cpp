// The Codex and Grok plan meters: a short-lived `codex app-server` or `grok agent --no-leader
// stdio`, spoken to in newline-delimited JSON-RPC 2.0 over its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <deque>

#include <nlohmann/json.hpp>

#include "internal/accounts/meters.hpp"
#include "internal/accounts/text.hpp"
#include "internal/accounts/toolsignin.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::accounts {

namespace ch = std::chrono;

inline const Error ErrAgentGone = Error::sentinel("accounts: the agent ended");

namespace {

// A JSON-RPC error answer: the method called, the error's code and message.
struct RpcRefusal {
  std::string method;
  int64_t code = 0;
  std::string message;
};

// One connection to one child: requests written whole, answers read by a line reader task
// that hands over at most 16 lines ahead of the caller.
class LineRpc {
 public:
  LineRpc(int in, int out) : in_(in), out_(out) {
    reader_.start("meter-rpc-read", [this] { read_lines(); });
  }
  ~LineRpc() { close(); }

  void close() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    reader_.join();
  }

  Status send(const nlohmann::json& v) {
    std::string line = json::text(v) + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = proc::write_no_sigpipe(in_, line.data() + off, line.size() - off);
      if (n <= 0) return fail(ErrAgentGone);
      off += size_t(n);
    }
    return {};
  }

  Status call(const Context& ctx, const std::string& method, const std::optional<nlohmann::ordered_json>& params,
              nlohmann::json* out) {
    nlohmann::ordered_json req;
    req["id"] = ++next_;
    req["jsonrpc"] = "2.0";
    req["method"] = method;
    if (params) req["params"] = *params;
    std::string line = json::text(req) + "\n";
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = proc::write_no_sigpipe(in_, line.data() + off, line.size() - off);
      if (n <= 0) return fail(ErrAgentGone);
      off += size_t(n);
    }
    auto wake = ctx.on_done([this] { cv_.notify_all(); });
    for (;;) {
      std::string got;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return !lines_.empty() || ended_ || ctx.done(); });
        if (lines_.empty()) {
          if (auto e = ctx.err()) return fail(*e);
          return fail(ErrAgentGone);
        }
        got = std::move(lines_.front());
        lines_.pop_front();
      }
      cv_.notify_all();
      auto a = nlohmann::json::parse(got, nullptr, false);
      if (!a.is_object()) continue;
      auto id = a.find("id");
      if (id == a.end() || id->is_null() || !id->is_number_integer() || id->get<int64_t>() != next_) continue;
      if (auto m = a.find("method"); m != a.end() && !m->is_null()) {
        if (!m->is_string() || !m->get<std::string>().empty()) continue;
      }
      auto err = a.find("error");
      if (err != a.end() && !err->is_null()) {
        if (!err->is_object()) continue;
        auto code = err->find("code");
        auto msg = err->find("message");
        if ((code != err->end() && !code->is_null() && !code->is_number_integer()) ||
            (msg != err->end() && !msg->is_null() && !msg->is_string()))
          continue;
        RpcRefusal r{method, code != err->end() && code->is_number_integer() ? code->get<int64_t>() : 0,
                     tolvo::json::string_or_empty(*err, "message")};
        std::string text = "accounts: " + method + " failed with code " + std::to_string(r.code);
        return fail(Error::with_detail(std::move(text), std::move(r)));
      }
      if (out) {
        auto res = a.find("result");
        if (res == a.end()) return fail(Error("accounts: the answer has no result"));
        *out = *res;
      }
      return {};
    }
  }

 private:
  void read_lines() {
    constexpr size_t kMost = 4 << 20;
    std::string buf;
    char chunk[65536];
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      {
        std::lock_guard g(mu_);
        if (done_) break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (!buf.empty() && !hand(std::move(buf))) return;
        break;
      }
      buf.append(chunk, size_t(got));
      size_t nl;
      bool stop = false;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf.erase(0, nl + 1);
        if (!hand(std::move(line))) return;
      }
      if (buf.size() > kMost) stop = true;  // an overlong line ends the output
      if (stop) break;
    }
    {
      std::lock_guard g(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // False when the connection closed while the line waited.
  bool hand(std::string line) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return lines_.size() < 16 || done_; });
    if (done_) {
      ended_ = true;
      return false;
    }
    lines_.push_back(std::move(line));
    g.unlock();
    cv_.notify_all();
    return true;
  }

  int in_, out_;
  int64_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool done_ = false, ended_ = false;
  TaskGroup reader_;
};

const RpcRefusal* refusal(const Error& e) { return e.detail<RpcRefusal>(); }

nlohmann::ordered_json client_info(const std::string& version) {
  nlohmann::ordered_json j;
  j["name"] = "tolvo";
  j["title"] = "Tolvo";
  j["version"] = version;
  return j;
}

std::string lower_cut(std::string_view s) { return text::first_points(str::lower(s), 40); }

// An optional number of a window; nullopt when absent, null or not a number.
std::optional<double> number_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

Result<MeterProcess> run_process(const Context& ctx, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const std::string& dir) {
  proc::Spec spec{.argv = argv,
                  .env = env,
                  .inherit_env = false,
                  .dir = dir,
                  .in = proc::Stdio::Pipe,
                  .out = proc::Stdio::Pipe,
                  .err = proc::Stdio::Null,
                  .own_group = true};
  auto child = std::make_shared<proc::Child>(TRY(proc::Child::start(spec)));
  auto fds = child->release_pipes();
  // The context's end kills the whole group, so no helper the tool spawned lingers.
  auto on_end = std::make_shared<Context::Callback>(ctx.on_done([pid = child->pid()] { ::kill(-pid, SIGKILL); }));
  MeterProcess p{.in = fds[0], .out = fds[1]};
  p.stop = [child, on_end, fds] {
    if (fds[0] >= 0) ::close(fds[0]);
    on_end->reset();
    std::ignore = child->signal_group(SIGKILL);  // one already gone is fine
    std::ignore = child->wait();                 // its status tells nothing more
    if (fds[1] >= 0) ::close(fds[1]);
    if (fds[2] >= 0) ::close(fds[2]);
  };
  return p;
}

Reading Meters::read_codex(const Context& ctx, const std::string& home) { return run_rpc_meter(ctx, true, home); }
Reading Meters::read_grok(const Context& ctx, const std::string& home) { return run_rpc_meter(ctx, false, home); }

Reading Meters::run_rpc_meter(const Context& ctx, bool codex, const std::string& home) {
  Reading r;
  const std::string name = codex ? "Codex" : "Grok";
  const std::string unused = name + " did not say how much is used.";
  FindFn look = look_path ? FindFn(look_path) : FindFn();
  auto path = find_cli(codex ? "codex" : "grok", look, home_dir());
  if (!path) {
    r.note = "Usage measurement needs the " + name + " command on this computer.";
    r.missing_command = true;
    return r;
  }
  auto env = tool_env(codex ? "CODEX_HOME" : "GROK_HOME", home);
  Context rctx = ctx.with_timeout(ch::seconds(20));
  std::vector<std::string> argv = codex ? std::vector<std::string>{*path, "app-server"}
                                        : std::vector<std::string>{*path, "agent", "--no-leader", "stdio"};
  auto started = run ? run(rctx, argv, env) : run_process(rctx, argv, env, home_dir());
  if (!started) {
    r.note = name + " could not start on the Mac.";
    return r;
  }
  MeterProcess proc = std::move(*started);
  auto rpc = std::make_unique<LineRpc>(proc.in, proc.out);
  auto finish = [&] {
    rpc->close();
    if (proc.stop) proc.stop();
    rctx.cancel();
  };
  auto failed = [&](const Error& e) {
    if (e.is(ErrDeadline)) return name + " did not answer in time.";
    if (codex) return unused;
    if (auto ref = refusal(e)) {
      if (ref->code == -32601) return std::string("This Grok does not say how much is used. Update it on the Mac.");
      if (str::lower(ref->message).find("auth") != std::string::npos) return std::string("Grok is not signed in on the Mac.");
    }
    return unused;
  };

  if (codex) {
    nlohmann::ordered_json init;
    init["clientInfo"] = client_info(client_version);
    Status st = rpc->call(rctx, "initialize", init, nullptr);
    if (st) st = rpc->send(nlohmann::json{{"jsonrpc", "2.0"}, {"method", "initialized"}});
    nlohmann::json acct;
    if (st) st = rpc->call(rctx, "account/read", nlohmann::ordered_json::object(), &acct);
    if (!st) {
      r.note = failed(st.error());
      finish();
      return r;
    }
    auto a = acct.is_object() ? acct.find("account") : acct.end();
    if (!acct.is_object() || a == acct.end() || a->is_null()) {
      r.note = "Codex is not signed in on the Mac.";
      finish();
      return r;
    }
    if (!a->is_object()) {
      r.note = unused;
      finish();
      return r;
    }
    std::string type = json::string_or_empty(*a, "type");
    if (!str::iequals(type, "chatgpt")) {
      r.note = "Codex has a plan meter only for a ChatGPT sign-in.";
      finish();
      return r;
    }
    if (a->contains("planType") && (*a)["planType"].is_string()) r.plan = lower_cut((*a)["planType"].get<std::string>());
    nlohmann::json limits;
    st = rpc->call(rctx, "account/rateLimits/read", std::nullopt, &limits);
    finish();
    if (!st) {
      r.note = failed(st.error());
      return r;
    }
    auto rl = limits.is_object() ? limits.find("rateLimits") : limits.end();
    if (!limits.is_object() || rl == limits.end() || !rl->is_object()) {
      r.note = unused;
      return r;
    }
    r.checked = now();
    if (auto pt = rl->find("planType"); pt != rl->end() && pt->is_string() && !pt->get<std::string>().empty())
      r.plan = lower_cut(pt->get<std::string>());
    for (auto [key, fallback] : {std::pair{"primary", "Limit"}, std::pair{"secondary", "Second limit"}}) {
      auto w = rl->find(key);
      if (w == rl->end() || !w->is_object()) continue;
      auto used = number_at(*w, "usedPercent");
      if (!used || !std::isfinite(*used) || *used < 0) continue;
      auto mins = number_at(*w, "windowDurationMins");
      std::string wname = window_name(mins ? std::optional<int64_t>(int64_t(*mins)) : std::nullopt);
      Meter m{.name = wname.empty() ? fallback : wname, .used_percent = *used};
      if (auto at = number_at(*w, "resetsAt"); at && *at > 0) m.resets_at = Time(ch::seconds(int64_t(*at)));
      r.meters.push_back(std::move(m));
    }
    if (r.meters.empty()) r.note = unused;
    return r;
  }

  nlohmann::ordered_json init;
  init["clientCapabilities"] = nlohmann::ordered_json{
      {"fs", nlohmann::ordered_json{{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}};
  init["clientInfo"] = client_info(client_version);
  init["protocolVersion"] = 1;
  Status st = rpc->call(rctx, "initialize", init, nullptr);
  nlohmann::json bill;
  if (st) st = rpc->call(rctx, "_x.ai/billing", nlohmann::ordered_json::object(), &bill);
  finish();
  if (!st) {
    r.note = failed(st.error());
    return r;
  }
  if (!bill.is_object()) {
    r.note = unused;
    return r;
  }
  if (auto t = bill.find("subscription_tier"); t != bill.end() && t->is_string())
    r.plan = text::first_points(str::trim(t->get<std::string>()), 40);
  auto cfg = bill.find("config");
  std::optional<double> pct;
  if (cfg != bill.end() && cfg->is_object()) {
    if (auto c = cfg->find("creditUsagePercent"); c != cfg->end() && !c->is_null()) {
      double v = 0;
      bool given = !(c->is_string() && (c->get<std::string>().empty() || c->get<std::string>() == "null"));
      if (!flex_num(*c, v)) {
        r.note = unused;
        return r;
      }
      if (given) pct = v;
    }
  }
  if (!pct || !std::isfinite(*pct) || *pct < 0) {
    r.note = unused;
    return r;
  }
  r.checked = now();
  Meter m{.name = "Credits", .used_percent = *pct};
  std::optional<Time> end;
  if (auto period = cfg->find("currentPeriod"); period != cfg->end() && period->is_object()) {
    auto txt = [&](const char* k) { return json::string_or_empty(*period, k); };
    std::optional<Time> start;
    if (auto t = timefmt::parse_rfc3339(txt("start"))) start = *t;
    if (auto t = timefmt::parse_rfc3339(txt("end"))) end = *t;
    if (std::string n = period_name(txt("type"), start, end); !n.empty()) m.name = n;
  }
  if (!end) {
    if (auto b = cfg->find("billingPeriodEnd"); b != cfg->end() && b->is_string()) {
      if (auto t = timefmt::parse_rfc3339(b->get<std::string>())) end = *t;
    }
  }
  m.resets_at = end;
  r.meters.push_back(std::move(m));
  return r;
}

}  // namespace tolvo::accounts
