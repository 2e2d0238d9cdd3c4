#pragma once
// Join requests waiting for the owner's answer, the joins of the last day, the approval routes
// and the rule that opens and closes the join window.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/people/invites.hpp"

namespace tolvo::companion {

struct JoinRequest {
  std::string id;  // the invite the device joins through
  std::string name;
  std::string platform;  // "ios", "web", or any other word as sent
  std::string role;
  std::optional<GuestScope> guest;
  std::string code;  // 4 digits, or "" when nothing usable was sent
  std::string fp;    // 16 lowercase hexadecimal digits, or ""
  std::string created;

  // One element; fails with "a join with no id".
  static Result<JoinRequest> read(const nlohmann::json& j);
  // The waiting requests of a 2xx answer, elements that fail stepped over; nothing when the
  // answer cannot be read.
  static std::optional<std::vector<JoinRequest>> list(std::string_view data);
  // The same of an answer already parsed, which the completed joins are read from too.
  static std::optional<std::vector<JoinRequest>> list_of(const nlohmann::json& answer);
  static std::string digits(std::string_view text);
  static std::string key_print(std::string_view text);

  // The request as the owner saw it: id, code and key print.
  std::string shown() const { return id + "|" + code + "|" + fp; }
  bool answerable() const { return !code.empty() && !fp.empty(); }
  bool operator==(const JoinRequest&) const = default;
};

struct JoinedNotice {
  std::string name;
  std::string platform;
  std::string role;
  std::optional<Time> at;

  // Never fails: an unreadable answer gives the empty list.
  static std::vector<JoinedNotice> list(std::string_view data);
  static std::vector<JoinedNotice> list_of(const nlohmann::json& answer);
  std::string line(Time now, const Calendar& calendar, std::string_view locale) const;
  bool operator==(const JoinedNotice&) const = default;
};

struct JoinApprovals {
  static constexpr std::string_view path = "/local/joins";
  static const std::string_view changed;
  static std::string approve(std::string_view id);
  static std::string deny(std::string_view id);
  static nlohmann::json body(const JoinRequest& r);
  // The answer's "error" text, or nothing.
  static std::optional<std::string> refusal(std::string_view data);
  // The join note after an answer: empty for a 2xx status; `changed` for 409 "join_changed";
  // else the answer's "message", or a fixed sentence (also when no answer came: no status).
  static std::string note(std::optional<int> status, std::string_view data, bool approve);
};

enum class JoinStep { open, close, stay };

struct JoinQueue {
  std::set<std::string> seen;
  // Opens for a request not shown before, closes when the list turns empty.
  JoinStep take(const std::vector<JoinRequest>& requests);
};

}  // namespace tolvo::companion
