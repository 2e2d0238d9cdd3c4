#include "Tolvo_Companion/core/accounts/refresh.hpp"

namespace tolvo::companion {

RefreshPlan::Action RefreshPlan::request(bool fresh) {
  if (!running) {
    running = ++last_run;
    return {Action::start, fresh, last_run};
  }
  if (!fresh) return {Action::join_running};
  if (queued_fresh) return {Action::already_queued};
  queued_fresh = true;
  return {Action::queue_fresh};
}

std::optional<RefreshPlan::Action> RefreshPlan::finished(std::int64_t run) {
  if (!running || *running != run) return std::nullopt;
  if (queued_fresh) {
    queued_fresh = false;
    running = ++last_run;
    return Action{Action::start, true, last_run};
  }
  running.reset();
  return std::nullopt;
}

void RefreshPlan::cancel() {
  running.reset();
  queued_fresh = false;
}

std::int64_t AccountsRefresh::begin_pair() {
  is_active = true;
  return generation.begin();
}

std::int64_t AccountsRefresh::current_generation() {
  return generation.current >= 1 ? generation.current : generation.begin();
}

UsageReadStep AccountsRefresh::request_usage(bool fresh, std::int64_t g) {
  if (!is_active || g < 1) return {UsageReadStep::refused};
  auto a = reads.request(fresh);
  switch (a.what) {
    case RefreshPlan::Action::queue_fresh:
    case RefreshPlan::Action::already_queued:
      return {UsageReadStep::queued};
    case RefreshPlan::Action::join_running:
      if (run_generation == g) return {UsageReadStep::joined};
      // The running read belongs to an older generation whose answer will be dropped.
      (void)reads.request(true);
      return {UsageReadStep::queued};
    case RefreshPlan::Action::start:
      running_run = a.run;
      run_generation = g;
      return {UsageReadStep::start, a.fresh, a.run, g};
  }
  return {UsageReadStep::idle};
}

UsageReadStep AccountsRefresh::usage_finished(std::int64_t run) {
  if (auto next = reads.finished(run)) {
    if (is_active && generation.current >= 1) {
      running_run = next->run;
      run_generation = generation.current;
      return {UsageReadStep::start, true, next->run, generation.current};
    }
    reads.cancel();
    running_run.reset();
    return {UsageReadStep::idle};
  }
  if (running_run && *running_run == run) running_run.reset();
  return {UsageReadStep::idle};
}

void AccountsRefresh::cancel() {
  is_active = false;
  reads.cancel();
  running_run.reset();
  (void)generation.begin();
}

}  // namespace tolvo::companion
