#include <cctype>
#include <charconv>

#include "internal/notify/notify.hpp"
#include "lib/base/context.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::notify {

namespace {

constexpr auto kPresentWait = std::chrono::seconds(3);  // both runs together
constexpr int64_t kAtMacNanos = std::chrono::nanoseconds(kAtMac).count();

std::optional<std::string> run_ioreg(const Context& ctx, const std::vector<std::string>& env,
                                     std::vector<std::string> args) {
  proc::Spec spec;
  spec.argv = {"ioreg"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inherit_env = false;
  spec.env = env;
  spec.err = proc::Stdio::Null;
  auto out = proc::run(ctx, spec);
  if (!out || !out->exit.ok()) return std::nullopt;
  return std::move(out->out);
}

std::optional<int64_t> idle_nanos(std::string_view out) {
  constexpr std::string_view kKey = "\"HIDIdleTime\" = ";
  for (size_t at = out.find(kKey); at != std::string_view::npos; at = out.find(kKey, at + 1)) {
    std::string_view rest = out.substr(at + kKey.size());
    size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n == 0) continue;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v);
    if (ec != std::errc() || p != rest.data() + n) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool locked(std::string_view out) {
  constexpr std::string_view kKey = "\"CGSSessionScreenIsLocked\"";
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = out.find(kKey); at != std::string_view::npos; at = out.find(kKey, at + 1)) {
    std::string_view rest = out.substr(at + kKey.size());
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with("Yes")) return true;
  }
  return false;
}

}  // namespace

bool present(std::string_view idle_out, std::string_view root_out) {
  auto idle = idle_nanos(idle_out);
  if (!idle || locked(root_out)) return false;
  return *idle < kAtMacNanos;
}

bool present(const std::vector<std::string>& env) {
  auto ctx = Context::background().with_timeout(kPresentWait);
  auto idle = run_ioreg(ctx, env, {"-c", "IOHIDSystem", "-d", "4"});
  if (!idle) return false;
  auto root = run_ioreg(ctx, env, {"-n", "Root", "-d", "1"});
  if (!root) return false;
  return present(*idle, *root);
}

}  // namespace tolvo::notify
