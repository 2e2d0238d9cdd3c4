#include "Tolvo_Companion/core/accounts/command.hpp"

#include <algorithm>

#include "lib/base/strings.hpp"

namespace tolvo::companion {

using nlohmann::json;

Result<LoginCommand> LoginCommand::read(const json& v) {
  if (!v.is_object()) return fail("login: the answer is no object");
  auto argv = v.find("argv");
  if (argv == v.end() || !argv->is_array()) return fail("login: no argv");
  LoginCommand c;
  for (const auto& a : *argv) {
    if (!a.is_string()) return fail("login: an argument that is no text");
    c.argv.push_back(a.get<std::string>());
  }
  if (auto env = v.find("env"); env != v.end()) {
    if (!env->is_object()) return fail("login: env is no object");
    for (const auto& [k, val] : env->items()) {
      if (!val.is_string()) return fail("login: an environment value that is no text");
      c.env[k] = val.get<std::string>();
    }
  }
  return c;
}

bool LoginCommand::fits(const CompanionAccount& account) const {
  return account.is_default || account.home.empty() || !env.empty();
}

namespace ShellCommand {

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = str::next_char(text, i);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool is_name(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::optional<std::string> line(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) return std::nullopt;
  const auto& program = argv.front();
  if (program.empty() || program.front() == '-' || program.find('=') != std::string::npos) return std::nullopt;
  for (const auto& a : argv)
    if (has_control(a)) return std::nullopt;
  for (const auto& [k, v] : env)
    if (has_control(k) || has_control(v) || !is_name(k)) return std::nullopt;
  // A std::map of names is already in code-point order.
  std::string out = "env";
  for (const auto& [k, v] : env) out += " " + k + "=" + quote(v);
  for (const auto& a : argv) out += " " + quote(a);
  return out;
}

}  // namespace ShellCommand

namespace AppleScriptText {

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

std::string terminal(std::string_view running) {
  return "tell application \"Terminal\"\n\tdo script " + literal(running) + "\n\tactivate\nend tell";
}

}  // namespace AppleScriptText

namespace SignInWords {
std::string_view failed_exit(std::string_view standard_error) {
  return standard_error.find("-1743") != std::string_view::npos ? kRefusedAutomation : kNotOpened;
}
}  // namespace SignInWords

}  // namespace tolvo::companion
