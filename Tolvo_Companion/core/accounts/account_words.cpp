#include "Tolvo_Companion/core/accounts/account_words.hpp"

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion {

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += kSeparator;
    out += p;
  }
  return out;
}

namespace {
// "_" as blanks, trimmed, the first character upper-cased.
std::string readable(std::string_view word) {
  std::string s(word);
  std::replace(s.begin(), s.end(), '_', ' ');
  return upper_first(trim_space(s));
}
}  // namespace

namespace AccountHome {

std::string bridge_folder(const std::optional<std::string>& setting, std::string_view home, std::string_view fallback) {
  if (!setting || setting->empty()) return std::string(fallback);
  std::string path = *setting;
  if (path == "~" || path.starts_with("~/")) path = std::string(home) + path.substr(1);
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string tilde(std::string_view path, std::string_view home) { return home_tilde(path, home); }

namespace {
std::string default_line(std::string_view provider, std::string_view own, std::string_view home) {
  std::string place;
  if (!own.empty())
    place = tilde(own, home);
  else if (auto p = AccountProvider::from(provider))
    place = p->default_home();
  else
    place = "the CLI's own";
  return "Default login (" + place + ")";
}
}  // namespace

std::string line(const CompanionAccount& a, std::string_view home) {
  if (!a.is_default && !a.home.empty()) return tilde(a.home, home);
  return default_line(a.provider, a.home, home);
}

std::string line(const FoundLogin& f, std::string_view home) {
  if (!f.is_default) return tilde(f.home, home);
  return default_line(f.provider, f.home, home);
}

bool made(const CompanionAccount& a, std::string_view accounts_folder) {
  if (a.made) return *a.made;
  return !a.is_default && !a.home.empty() && a.home.starts_with(std::string(accounts_folder) + "/");
}

}  // namespace AccountHome

namespace AccountWords {

std::string kind(std::string_view k) {
  if (k == "apikey") return "API key";
  if (k == "token") return "Sign-in token";
  if (k == "bedrock") return "Amazon Bedrock";
  return "Sign-in";
}

std::string kind_line(const CompanionAccount& a) {
  std::string out = kind(a.kind);
  if (a.kind == "bedrock" && a.bedrock)
    if (auto r = trim_space(a.bedrock->region); !r.empty()) out += std::string(kSeparator) + std::string(r);
  return out;
}

std::optional<std::string> bedrock_model(const CompanionAccount& a) {
  if (a.kind != "bedrock") return std::nullopt;
  auto m = a.bedrock ? trim_space(a.bedrock->model) : std::string_view();
  return "Model: " + (m.empty() ? std::string("Claude Code's default") : std::string(m));
}

std::string position(std::string_view id, const std::vector<std::string>& chain) {
  auto it = std::find(chain.begin(), chain.end(), id);
  if (it == chain.end()) return "Not in fallback";
  return "Fallback " + std::to_string(it - chain.begin() + 1);
}

std::string detail(const CompanionAccount& a, const std::vector<std::string>& chain) {
  return joined({AccountProvider::name(a.provider), kind_line(a), position(a.id, chain)});
}

std::string key_button(const CompanionAccount& a) {
  bool keys = a.bedrock && a.bedrock->auth == "keys";
  if (a.status == "missing_key") return keys ? "Add access keys\u2026" : "Add key\u2026";
  return keys ? "Replace access keys\u2026" : "Replace key\u2026";
}

std::string status(std::string_view word, std::string_view until, std::string_view k, Time now,
                   const Calendar& calendar, std::string_view locale) {
  std::optional<std::string> limited;
  if (word == "limited")
    if (auto t = date(until)) limited = time(*t, now, calendar, locale);
  std::string label = ReadinessWords::label(word, k, limited);
  if (label.size() > kStatusLabelLimit && grapheme_count(label) > kStatusLabelLimit) return std::string(grapheme_prefix(label, kStatusLabelLimit)) + "\u2026";
  return label;
}

std::optional<std::string> readiness_detail(std::string_view word, std::string_view provider, std::string_view k) {
  return ReadinessWords::detail(word, provider, k, {ReadinessPlace::this_mac, ""});
}

std::string removal(const CompanionAccount& a, std::string_view accounts_folder, std::string_view home) {
  std::string out;
  if (a.kind == "token") {
    out = "Forgets this account. Its token is deleted from the Keychain.";
  } else if (a.kind == "bedrock") {
    out = a.bedrock && a.bedrock->auth == "profile"
              ? "Forgets this account. The AWS profile stays in this Mac's AWS settings."
              : "Forgets this account. Its AWS credentials are deleted from the Keychain.";
  } else if (a.kind == "apikey") {
    out = "Forgets this account. Its API key is deleted from the Keychain.";
  } else {
    std::string also = a.portable ? " Its token for other computers is deleted too." : "";
    out = AccountHome::made(a, accounts_folder)
              ? "Forgets this account. Its sign-in folder is deleted." + also
              : "Forgets this account. The login in " + AccountHome::line(a, home) + " stays on this Mac." + also;
  }
  if (a.threads == 1)
    out += " A running thread uses it; once it is removed, that thread cannot resume on it.";
  else if (a.threads != 0)
    out += " " + std::to_string(a.threads) + " running threads use it; once it is removed, they cannot resume on it.";
  return out;
}

}  // namespace AccountWords

std::string ReadinessPlace::phrase() const {
  switch (value) {
    case this_mac:
      return "this Mac";
    case computer: {
      auto n = trim_space(name);
      return n.empty() ? "this computer" : std::string(n);
    }
    case unknown:
      break;
  }
  return "this computer";
}

namespace ReadinessWords {

std::string label(std::string_view status, std::string_view kind, const std::optional<std::string>& limited_until) {
  if (status == "ready") return "Ready";
  if (status == "needs_login") return "Needs sign-in";
  if (status == "missing_key") return kind == "bedrock" ? "No AWS credentials yet" : "No key yet";
  if (status == "missing_profile") return "Profile not found";
  if (status == "not_installed") return "Not installed";
  if (status == "limited")
    return limited_until && !limited_until->empty() ? "Limited until " + *limited_until : "Limited";
  if (status.empty()) return "Not checked yet";
  static const std::string_view reserved[] = {"ready",         "needs sign-in",     "no key yet",
                                              "no aws credentials yet", "profile not found", "not installed",
                                              "limited",       "not checked yet"};
  std::string r = readable(status);
  std::string low = lower_text(r);
  if (std::find(std::begin(reserved), std::end(reserved), low) != std::end(reserved)) return "Unknown status";
  return r;
}

std::optional<std::string> detail(std::string_view status, std::string_view provider, std::string_view,
                                  const ReadinessPlace& place) {
  std::string p = place.phrase();
  if (status == "not_installed") {
    if (provider == "claude" || provider == "codex") return "Needs Node.js (npx) on " + p + ".";
    if (provider.empty()) return "Needs its command on " + p + ".";
    return "Needs the " + readable(provider) + " command on " + p + ".";
  }
  if (status == "needs_login") return "Sign in on " + p + ".";
  if (status == "missing_key") return "Add it in Accounts on " + p + ".";
  if (status == "missing_profile") return "That AWS profile is not on " + p + ".";
  return std::nullopt;
}

}  // namespace ReadinessWords

namespace ReadinessFreshness {

UsageFreshness freshness(const std::optional<std::string>& checked, Time now) {
  if (!checked || checked->empty()) return UsageFreshness::unknown;
  static const RE2 form("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?(Z|z|[+-][0-9]{2}:[0-9]{2})");
  if (!RE2::FullMatch(*checked, form)) return UsageFreshness::unknown;
  auto t = timefmt::parse_rfc3339(*checked);
  if (!t) return UsageFreshness::unknown;
  if (now < *t) return UsageFreshness::unknown;
  double age = std::chrono::duration<double>(now - *t).count();
  if (age <= kFreshSeconds) return UsageFreshness::fresh;
  if (age <= kRetainedSeconds) return UsageFreshness::stale;
  return UsageFreshness::unknown;
}

}  // namespace ReadinessFreshness

}  // namespace tolvo::companion
