#include "internal/relay/reports.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

namespace {

constexpr size_t kReportIdLen = 16;

}  // namespace

Reports::Reports(std::shared_ptr<diag::ReportBox> box, Clock clock) : box_(std::move(box)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point Reports::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Reports::restart() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

Status Reports::send(const SendFrame& send) {
  if (!box_) return {};
  auto at = now();
  for (auto& report : box_->due(kReportBatch)) {
    {
      std::lock_guard lock(mu_);
      auto it = sent_.find(report.id);
      if (it != sent_.end() && at - it->second < kReportResend) continue;
      sent_[report.id] = at;
    }
    // A body that is not JSON is not written; its time stays, so it is tried again only later.
    auto body = nlohmann::json::parse(report.body, nullptr, false);
    if (body.is_discarded()) continue;
    nlohmann::json frame = {{"t", "diag"}};
    if (!report.id.empty()) frame["id"] = report.id;
    frame["report"] = std::move(body);
    TRY_STATUS(send(frame));
  }
  return {};
}

void Reports::answer(const nlohmann::json& frame) {
  if (!box_ || !frame.is_object()) return;
  std::string id = tolvo::json::string_or_empty(frame, "id");
  if (id.size() != kReportIdLen) return;
  std::string type = tolvo::json::string_or_empty(frame, "t");
  bool settled = type == "diag-ok" || (type == "diag-no" && tolvo::json::string_or_empty(frame, "of") == "bad");
  if (!settled) return;
  {
    std::lock_guard lock(mu_);
    if (sent_.erase(id) == 0) return;
  }
  box_->done(id);
}

}  // namespace tolvo::relay
