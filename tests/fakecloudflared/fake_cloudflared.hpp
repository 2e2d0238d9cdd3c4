#pragma once
// The cloudflared stand-in of the tests (cloudflared.sh beside this header) in a folder of
// its own, with what each start was given and a plan of what it prints and when it ends.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"

namespace tolvo::testing {

class FakeCloudflared {
 public:
  FakeCloudflared() {
    bin_ = programs_.add("cloudflared",
                         read_file(source_dir() / "tests/fakecloudflared/cloudflared.sh"));
  }
  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& dir() const { return programs_.dir(); }
  FakePrograms& programs() { return programs_; }

  // What every start does (start 0), or only start n.
  void plan(const std::string& steps, int n = 0) {
    write_file(dir() / (n == 0 ? "cloudflared.plan" : "cloudflared.plan." + std::to_string(n)), steps);
  }
  // Ends the step "hold" of the running start.
  void stop() { write_file(dir() / "cloudflared.stop", ""); }
  int starts() const { return number(read_file(dir() / "cloudflared.starts")); }
  int pid(int n) const { return number(read_file(dir() / ("cloudflared.pid." + std::to_string(n)))); }
  // When start n began, in milliseconds of the system clock.
  long long started_ms(int n) const {
    std::string t = read_file(dir() / ("cloudflared.time." + std::to_string(n)));
    return t.empty() ? 0 : std::stoll(t) / 1000000;
  }
  std::vector<std::string> args(int n) const { return lines(read_file(dir() / ("cloudflared.args." + std::to_string(n)))); }
  std::map<std::string, std::string> env(int n) const {
    std::map<std::string, std::string> out;
    for (const auto& l : lines(read_file(dir() / ("cloudflared.env." + std::to_string(n))))) {
      auto eq = l.find('=');
      if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return out;
  }

 private:
  static int number(const std::string& s) { return s.empty() ? 0 : std::stoi(s); }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      out.push_back(text.substr(from, nl - from));
      from = nl + 1;
    }
    return out;
  }
  FakePrograms programs_{"tolvo-cloudflared"};
  std::filesystem::path bin_;
};

}  // namespace tolvo::testing
