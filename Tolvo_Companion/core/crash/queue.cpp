// The queue of reports waiting for the bridge, and the judgement of one hand-over.
#include <algorithm>
#include "Tolvo_Companion/core/crash/crash.hpp"

namespace tolvo::companion {

namespace crash_queue {

std::vector<CrashReport> add(CrashReport r, std::vector<CrashReport> queue) {
  constexpr int64_t cap = 1'000'000;
  for (auto& e : queue) {
    if (e.signature != r.signature) continue;
    int64_t a = std::clamp<int64_t>(e.count, 0, cap), b = std::clamp<int64_t>(r.count, 0, cap);
    r.count = std::min(cap, a + b);
    r.at = std::max(e.at, r.at);
    e = std::move(r);
    return queue;
  }
  queue.push_back(std::move(r));
  while (queue.size() > kLimit) {
    auto oldest = queue.begin();
    for (auto it = queue.begin(); it != queue.end(); ++it)
      if (it->at < oldest->at) oldest = it;
    queue.erase(oldest);
  }
  return queue;
}

std::string encode(const std::vector<CrashReport>& queue) {
  std::string out = "[";
  for (size_t i = 0; i < queue.size(); ++i) {
    if (i) out += ',';
    out += crash_json_text(queue[i]);
  }
  return out + "]";
}

std::vector<CrashReport> decode(const std::optional<std::string>& bytes) {
  std::vector<CrashReport> out;
  if (!bytes) return out;
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_array()) return out;
  // One damaged element costs only itself: the others stay and are written back.
  for (const auto& e : j) {
    auto r = diag::parse_report(e.dump(), diag::Form::companion);
    if (r) out.push_back(std::move(*r));
  }
  if (out.size() > kLimit) out.erase(out.begin(), out.end() - long(kLimit));
  return out;
}

}  // namespace crash_queue

CrashSend crash_outcome(std::optional<int> status) {
  if (!status) return CrashSend::later;
  int s = *status;
  if (s >= 200 && s <= 299) return CrashSend::sent;
  if (s == 400 || s == 413 || s == 422) return CrashSend::drop;
  if (s == 401 || s == 403 || s == 503) return CrashSend::other_key;
  return CrashSend::later;
}

}  // namespace tolvo::companion
