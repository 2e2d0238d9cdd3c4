#pragma once
// Generations of pane screens: the pane view answers an unchanged screen with no text.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvo::pane {

// Numbers the successive texts of each pane so that a caller holding the latest one gets an
// empty answer. Default-constructed it is ready; entries are never removed.
class Cache {
 public:
  struct Observed {
    std::string text;  // empty when query named the current generation
    int64_t gen = 0;
  };
  // Records text as the pane's latest: a new id starts at 1, a changed text adds 1.
  Observed observe(const std::string& id, const std::string& text, std::optional<int64_t> query);

 private:
  struct Snap {
    std::string text;
    int64_t gen = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Snap> slots_;
};

}  // namespace tolvo::pane
