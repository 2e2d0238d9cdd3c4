// What a box may ask of the runtime: the configured CPUs and memory, cut to the runtime's
// limits, which one short probe finds and which are kept for 10 minutes.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"
#include "platform/memory/memory.hpp"

namespace tolvo::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr int kCpusDefault = 2;
constexpr std::string_view kMemDefault = "2G";
constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kMemHeadroom = 256 * kMiB;
constexpr int64_t kMemFloor = 1024 * kMiB;
constexpr int64_t kDesktopNeeds = 1536 * kMiB;
constexpr auto kFitFresh = 10min;
constexpr auto kProbeWait = 10s;

template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

int64_t parse_memory(std::string_view text) {
  std::string s(str::trim(text));
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (s.ends_with('B')) s.pop_back();
  int shift = 0;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      case 'T': shift = 40; break;
      default: break;
    }
    if (shift != 0) s.pop_back();
  }
  auto n = decimal<int64_t>(s);
  if (!n || *n <= 0 || *n > ((int64_t(1) << 62) >> shift)) return 0;
  return *n << shift;
}

std::pair<int, std::string> fit_to(int cpus, const std::string& mem, const Resources& have) {
  if (have.cpus > 0 && have.cpus < cpus) cpus = have.cpus;
  int64_t want = parse_memory(mem);
  if (have.memory <= 0 || want == 0) return {cpus, mem};
  int64_t cap = std::max(have.memory - kMemHeadroom, std::min(have.memory, kMemFloor));
  if (want > cap) return {cpus, fmt::format("{}M", cap / kMiB)};
  return {cpus, mem};
}

std::optional<std::vector<std::string>> update_argv(const Runtime& rt, const std::string& name, int cpus,
                                                    const std::string& mem, const Resources& have) {
  if (rt.name != "docker" || (have.cpus <= 0 && have.memory <= 0)) return std::nullopt;
  int64_t bytes = parse_memory(mem);
  std::string swap = "-1";
  if (bytes != 0) {
    int64_t twice = 2 * bytes;
    swap = twice % kMiB == 0 ? fmt::format("{}M", twice / kMiB) : std::to_string(twice);
  }
  return std::vector<std::string>{rt.bin, "update", "--cpus", std::to_string(cpus), "--memory", mem,
                                  "--memory-swap", swap, name};
}

std::string low_memory(const Resources& have) {
  if (have.memory <= 0 || have.memory - kMemHeadroom >= kDesktopNeeds) return "";
  double gib = static_cast<double>(have.memory) / static_cast<double>(int64_t(1) << 30);
  return fmt::format(
      "This computer gives containers {:.1f} GB of memory; a desktop with Google Chrome needs about 1.5 GB, so it "
      "may be slow or its browser may close.",
      gib);
}

Resources read_docker_info(std::string_view out) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    if (j > i) fields.push_back(out.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 2) return {};
  auto cpus = decimal<int>(fields[0]);
  auto mem = decimal<int64_t>(fields[1]);
  if (!cpus || !mem || *cpus < 0 || *mem < 0) return {};
  return {*cpus, *mem};
}

Resources probe(const Context& ctx, const Runner& runner, const Runtime& rt) {
  auto c = ctx.with_timeout(kProbeWait);
  if (rt.name == "docker") {
    auto out = runner(c, {rt.bin, "info", "--format", "{{.NCPU}} {{.MemTotal}}"});
    return out ? read_docker_info(*out) : Resources{};
  }
  Resources r;
  r.cpus = host_cpus ? host_cpus() : 0;
  if (host_os == "darwin") {
    auto out = runner(c, {"/usr/sbin/sysctl", "-n", "hw.memsize"});
    if (out) r.memory = decimal<int64_t>(str::trim(*out)).value_or(0);
  } else {
    // Elsewhere the machine's own memory stands for what a runtime without limits can give.
    r.memory = static_cast<int64_t>(acp::memory_total());
  }
  return r;
}

Resources Manager::resources(const Context& ctx, const Runtime& rt) {
  std::string key = rt.name + " " + rt.bin;
  {
    std::lock_guard lock(mu_);
    if (fit_ && fit_->bin == key && std::chrono::steady_clock::now() - fit_->at < kFitFresh) return fit_->have;
  }
  Resources have = probe(ctx, runner(), rt);
  if (have.cpus > 0 || have.memory > 0) {
    std::lock_guard lock(mu_);
    fit_ = FitProbe{key, std::chrono::steady_clock::now(), have};
  }
  return have;
}

Manager::Fit Manager::fitted(const Context& ctx, const Runtime& rt, int want_cpus, const std::string& mem) {
  Resources have = resources(ctx, rt);
  auto [c, m] = fit_to(want_cpus <= 0 ? kCpusDefault : want_cpus, mem.empty() ? std::string(kMemDefault) : mem, have);
  return {c, m, have};
}

void Manager::forget_fit() {
  std::lock_guard lock(mu_);
  fit_.reset();
}

Result<std::pair<Runtime, std::string>> Manager::prepare(const Context& ctx) {
  auto rt = TRY(runtime_for(ctx));
  std::string tag = image_tag();
  TRY_STATUS(ensure_image(ctx, rt, tag, true));
  return std::make_pair(rt, tag);
}

}  // namespace tolvo::sandbox
