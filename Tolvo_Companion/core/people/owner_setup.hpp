#pragma once
// Owner setup while this computer has no owner: the answers of its four calls, its texts, and
// the flow that decides, from each outcome, what the window shows and what to do next. The
// flow reads no clock and calls nothing; the model carries its steps out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion {

struct OwnerSetupPaths {
  static constexpr std::string_view setup = "/local/owner-setup";
  static constexpr std::string_view code = "/local/owner-setup.png";
  static constexpr std::string_view cancel = "/local/owner-setup/cancel";
};

struct OwnerSetupStatus {
  bool available = false;
  bool live = false;
  // Nothing unless an object whose "available" is a boolean ("live" absent counts as false).
  static std::optional<OwnerSetupStatus> read(std::string_view data);
  bool operator==(const OwnerSetupStatus&) const = default;
};

struct OwnerSetupAnswer {
  int status = 0;  // 0: no HTTP answer arrived
  std::string error;
  std::string message;
  std::optional<std::chrono::system_clock::time_point> expires;

  static OwnerSetupAnswer none() { return {}; }
  static OwnerSetupAnswer read(int status, std::string_view data);
  bool ok() const { return status >= 200 && status <= 299; }
  bool operator==(const OwnerSetupAnswer&) const = default;
};

struct OwnerSetupProblem {
  enum class Kind { failed, owner_exists, screen_shared, busy, too_many, host };
  Kind kind = Kind::failed;
  std::string text;  // for failed: shown unchanged

  static OwnerSetupProblem from(const OwnerSetupAnswer& a, std::string_view otherwise);
  bool retries() const { return kind != Kind::owner_exists && kind != Kind::host; }
  bool operator==(const OwnerSetupProblem& o) const {
    return kind == o.kind && (kind != Kind::failed || text == o.text);
  }
};

struct OwnerSetupPhase {
  using Time = std::chrono::system_clock::time_point;
  enum class Kind { making, reading, showing, problem, ending, over, added, closed };
  Kind kind = Kind::making;
  Time expires{};             // reading, showing
  OwnerSetupProblem problem;  // problem
  int tries = 0;              // ending

  static OwnerSetupPhase of(Kind k) { return {k, {}, {}, 0}; }
  static OwnerSetupPhase reading_until(Time t) { return {Kind::reading, t, {}, 0}; }
  static OwnerSetupPhase showing_until(Time t) { return {Kind::showing, t, {}, 0}; }
  static OwnerSetupPhase failed(OwnerSetupProblem p) { return {Kind::problem, {}, std::move(p), 0}; }
  static OwnerSetupPhase ending_after(int tries) { return {Kind::ending, {}, {}, tries}; }
  bool operator==(const OwnerSetupPhase& o) const;
};

struct OwnerSetupStep {
  enum class Kind { make, read_code, check, end, close, nothing };
  Kind kind = Kind::nothing;
  double after = 0;  // seconds, for check, end and close
  bool operator==(const OwnerSetupStep&) const = default;
};

struct OwnerSetupFlow {
  using Time = std::chrono::system_clock::time_point;
  static constexpr double check_every = 1.5;
  static constexpr double added_for = 2.0;
  static constexpr double code_life = 600;

  OwnerSetupPhase phase;
  // A code this window asked for may exist on the bridge and has not been seen to end.
  bool may_be_live = false;
  // A make call is under way.
  bool making = false;
  // The latest moment the code can still be live; ending is given up after it.
  std::optional<Time> code_ends;

  static std::pair<OwnerSetupFlow, OwnerSetupStep> start();
  OwnerSetupStep made(const OwnerSetupAnswer& a, Time now);
  OwnerSetupStep code_read(const OwnerSetupAnswer& a, bool picture);
  OwnerSetupStep checked(const std::optional<OwnerSetupStatus>& s, Time now);
  OwnerSetupStep again();
  OwnerSetupStep close();
  OwnerSetupStep ended(const OwnerSetupAnswer& a, Time now);

  bool shows_code() const { return phase.kind == OwnerSetupPhase::Kind::showing; }
  bool ends_on_quit() const {
    return making || phase.kind == OwnerSetupPhase::Kind::ending || phase.kind == OwnerSetupPhase::Kind::making ||
           may_be_live;
  }
  bool operator==(const OwnerSetupFlow&) const = default;
};

struct OwnerSetupWords {
  static const std::string_view button, button_help, title, scan, once, making, over, added, ending, still_live,
      not_made, not_read, new_code, try_again, close;
  static std::string problem(const OwnerSetupProblem& p);
  // "Works until " and the time of day in the locale's short style, then ".".
  static std::string until(std::chrono::system_clock::time_point t, std::string_view locale,
                           const Calendar& calendar);
};

}  // namespace tolvo::companion
