#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"

#include <thread>

namespace tolvo::companion::testing {

FakeBridge::FakeBridge() : server_([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }) {}

FakeBridge::~FakeBridge() = default;

void FakeBridge::answer(const std::string& method_path, Canned c) { answer(method_path, std::vector<Canned>{c}); }

void FakeBridge::answer(const std::string& method_path, std::vector<Canned> list) {
  std::lock_guard lk(mu_);
  answers_[method_path] = std::move(list);
  used_[method_path] = 0;
}

std::vector<Recorded> FakeBridge::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<Recorded> FakeBridge::requests(const std::string& method_path) const {
  std::lock_guard lk(mu_);
  std::vector<Recorded> out;
  for (const auto& r : log_) {
    auto q = r.target.find('?');
    if (r.method + " " + r.target.substr(0, q) == method_path) out.push_back(r);
  }
  return out;
}

bool FakeBridge::wait_for(const std::string& method_path, size_t n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (requests(method_path).size() >= n) return true;
    std::unique_lock lk(mu_);
    if (cv_.wait_until(lk, end) == std::cv_status::timeout) {
      lk.unlock();
      return requests(method_path).size() >= n;
    }
  }
}

void FakeBridge::serve(net::ResponseWriter& w, net::Request& r) {
  Recorded rec{r.method, r.target, r.headers, r.body.read_all().value_or("")};
  std::string key = r.method + " " + r.path;
  Canned c{404, R"({"error":"not_found","message":"Nothing is here."})"};
  {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(rec));
    if (auto it = answers_.find(key); it != answers_.end() && !it->second.empty()) {
      size_t& i = used_[key];
      c = it->second[std::min(i, it->second.size() - 1)];
      ++i;
    }
  }
  cv_.notify_all();
  if (c.delay.count() > 0) std::this_thread::sleep_for(c.delay);
  if (c.status == 0) {
    auto conn = w.take_over();  // closed as it goes out of scope
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.write_header(c.status);
  w.write(c.body);
}

}  // namespace tolvo::companion::testing
