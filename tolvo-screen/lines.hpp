#pragma once
// Command lines from the bridge on standard input: one JSON object per line.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvo::helper {

class Lines {
 public:
  explicit Lines(int fd = 0) : fd_(fd) {}
  // The next line without its "\n" (and a "\r" before it); nullopt at the end of input.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The line as a JSON object, or nullopt when it is not JSON or not an object.
std::optional<nlohmann::json> object_of(const std::string& line);

// Typed reads of a command's keys: a key of another JSON type counts as absent.
std::optional<long long> whole(const nlohmann::json& o, const char* key);
std::optional<double> number(const nlohmann::json& o, const char* key);
std::optional<std::string> text(const nlohmann::json& o, const char* key);
std::optional<bool> boolean(const nlohmann::json& o, const char* key);

// Reads command lines to the end of input: "idr" and "rate" (with a whole "kbps", clamped) go
// to their hooks, a later "start" is ignored, every other object goes to other. Lines that are
// not JSON objects are skipped.
void command_loop(Lines& lines, const std::function<void()>& idr, const std::function<void(int)>& rate,
                  const std::function<void(nlohmann::json)>& other);

// The video settings of a start line, defaulted and clamped.
struct StartSettings {
  int fps = 30;
  int kbps = 4000;
  int maxw = 1920;
};
StartSettings start_settings(const nlohmann::json& start);
int clamp_kbps(long long kbps);

}  // namespace tolvo::helper
