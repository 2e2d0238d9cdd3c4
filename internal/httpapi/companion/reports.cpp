// The companion's problem reporting: the crash-report consent, the companion's own crash
// reports, and feedback passed on to the relay service.
#include <cstdint>

#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"

namespace tolvo::httpapi {

namespace {

constexpr std::string_view kNoReports = "Crash reports are not available on this computer.";

}  // namespace

void Companion::companion_diagnostics(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  auto body = read_object(r, {.max = kCompanionSmallBody, .first = true, .null = true});
  nlohmann::json::const_iterator it;
  if (!body || (it = body->find("allowed")) == body->end() || !it->is_boolean()) {
    write_err(w, r, 400, "bad_request", "allowed must be true or false");
    return;
  }
  if (!deps_.set_diagnostics) {
    write_err(w, r, 503, "unavailable", kNoReports);
    return;
  }
  if (Status st = deps_.set_diagnostics(it->get<bool>()); !st) {
    write_err(w, r, 500, "daemon", "could not save the setting");
    return;
  }
  w.write_header(204);
}

void Companion::companion_report(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  // Read whole before anything else, so that an oversized report is refused as such even
  // where no queue takes reports.
  auto bytes = read_capped(r, kCompanionReportMost);
  if (!bytes) {
    write_err(w, r, 413, "too_large", "The report is too large.");
    return;
  }
  if (!deps_.queue_report) {
    write_err(w, r, 503, "unavailable", kNoReports);
    return;
  }
  if (Status st = deps_.queue_report(*bytes); !st) {
    write_err(w, r, 400, "bad_request", "That is not a report this bridge sends.");
    return;
  }
  w.write_header(204);
}

void Companion::companion_feedback(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  if (!deps_.send_feedback) {
    write_err(w, r, 503, "no_relay", "This Mac has no Tolvo relay to send through. Send it by mail instead.");
    return;
  }
  auto bytes = read_capped(r, relay::kFeedbackMax);
  if (!bytes) {
    write_err(w, r, 413, "too_large", "That report is too big. Send fewer or smaller pictures.");
    return;
  }
  if (!nlohmann::json::accept(*bytes)) {
    write_err(w, r, 400, "bad_feedback", "That report could not be read.");
    return;
  }
  auto answer = deps_.send_feedback(r.ctx, *bytes);
  if (!answer) {
    write_err(w, r, 502, "relay_unreachable", "The Tolvo relay could not be reached. Try again, or send it by mail.");
    return;
  }
  if (answer->status < 200 || answer->status > 599 || !nlohmann::json::accept(answer->body)) {
    write_err(w, r, 502, "relay_unreachable",
              "The Tolvo relay could not take the report. Try again, or send it by mail.");
    return;
  }
  // The relay's own answer, an error included, goes back to the companion as it came.
  w.header().set("Content-Type", "application/json");
  w.write_header(answer->status);
  w.write(answer->body);
}

}  // namespace tolvo::httpapi
