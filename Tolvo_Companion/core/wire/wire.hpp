#pragma once
// The two forms in which the companion writes values for the bridge: ids inside paths and
// queries, and date-times inside bodies. Every area of the companion writes them through here.
#include <chrono>
#include <string>
#include <string_view>

namespace tolvo::companion {

struct PathPart {
  // The 66 characters left as they are: A-Z, a-z, 0-9 and "-._~".
  static const std::string_view unreserved;
  // Every byte outside `unreserved` as "%" and two upper-case hexadecimal digits; the empty
  // text when the text is not UTF-8, which cannot be encoded.
  static std::string escape(std::string_view text);
};

struct RFC3339 {
  // UTC with whole seconds and "Z": "2025-04-05T12:00:00Z".
  static std::string string(std::chrono::system_clock::time_point t);
};

}  // namespace tolvo::companion
