// The one short sentence a box keeps for a failed runtime command.
#include <re2/re2.h>

#include "internal/diag/redact.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::sandbox {

namespace {

constexpr size_t kReasonMax = 160;
constexpr size_t kRedactMax = 640;

struct Cause {
  std::string_view pattern, sentence;
};
constexpr std::string_view kNoImage = "Its image is missing; the next try makes it again.";
constexpr std::string_view kNoMemory = "The computer ran out of memory starting it. Close other apps, then try again.";
constexpr Cause kCauses[] = {
    {"no space left on device", "The computer's disk is full. Free some space, then try again."},
    {"cannot connect to the docker daemon", "Docker's engine stopped answering. Start it, then try again."},
    {"docker daemon socket", "This user can't use Docker. Add it to the docker group and sign in again."},
    {"is already in use by container", "A container by this sandbox's name is still there. Try again in a moment."},
    {"unable to find image", kNoImage},
    {"no such image", kNoImage},
    {"cannot allocate memory", kNoMemory},
    {"out of memory", kNoMemory},
};

std::string_view runtime_word(std::string_view name) {
  if (name == "docker") return "Docker";
  if (name == "container") return "Apple's container tool";
  return "The container tool";
}

const RE2& only_cpus() {
  static const RE2 re("only (\\d+) CPUs? available");
  return re;
}

}  // namespace

bool about_sign_in(std::string_view line) {
  std::string l = str::lower(line);
  for (std::string_view w : {"@", "user", "login", "password"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string clip_reason(std::string_view text) {
  std::u32string cps;
  for (size_t i = 0; i < text.size();) cps.push_back(str::next_char(text, i));
  if (cps.size() <= kReasonMax) return std::string(text);
  cps.resize(kReasonMax - 1);
  std::string out;
  for (char32_t c : cps) str::append_utf8(out, c);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out + "…";
}

std::string explain(std::string_view runtime_name, const std::optional<Error>& err) {
  if (!err || err->is(ErrCanceled)) return "";
  std::string word(runtime_word(runtime_name));
  if (err->is(ErrDeadline)) return word + " did not answer in time.";
  const std::string& text = err->message();
  std::string n;
  if (RE2::PartialMatch(text, only_cpus(), &n)) {
    return "This computer gives containers only " + (n == "1" ? std::string("1 CPU") : n + " CPUs") +
           ", fewer than the sandbox asked for.";
  }
  std::string low = str::lower(text);
  for (const auto& c : kCauses) {
    if (low.find(c.pattern) != std::string::npos) return std::string(c.sentence);
  }
  std::string_view line = str::trim(text);
  line = line.substr(0, line.find('\n'));
  for (std::string_view prefix : {"docker: ", "Error response from daemon: ", "Error: "}) {
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  }
  if (about_sign_in(line)) return "";
  std::string shown = diag::redact(line, kRedactMax);
  if (shown.empty()) return "";
  if (shown == "<line>") {
    return word + " reported an error that can't be shown here. Please try again; if it keeps failing, send a report.";
  }
  return clip_reason(word + " said: " + shown);
}

}  // namespace tolvo::sandbox
