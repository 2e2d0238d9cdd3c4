#include "Tolvo_Companion/core/crash/reporter.hpp"

#include <filesystem>
#include <set>

#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "lib/files/files.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;

CrashReporter::CrashReporter(Requests& requests, Defaults& defaults, std::string domain)
    : requests_(requests), defaults_(defaults), domain_(std::move(domain)), scope_(requests.executor()) {}

CrashReporter::~CrashReporter() {
  if (listening_) consent_notice::forget(listening_);
}

std::string CrashReporter::file() { return (fs::path(data_folder()) / "companion-reports.json").string(); }

bool CrashReporter::allowed() const { return consent_allowed(defaults_, domain_); }
bool CrashReporter::refused() const { return consent_refused(defaults_, domain_); }

bool CrashReporter::handing() const {
  std::lock_guard lock(mu_);
  return handing_;
}

void CrashReporter::start() {
  if (listening_) return;
  std::weak_ptr<int> alive = alive_;
  Executor& ex = requests_.executor();
  // The notice may come from any thread; the reporter acts on its executor.
  listening_ = consent_notice::observe([this, alive, &ex] {
    ex.post([this, alive] {
      if (!alive.expired()) consent_changed();
    });
  });
}

void CrashReporter::consent_changed() {
  if (allowed()) {
    scope_.spawn(pass());
    return;
  }
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::remove(file(), ec);
}

void CrashReporter::hand_over(bool force) {
  if (!force) {
    std::lock_guard lock(mu_);
    if (last_pass_ != Executor::Clock::time_point::min() && requests_.executor().now() - last_pass_ < kSpacing)
      return;
  }
  scope_.spawn(pass());
}

void CrashReporter::did_receive(const std::vector<nlohmann::json>& payloads) {
  if (refused()) return;
  std::vector<CrashReport> made;
  for (const auto& p : payloads)
    for (const auto& in : crash_inputs(p)) made.push_back(make_crash_report("companion", in));
  if (made.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto queue = read_queue();
    for (auto& r : made) queue = crash_queue::add(std::move(r), std::move(queue));
    write(queue);
  }
  scope_.spawn(pass());
}

std::vector<CrashReport> CrashReporter::read_queue() {
  auto bytes = files::read(file());
  return crash_queue::decode(bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt);
}

void CrashReporter::write(const std::vector<CrashReport>& queue) {
  fs::path f = file();
  std::error_code ec;
  fs::create_directories(f.parent_path(), ec);
  (void)files::write_atomic(f, crash_queue::encode(queue), fs::perms(0600));
  fs::permissions(f, fs::perms(0600), fs::perm_options::replace, ec);
}

Task<std::optional<int>> CrashReporter::post(CrashReport r) {
  auto req = LocalRequest::make("/companion/diagnostics/report", nlohmann::json::object(), 8);
  req.body = crash_json_text(r);
  auto t = requests_.send(std::move(req));
  Answer a = co_await t;
  if (!a) co_return std::nullopt;
  co_return a->status;
}

Task<void> CrashReporter::pass() {
  std::vector<CrashReport> queue;
  {
    std::lock_guard lock(mu_);
    if (handing_ || !allowed()) co_return;
    handing_ = true;
    last_pass_ = requests_.executor().now();
    queue = read_queue();
  }
  ++passes_;
  std::set<std::string> done;
  for (auto& r : queue) {
    std::string sig = r.signature;
    auto t = post(std::move(r));
    auto status = co_await t;
    auto outcome = crash_outcome(status);
    if (outcome == CrashSend::later || outcome == CrashSend::other_key) break;
    done.insert(sig);
  }
  std::lock_guard lock(mu_);
  if (!done.empty()) {
    std::vector<CrashReport> left;
    for (auto& e : read_queue())
      if (!done.count(e.signature)) left.push_back(std::move(e));
    write(left);
  }
  handing_ = false;
}

}  // namespace tolvo::companion
