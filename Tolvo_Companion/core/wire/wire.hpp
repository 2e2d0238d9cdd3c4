#pragma once
// The forms in which the companion writes values for the bridge (ids inside paths and queries,
// date-times inside bodies) and reads the words of its error answers. Every area of the
// companion goes through here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::companion {

struct PathPart {
  // The 66 characters left as they are: A-Z, a-z, 0-9 and "-._~".
  static const std::string_view unreserved;
  // Every byte outside `unreserved` as "%" and two upper-case hexadecimal digits; the empty
  // text when the text is not UTF-8, which cannot be encoded. A text of only dots ("." or
  // "..") is escaped whole, so that it never reads as a step in the path.
  static std::string escape(std::string_view text);
};

struct ErrorAnswer {
  // The "message" of an error answer's body, when it is a non-empty text.
  static std::optional<std::string> message(std::string_view body);
};

struct RFC3339 {
  // UTC with whole seconds and "Z": "2025-04-05T12:00:00Z".
  static std::string string(std::chrono::system_clock::time_point t);
};

}  // namespace tolvo::companion
