#include "Tolvo_Companion/core/accounts/records.hpp"

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

struct ProviderRow {
  std::string_view id, name, symbol, home;
};
constexpr ProviderRow kProviders[] = {
    {"claude", "Claude", "text.bubble", "~/.claude"},
    {"codex", "Codex", "chevron.left.forwardslash.chevron.right", "~/.codex"},
    {"grok", "Grok", "bolt.horizontal", "~/.grok"},
    {"cursor", "Cursor", "cursorarrow.rays", "Cursor's own sign-in"},
    {"gemini", "Gemini", "sparkles", "~/.gemini"},
};

using tolvo::json::string_or_empty;

}  // namespace

const std::array<AccountProvider, 5>& AccountProvider::all_cases() {
  static const std::array<AccountProvider, 5> all{{{claude}, {codex}, {grok}, {cursor}, {gemini}}};
  return all;
}

std::optional<AccountProvider> AccountProvider::from(std::string_view id) {
  for (auto p : all_cases())
    if (p.id() == id) return p;
  return std::nullopt;
}

std::string_view AccountProvider::id() const { return kProviders[value].id; }
std::string_view AccountProvider::name() const { return kProviders[value].name; }
std::string AccountProvider::mark() const { return "mark-" + std::string(id()); }
std::string_view AccountProvider::symbol() const { return kProviders[value].symbol; }
std::string_view AccountProvider::default_home() const { return kProviders[value].home; }
bool AccountProvider::takes_new_login() const { return value != cursor; }

std::string AccountProvider::name(std::string_view provider) {
  if (auto p = from(lower_text(provider))) return std::string(p->name());
  if (provider.empty()) return "Agent";
  return upper_first(provider);
}

std::string_view AccountProvider::symbol(std::string_view provider) {
  if (auto p = from(lower_text(provider))) return p->symbol();
  return "person.crop.circle";
}

std::optional<std::string> AccountProvider::mark(std::string_view provider, std::string_view kind) {
  if (kind == "bedrock") return "mark-bedrock";
  if (auto p = from(lower_text(provider))) return p->mark();
  return std::nullopt;
}

CompanionBedrock CompanionBedrock::read(const json& v) {
  return {string_or_empty(v, "region"), string_or_empty(v, "model"), string_or_empty(v, "auth"),
          string_or_empty(v, "profile")};
}

Result<CompanionAccount> CompanionAccount::read(const json& v) {
  auto id = loose<std::string>(v, "id");
  if (!id) return fail("an account with no id");
  CompanionAccount a;
  a.id = *id;
  a.provider = string_or_empty(v, "provider");
  a.label = string_or_empty(v, "label");
  a.kind = string_or_empty(v, "kind");
  a.status = string_or_empty(v, "status");
  a.until = string_or_empty(v, "until");
  a.is_default = loose<bool>(v, "default").value_or(false);
  a.home = string_or_empty(v, "home");
  a.made = loose<bool>(v, "made");
  a.portable = loose<bool>(v, "portable").value_or(false);
  if (auto b = v.find("bedrock"); b != v.end() && b->is_object()) a.bedrock = CompanionBedrock::read(*b);
  a.usage = loose(v, "usage", AccountHeadline::read);
  a.threads = loose<std::int64_t>(v, "threads").value_or(0);
  return a;
}

bool CompanionAccount::is_login() const { return kind != "apikey" && kind != "token" && kind != "bedrock"; }

bool CompanionAccount::bedrock_keyed() const { return is_bedrock() && (!bedrock || bedrock->auth != "profile"); }

Result<FoundLogin> FoundLogin::read(const json& v) {
  auto provider = loose<std::string>(v, "provider");
  if (!provider) return fail("a found login names no provider");
  FoundLogin f{*provider, string_or_empty(v, "home"), loose<bool>(v, "default").value_or(false),
               loose<bool>(v, "signedIn").value_or(false)};
  if (f.home.empty() && !f.is_default) return fail("a found login names no home");
  return f;
}

std::string FoundLogin::id() const { return provider + "|" + adopt_home(); }
std::string FoundLogin::adopt_home() const { return is_default ? "default" : home; }

Result<AccountsList> AccountsList::read(const json& v) {
  if (!v.is_object()) return fail("accounts: the answer is no object");
  AccountsList l;
  l.accounts = lossy_items<CompanionAccount>(v, "accounts", CompanionAccount::read);
  l.chain = lossy_items<std::string>(v, "chain");
  l.auto_switch = loose<bool>(v, "autoSwitch").value_or(false);
  l.found = lossy_items<FoundLogin>(v, "found", FoundLogin::read);
  l.aws_profiles = lossy_items<std::string>(v, "awsProfiles");
  return l;
}

Result<CreatedAccount> CreatedAccount::read(const json& v) {
  if (v.is_object())
    if (auto it = v.find("account"); it != v.end())
      if (auto a = CompanionAccount::read(*it); a && it->is_object()) return CreatedAccount{std::move(*a)};
  if (!v.is_object()) return fail("accounts: the created account is no object");
  auto a = TRY(CompanionAccount::read(v));
  return CreatedAccount{std::move(a)};
}

namespace PortableToken {

bool applies(const CompanionAccount& account) { return account.provider == "claude" && account.kind == "login"; }

Result<Answer> Answer::read(const json& v) {
  if (!v.is_object()) return fail("portable: the answer is no object");
  auto state = v.find("state");
  if (state == v.end() || !state->is_string()) return fail("portable: an answer with no state");
  Answer a{state->get<std::string>(), std::nullopt};
  if (auto m = v.find("message"); m != v.end() && !m->is_null()) {
    if (!m->is_string()) return fail("portable: a message that is no text");
    a.message = m->get<std::string>();
  }
  return a;
}

std::optional<std::string> Answer::failed() const {
  if (state != "failed") return std::nullopt;
  auto m = message ? trim_space(*message) : std::string_view();
  if (m.empty()) return "No token was made. Try again.";
  return std::string(m);
}

}  // namespace PortableToken

}  // namespace tolvo::companion
