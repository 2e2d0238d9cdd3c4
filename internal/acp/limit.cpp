#include "internal/acp/limit.hpp"

#include "internal/acp/rpc.hpp"
#include "internal/pane/limit.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/time.hpp"

namespace tolvo::acp {

namespace {

constexpr size_t kLimitMsgChars = 300;
constexpr size_t kLimitMsgLines = 3;
constexpr size_t kLimitText = 200;

template <class J>
void write_limit(J& j, const Limit& l) {
  j = J::object();
  j["text"] = l.text;
  if (l.until) j["until"] = timefmt::rfc3339_or_unset(*l.until);
  j["seen"] = timefmt::rfc3339_or_unset(l.seen);
  j["source"] = l.source;
}

Time read_time(const nlohmann::json& j, const char* key) {
  auto t = timefmt::parse_rfc3339_or_unset(j.at(key).get<std::string>());
  if (!t) throw std::invalid_argument(t.error().message());
  return *t;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Limit& l) { write_limit(j, l); }
void to_json(nlohmann::json& j, const Limit& l) { write_limit(j, l); }

void from_json(const nlohmann::json& j, Limit& l) {
  l.text = j.value("text", std::string());
  l.until.reset();
  if (j.contains("until")) l.until = read_time(j, "until");
  l.seen = j.contains("seen") ? read_time(j, "seen") : Time{};
  l.source = j.value("source", std::string());
}

std::string one_line(std::string_view s) {
  s = pane::trim_space(s);
  s = pane::trim_space(s.substr(0, s.find('\n')));
  if (pane::char_count(s) <= kLimitText) return std::string(s);
  return std::string(pane::clip_chars(s, kLimitText - 1)) + "…";
}

std::optional<Limit> limit_from_error(const std::optional<Error>& err, Time now) {
  if (!err || err->is(ErrClosed)) return std::nullopt;
  int64_t code = 0;
  std::string text;
  if (const RPCError* rpc = err->detail<RPCError>()) {
    code = rpc->code;
    text = rpc->message;
    if (rpc->data.is_string() && !rpc->data.get_ref<const std::string&>().empty())
      text += "\n" + rpc->data.get<std::string>();
  } else {
    text = err->message();
  }
  if (auto found = pane::read_limit(text, now)) return Limit{one_line(found->text), found->until, now, "error"};
  if (code != kCodeRateLimited) return std::nullopt;
  std::string shown = one_line(text);
  if (shown.empty()) shown = "Usage limit reached";
  return Limit{shown, pane::reset_time(text, now), now, "error"};
}

std::optional<Limit> limit_from_message(std::string_view text, Time now) {
  text = pane::trim_space(text);
  if (text.empty() || pane::char_count(text) > kLimitMsgChars) return std::nullopt;
  size_t lines = 0;
  for (auto line : pane::split_lines(text))
    if (!pane::blank(line)) ++lines;
  if (lines > kLimitMsgLines) return std::nullopt;
  auto found = pane::read_limit(text, now);
  if (!found) return std::nullopt;
  return Limit{one_line(found->text), found->until, now, "message"};
}

}  // namespace tolvo::acp
