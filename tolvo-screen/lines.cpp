#include "tolvo-screen/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvo::helper {

std::optional<std::string> Lines::next() {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_) return std::nullopt;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> object_of(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<long long> whole(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  // 30.0 is a whole number written with a fraction; 29.5 is not one.
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -9e18 && d < 9e18) return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::optional<double> number(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> boolean(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

int clamp_kbps(long long kbps) { return static_cast<int>(std::clamp<long long>(kbps, 200, 20000)); }

StartSettings start_settings(const nlohmann::json& start) {
  StartSettings s;
  if (auto v = whole(start, "fps")) s.fps = static_cast<int>(std::clamp<long long>(*v, 1, 60));
  if (auto v = whole(start, "kbps")) s.kbps = clamp_kbps(*v);
  if (auto v = whole(start, "maxw")) s.maxw = static_cast<int>(std::clamp<long long>(*v, 320, 7680));
  return s;
}

}  // namespace tolvo::helper

namespace tolvo::helper {

void command_loop(Lines& lines, const std::function<void()>& idr, const std::function<void(int)>& rate,
                  const std::function<void(nlohmann::json)>& other) {
  while (auto line = lines.next()) {
    auto cmd = object_of(*line);
    if (!cmd) continue;
    auto t = text(*cmd, "t");
    if (t == "idr") {
      idr();
    } else if (t == "rate") {
      if (auto k = whole(*cmd, "kbps")) rate(clamp_kbps(*k));
    } else if (t != "start") {
      other(std::move(*cmd));
    }
  }
}

}  // namespace tolvo::helper
