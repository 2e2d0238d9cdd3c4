// Reports of agent processes that ended with a failure.
#include <re2/re2.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::diag {

namespace {

struct ExitOf {
  Exception exception;
  std::string text;
};

ExitOf exit_of(const AgentEnd& end) {
  if (!end.wait_status) return {Exception{.type = {}, .code = {}, .signal = {}, .name = "ended"}, "ended"};
  int ws = *end.wait_status;
  int low = ws & 0x7f;
  if (low != 0 && low != 0x7f) {
    std::string name = detail::signal_name(low);
    return {Exception{.type = {}, .code = {}, .signal = low, .name = name}, "was killed by " + name};
  }
  int code = low == 0 ? ws >> 8 : -1;
  return {Exception{.type = {}, .code = code, .signal = {}, .name = "exit " + std::to_string(code)},
          "exited with status " + std::to_string(code)};
}

}  // namespace

Report agent_report(std::string_view name, const AgentEnd& end, std::string_view stderr_tail, const Info& info,
                    int64_t at) {
  static const RE2 agent_name("^[a-z0-9][a-z0-9-]{0,23}$");
  static const RE2 errorish("(?i)error|exception|panic|fatal|traceback|unhandled|abort");
  std::string label = RE2::FullMatch(re2::StringPiece(name.data(), name.size()), agent_name) ? std::string(name)
                                                                                              : std::string("agent");
  auto [exception, text] = exit_of(end);
  auto lines = str::split(redact(stderr_tail, 1024), '\n');
  std::string tail;
  for (size_t k = lines.size(); k-- > 0;) {
    if (RE2::PartialMatch(lines[k], errorish)) {
      tail = detail::normalize(lines[k], 240);
      break;
    }
  }
  Report r;
  r.kind = "agent";
  r.exception = exception;
  r.reason = "The " + label + " agent " + text + ".";
  r.agent = label;
  r.tail = tail;
  r = detail::finish(std::move(r), text, info, at);
  r.signature = signature("agent", text, {label, std::string(detail::cut(tail, 120))});
  return r;
}

}  // namespace tolvo::diag
