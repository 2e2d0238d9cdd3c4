// The consent values and their notice.
#include "Tolvo_Companion/core/crash/consent.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "lib/base/strings.hpp"

namespace tolvo::companion {

bool Consent::preset(std::string_view version) {
  // The first component of a version of non-negative integers joined by "."; else no version.
  std::string_view v = str::trim(version);
  if (v.empty()) return true;
  long first = -1;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '.') {
      if (v[i] < '0' || v[i] > '9') return true;
      continue;
    }
    if (i == start) return true;  // an empty component
    if (first < 0) first = std::stol(std::string(v.substr(start, std::min<size_t>(i - start, 9))));
    start = i + 1;
  }
  return first < 1;
}

Consent Consent::load(const Defaults& d, const std::string& domain, std::string_view version) {
  Consent c;
  auto on = d.get(domain, kOnKey);
  c.on = on && on->is_boolean() ? on->get<bool>() : preset(version);
  auto answered = d.get(domain, kAnsweredKey);
  c.answered = answered && answered->is_number_integer() ? answered->get<int64_t>() : 0;
  return c;
}

void Consent::answer(bool on, Defaults& d, const std::string& domain) {
  d.set(domain, kOnKey, on);
  d.set(domain, kAnsweredKey, kRevision);
  consent_notice::post();
}

namespace consent_notice {
namespace {
std::mutex mu;
std::map<int, std::function<void()>>& observers() {
  static std::map<int, std::function<void()>> m;
  return m;
}
int next = 1;
}  // namespace

int observe(std::function<void()> fn) {
  std::lock_guard lock(mu);
  observers()[next] = std::move(fn);
  return next++;
}

void forget(int token) {
  std::lock_guard lock(mu);
  observers().erase(token);
}

void post() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu);
    for (auto& [k, fn] : observers()) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}
}  // namespace consent_notice

}  // namespace tolvo::companion

namespace tolvo::companion::privacy_words {
std::string caption() {
  return std::string("Send feedback, and crash and hang reports, to the developer. ") + kLines[1] +
         " Error counts come later, under this same switch.";
}
}  // namespace tolvo::companion::privacy_words
