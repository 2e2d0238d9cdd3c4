// Live remote desktops, the VNC start through the screen helper, and the connection test.
#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "internal/remote/remote.hpp"
#include "internal/remote/shared.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::remote {

namespace {

constexpr auto kLinger = std::chrono::seconds(15);
const std::string kNoHelper = "This companion has no screen helper to reach a VNC desktop with.";
const std::string kPublic =
    "VNC is not encrypted, so it reaches only computers on this Mac's own network or a VPN such as Tailscale. "
    "For one farther away, use RDP, or add it under Other computers and reach its desktop through SSH.";

std::string trim_brackets(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Loopback, private, link-local or the shared VPN space; a mapped IPv4 address as IPv4.
// The address as text, or nullopt when it is no IP address.
struct Address {
  std::string text;
  bool near = false;
};
std::optional<Address> classify(const std::string& s) {
  std::string ip = s, zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    ip = s.substr(0, pct);
    zone = s.substr(pct);
  }
  auto v4 = [](const uint8_t* a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xc0) == 64);
  };
  std::array<uint8_t, 16> b{};
  if (zone.empty() && inet_pton(AF_INET, ip.c_str(), b.data()) == 1) return Address{ip, v4(b.data())};
  if (inet_pton(AF_INET6, ip.c_str(), b.data()) != 1) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), mapped, 12) == 0) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b.data() + 12, t, sizeof t);
    return Address{t, v4(b.data() + 12)};
  }
  static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool near = std::memcmp(b.data(), loop, 16) == 0 || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  char t[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b.data(), t, sizeof t);
  return Address{std::string(t) + zone, near};
}

Result<std::vector<std::string>> system_lookup(const Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) return fail(gai_strerror(rc));
  std::vector<std::string> out;
  for (auto* a = res; a; a = a->ai_next) {
    char t[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, t, sizeof t);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, t, sizeof t);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  }
  ::freeaddrinfo(res);
  return out;
}

TestResult failed(std::string code, std::string message) {
  TestResult r;
  r.error = std::move(code);
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string TestResult::json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (!message.empty()) j["message"] = message;
  if (!name.empty()) j["name"] = name;
  if (w != 0) j["w"] = w;
  if (h != 0) j["h"] = h;
  if (!security.empty()) j["security"] = security;
  if (!fingerprint.empty()) j["fingerprint"] = fingerprint;
  if (confirm) j["confirm"] = true;
  return json::text(j);
}

std::optional<TestResult> TestResult::parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  TestResult r;
  auto num = [&](const char* k, int& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = int(it->get<int64_t>());
    return true;
  };
  bool ok = json::bool_member(j, "ok", r.ok) && json::text_member(j, "error", r.error) &&
            json::text_member(j, "message", r.message) && json::text_member(j, "name", r.name) && num("w", r.w) &&
            num("h", r.h) && json::text_member(j, "security", r.security) &&
            json::text_member(j, "fingerprint", r.fingerprint) && json::bool_member(j, "confirm", r.confirm);
  if (!ok) return std::nullopt;
  return r;
}

std::vector<std::string> vnc_argv(const std::filesystem::path& helper, const std::string& mode, const Desktop& d,
                                  const std::string& address) {
  return {helper.string(), mode, "--host", address, "--port", std::to_string(d.port)};
}

std::string auth_line(const std::string& password) {
  return json::text(nlohmann::json{{"password", password}, {"t", "auth"}});
}

Result<std::string> nearby(const Context& ctx, const Hooks& hooks, const std::string& host) {
  std::string bare = trim_brackets(host);
  std::vector<std::string> addrs;
  if (auto lit = classify(bare)) {
    addrs.push_back(bare);
  } else {
    auto c = ctx.with_timeout(std::chrono::seconds(10));
    auto got = hooks.lookup ? hooks.lookup(c, bare) : system_lookup(c, bare);
    if (got) addrs = std::move(*got);
  }
  if (addrs.empty()) return failf("{} was not found", host);
  std::optional<std::string> first;
  for (const auto& a : addrs) {
    auto c = classify(a);
    if (!c) continue;
    if (!c->near) return fail(kPublic);
    if (!first) first = c->text;
  }
  if (!first) return failf("{} was not found", host);
  return *first;
}

Manager::Manager(Config c) : c_(std::move(c)) {}

Manager::~Manager() { close(); }

log::Logger& Manager::log() { return c_.log ? *c_.log : *log::default_logger(); }

Result<std::pair<std::shared_ptr<screen::Desktop>, Desktop>> Manager::desktop(const std::string& id) {
  auto d = c_.store->get(id);
  if (!d) return fail(ErrNotFound);
  std::lock_guard lk(mu_);
  if (auto it = desks_.find(id); it != desks_.end()) return std::pair{it->second, *d};
  screen::Desktop::Config dc;
  dc.name = "remote " + d->name;
  dc.start = d->protocol == "rdp" ? rdp(*d) : vnc(*d);
  dc.log = c_.log;
  dc.linger = kLinger;
  dc.on_change = c_.on_change;
  auto desk = screen::Desktop::make(std::move(dc));
  desks_[id] = desk;
  return std::pair{desk, *d};
}

void Manager::forget(const std::string& id) {
  std::shared_ptr<screen::Desktop> d;
  {
    std::lock_guard lk(mu_);
    auto it = desks_.find(id);
    if (it == desks_.end()) return;
    d = std::move(it->second);
    desks_.erase(it);
  }
  d->close();
}

void Manager::close() {
  std::map<std::string, std::shared_ptr<screen::Desktop>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(desks_);
  }
  for (auto& [id, d] : all) d->close();
}

screen::Start Manager::vnc(const Desktop& d) {
  return [this, d](const Context& ctx, const std::string& display) -> Result<std::shared_ptr<screen::Helper>> {
    if (c_.helper.empty()) return problem("remote_unsupported", kNoHelper);
    auto addr = nearby(ctx, c_.hooks, d.host);
    if (!addr) return problem("remote_unreachable", addr.error().message());
    auto pw = c_.store->password(d);
    if (!pw) return problem("remote_auth", "The password kept for this desktop could not be read from the keychain.");
    auto start = screen::command([&](const std::string&) { return vnc_argv(c_.helper, "vnc", d, *addr); });
    auto h = TRY(start(ctx, display));
    if (!pw->empty()) {
      if (auto st = h->send(auth_line(*pw)); !st) {
        std::ignore = h->close();  // close always succeeds
        return fail(st.error());
      }
    }
    log().info("remote", {{"desktop", d.name}, {"protocol", "vnc"}, {"result", "connecting"}});
    return h;
  };
}

TestResult Manager::test(const Context& ctx, Desktop d, const std::string& password) {
  if (d.port == 0) d.port = default_port(d.protocol);
  if (d.name.empty()) d.name = d.host;
  if (auto st = d.check(); !st) {
    std::string m = st.error().message();
    std::string lead = ErrBadDesktop.message() + ": ";
    if (m.starts_with(lead)) m.erase(0, lead.size());
    return failed("bad_request", m);
  }
  if (d.protocol == "rdp") return test_rdp(ctx, d, password);
  if (c_.helper.empty()) return failed("remote_unsupported", kNoHelper);
  auto addr = nearby(ctx, c_.hooks, d.host);
  if (!addr) return failed("remote_unreachable", addr.error().message());
  std::string in = password.empty() ? "" : auth_line(password) + "\n";
  auto got = proc::run_capture(ctx.with_timeout(std::chrono::seconds(30)), vnc_argv(c_.helper, "vnc-test", d, *addr), in);
  // The helper's answer stands whatever its exit status: it says why it failed.
  if (auto r = TestResult::parse(got.out)) return *r;
  std::string why = got.status ? "no answer" : got.status.error().message();
  return failed("remote_protocol", "The screen helper did not answer: " + clip(why));
}

}  // namespace tolvo::remote
