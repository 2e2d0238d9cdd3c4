// The tests' entry: GoogleTest's own, plus --tolvo_sources=a_test.cpp,b_test.cpp (paths from the
// source root), which keeps only the tests defined in those files. A package's tests link into
// one binary, and each group of its files still runs as a ctest entry of its own, in parallel.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kFlag = "--tolvo_sources=";

bool defined_in(std::string_view file, const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    if (file.size() < s.size() || file.substr(file.size() - s.size()) != s) continue;
    if (file.size() == s.size() || file[file.size() - s.size() - 1] == '/') return true;
  }
  return false;
}

// GoogleTest's filter syntax: ':'-separated globs with '*' and '?', and after a '-' the ones that
// take tests out again.
bool glob(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') return glob(pattern.substr(1), name) || (!name.empty() && glob(pattern, name.substr(1)));
  if (name.empty() || (pattern[0] != '?' && pattern[0] != name[0])) return false;
  return glob(pattern.substr(1), name.substr(1));
}

bool any_glob(std::string_view patterns, std::string_view name) {
  while (true) {
    auto colon = patterns.find(':');
    if (glob(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

bool matches(std::string_view filter, std::string_view name) {
  auto dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (!positive.empty() && !any_glob(positive, name)) return false;
  return dash == std::string_view::npos || !any_glob(filter.substr(dash + 1), name);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kFlag)) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
    std::string_view list = arg.substr(kFlag.size());
    while (!list.empty()) {
      auto comma = list.find(',');
      if (comma != 0) sources.emplace_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!sources.empty()) {
    // The files' tests, narrowed further by any --gtest_filter given.
    const std::string given = GTEST_FLAG_GET(filter);
    std::string filter;
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* info = suite->GetTestInfo(j);
        if (!defined_in(info->file(), sources)) continue;
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        if (!matches(given, name)) continue;
        if (!filter.empty()) filter += ':';
        filter += name;
      }
    }
    if (filter.empty()) {
      // A ctest entry whose files hold no test has gone stale: say so rather than pass.
      std::fprintf(stderr, "no test is defined in the files given to --tolvo_sources\n");
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
