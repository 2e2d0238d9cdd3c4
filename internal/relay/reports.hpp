#pragma once
// Problem reports from the diagnostics queue to the relay: a few at a time over the live
// connection, each removed from the queue only once the relay has answered for it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/diag/queue.hpp"
#include "lib/base/error.hpp"

namespace tolvo::relay {

// Writes one text frame on the live relay connection.
using SendFrame = std::function<Status(const nlohmann::json& frame)>;

inline constexpr int kReportBatch = 4;
inline constexpr auto kReportEvery = std::chrono::seconds(60);
inline constexpr auto kReportResend = std::chrono::seconds(600);

class Reports {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // box may be null: then nothing is sent and answers are ignored.
  explicit Reports(std::shared_ptr<diag::ReportBox> box, Clock clock = {});

  // A new connection: every queued report is offered again at once.
  void restart();
  // One pass: up to kReportBatch due reports not sent within kReportResend, each as a "diag"
  // frame; the first write failure is returned and the rest of the pass is not sent.
  Status send(const SendFrame& send);
  // A "diag-ok" or "diag-no" frame. The queue drops the report on "diag-ok" or on "diag-no"
  // with "of" "bad", when this connection sent it; anything else changes nothing.
  void answer(const nlohmann::json& frame);

 private:
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<diag::ReportBox> box_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> sent_;
};

}  // namespace tolvo::relay
