// What git prints in a folder an agent worked in (its names are the agent's to choose). The
// first byte picks the reader:
//   'r' `diff-tree -r -z` raw output, 'n' `--numstat -z`, 'f' `config -z --get-regexp`,
//   's' `status --porcelain=v1 -z`: the folder's prefix, a NUL, then the output.
// Every entry read must be whole: a status entry has its two columns and a path below the
// prefix, a raw entry its one-letter kind, filter names are distinct and fit on one line.
#include <algorithm>
#include <set>

#include "fuzz/fuzz.hpp"
#include "internal/review/review.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto picked = fuzz::pick(data, size);
  if (!picked) return 0;
  auto [kind, in] = *picked;
  if (kind == 'r') {
    for (const auto& f : review::parse_raw(in)) {
      if (f.status.size() != 1) fuzz::broken("a raw entry without its kind");
      if (!f.from.empty() && f.status != "R" && f.status != "C")
        fuzz::broken("an old path on an entry that is no rename or copy");
      if (f.blob.find_first_not_of('0') == std::string::npos && !f.blob.empty()) fuzz::broken("a zero blob kept");
    }
  } else if (kind == 'n') {
    // The counts are git's own; only the paths are the agent's.
    for (const auto& [path, c] : review::parse_numstat(in)) {
      if (path.find('\0') != std::string::npos) fuzz::broken("a path holding a NUL");
    }
  } else if (kind == 's') {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) return 0;
    std::string_view prefix = in.substr(0, nul);
    for (const auto& c : review::parse_status(in.substr(nul + 1), prefix)) {
      if (c.code.size() != 2) fuzz::broken("a status entry without its two columns");
      if (c.path.empty()) fuzz::broken("a status entry for the folder itself");
      if (c.path.find('\0') != std::string::npos) fuzz::broken("a path holding a NUL");
    }
  } else if (kind == 'f') {
    auto names = review::filter_names(in);
    std::set<std::string> seen;
    for (const auto& n : names) {
      if (n.empty() || n.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
        fuzz::broken("a filter name that is empty or spans lines");
      if (!seen.insert(n).second) fuzz::broken("a filter named twice");
    }
  }
  return 0;
}
