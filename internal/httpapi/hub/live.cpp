#include "internal/httpapi/hub/live.hpp"

namespace tolvo::httpapi {

std::shared_ptr<Hub> LiveHub::hub() {
  std::lock_guard l(mu_);
  if (!hub_) hub_ = std::make_shared<Hub>(deps_, opt_);
  return hub_;
}

std::shared_ptr<Hub> LiveHub::live() {
  std::lock_guard l(mu_);
  return hub_;
}

void LiveHub::refresh_stream() {
  if (auto h = live()) h->kick();
}

void LiveHub::rouse() {
  std::shared_ptr<Hub> h = live();
  if (!h) {
    // A hub is made only when something wants it.
    if (!rouse_wanted(deps_, true)) return;
    h = hub();
  }
  h->rouse();
}

void LiveHub::restamp(const std::string& id) {
  if (auto h = live()) h->restamp(id);
}

void LiveHub::stop() {
  if (auto h = live()) h->stop();
}

}  // namespace tolvo::httpapi
