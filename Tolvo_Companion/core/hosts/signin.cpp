#include "Tolvo_Companion/core/hosts/signin.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace {

// A text member with the spaces around it trimmed; "" when absent or of another type.
std::string trimmed(const json& v, std::string_view key) {
  return std::string(trim_space(tolvo::json::string_or_empty(v, key)));
}

bool url_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(char(c)) == std::string_view::npos;
}

}  // namespace

Result<HostSignInTool> HostSignInTool::read(const json& v) {
  auto it = v.is_object() ? v.find("tool") : v.end();
  if (!v.is_object() || it == v.end() || !it->is_string()) return fail("hosts: a tool without a name");
  HostSignInTool t;
  t.tool = it->get<std::string>();
  t.installed = loose<bool>(v, "installed").value_or(false);
  t.headless = loose<bool>(v, "headless").value_or(false);
  t.signed_in = loose<bool>(v, "signedIn").value_or(false);
  t.lands = loose<std::string>(v, "lands").value_or("");
  t.note = loose<std::string>(v, "note").value_or("");
  return t;
}

HostSignInState HostSignInState::read(const json& v) {
  HostSignInState s;
  s.state = trimmed(v, "state");
  if (loose<std::string>(v, "url")) s.url = HostSignIn::page(trimmed(v, "url"));
  s.code = trimmed(v, "code");
  s.paste = loose<bool>(v, "paste").value_or(false);
  s.lands = trimmed(v, "lands");
  s.label = trimmed(v, "label");
  s.message = trimmed(v, "message");
  return s;
}

HostSignInStep HostSignInStep::of(const HostSignInState& s) {
  if (s.is_waiting()) return {waiting, s, ""};
  if (s.state == "starting") return {starting, {}, ""};
  if (s.state == "verifying") return {verifying, {}, ""};
  if (s.state == "done") return {done, {}, ""};
  if (s.state == "show-link" || s.state == "waiting-for-code")
    return fail_with("That computer did not give a sign-in page this Mac can open.");
  auto or_else = [&](std::string_view fallback) { return s.message.empty() ? std::string(fallback) : s.message; };
  if (s.state == "failed") return fail_with(or_else("The sign-in did not finish. Try again."));
  if (s.state == "canceled") return fail_with(or_else("The sign-in was stopped."));
  return fail_with(or_else("The sign-in stopped. Try again."));
}

std::optional<std::string> HostSignIn::page(std::string_view text) {
  for (unsigned char c : text)
    if (!url_char(c)) return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || after.find_first_not_of("0123456789", 1) != std::string_view::npos))
      return std::nullopt;
    host = host.substr(0, close + 1);
    if (host.size() <= 2) return std::nullopt;
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    if (host.find_first_not_of("0123456789", c + 1) != std::string_view::npos) return std::nullopt;
    host = host.substr(0, c);
  }
  if (host.empty()) return std::nullopt;
  return std::string(text);
}

std::string HostSignIn::page_host(std::string_view url) {
  auto at = url.find("://");
  if (at != std::string_view::npos) url.remove_prefix(at + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (url.starts_with("[")) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string HostSignIn::title(std::string_view tool) {
  if (tool == "claude") return "Claude";
  if (tool == "codex") return "Codex";
  if (tool == "grok") return "Grok";
  if (tool == "cursor") return "Cursor";
  if (tool == "gemini") return "Gemini";
  if (tool.empty()) return "";
  std::string out(tool);
  out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string HostSignIn::heading(std::string_view computer) { return "Sign in agents on " + std::string(computer); }

std::string HostSignIn::intro(std::string_view computer) {
  return "Runs an agent's own sign-in on " + std::string(computer) +
         ", when copying this Mac's accounts there does not work or there is none to copy. You finish it in this "
         "Mac's browser.";
}

std::string HostSignIn::line(const HostSignInTool& t, const std::optional<HostSignInState>& running) {
  if (running && !running->is_over()) return "Signing in now";
  if (t.installed && t.headless && t.lands == "account") return "Signed in. A new sign-in adds an account there.";
  if (t.installed && t.headless && t.lands == "own") return "Not signed in. Signs in as its own sign-in there.";
  if (!t.note.empty()) return t.note;
  return "Does not sign in from here.";
}

std::string HostSignIn::steps(const HostSignInState& s) {
  if (!s.code.empty())
    return "Open the page, sign in, and enter this code when it asks. It is copied, so you can paste it there.";
  if (s.paste) return "Open the page and sign in. When it shows a code, copy it and paste it below.";
  return "Open the page and sign in. This finishes by itself once you have.";
}

std::string HostSignIn::result(const HostSignInState& s, std::string_view tool, std::string_view computer) {
  const std::string t = title(tool), c(computer);
  if (s.lands != "account") return t + " is signed in on " + c + ".";
  if (!s.label.empty()) return t + " signed in on " + c + " as a new account, " + s.label + ".";
  return t + " signed in as a new account on " + c + ".";
}

std::string HostSignIn::verifying(std::string_view tool) {
  return "Checking with " + title(tool) + " that it is signed in\u2026";
}

std::optional<std::string> HostSignIn::clean_code(std::string_view text) {
  std::optional<std::string> t(trim_space(text));
  if (t->empty() || t->size() > 1000) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(t->data());
  int32_t n = static_cast<int32_t>(t->size()), i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return std::nullopt;
    auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return std::nullopt;
  }
  return t;
}

json HostSignIn::body(std::string_view target, std::string_view tool, const std::optional<std::string>& code) {
  json b = {{"target", target}, {"tool", tool}};
  if (code) b["code"] = *code;
  return b;
}

}  // namespace tolvo::companion
