#pragma once
// Whether a wish to read usage starts a read, joins the one that runs or queues one fresh read
// behind it, and whether an answer may still be applied. No clock, no threads.
#include <cstdint>
#include <optional>

namespace tolvo::companion {

struct RefreshGeneration {
  std::int64_t current = 0;

  std::int64_t begin() { return ++current; }
  bool accepts(std::int64_t generation) const { return generation > 0 && generation == current; }
  bool operator==(const RefreshGeneration&) const = default;
};

struct RefreshPlan {
  struct Action {
    enum Case { start, join_running, queue_fresh, already_queued };
    Case what = start;
    bool fresh = false;    // for start
    std::int64_t run = 0;  // for start
    bool operator==(const Action&) const = default;
  };

  std::int64_t last_run = 0;
  std::optional<std::int64_t> running{};
  bool queued_fresh = false;

  Action request(bool fresh);
  std::optional<Action> finished(std::int64_t run);
  void cancel();
  bool operator==(const RefreshPlan&) const = default;
};

struct UsageReadStep {
  enum Case { start, joined, queued, refused, idle };
  Case what = idle;
  bool fresh = false;
  std::int64_t run = 0;
  std::int64_t generation = 0;
  bool operator==(const UsageReadStep&) const = default;
};

struct AccountsRefresh {
  RefreshGeneration generation{};
  RefreshPlan reads{};
  std::int64_t run_generation = 0;
  std::optional<std::int64_t> running_run{};
  bool is_active = true;

  bool usage_busy() const { return running_run.has_value(); }
  bool accepts(std::int64_t g) const { return generation.accepts(g); }
  std::int64_t begin_pair();
  std::int64_t current_generation();
  UsageReadStep request_usage(bool fresh, std::int64_t generation);
  UsageReadStep usage_finished(std::int64_t run);
  void owner_gone() { is_active = false; }
  void cancel();
  bool operator==(const AccountsRefresh&) const = default;
};

}  // namespace tolvo::companion
