#include "Tolvo_Companion/core/accounts/card.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/accounts/account_words.hpp"
#include "Tolvo_Companion/core/accounts/order.hpp"
#include "Tolvo_Companion/core/accounts/usage_words.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"

namespace tolvo::companion {

namespace {

std::string name_of(const CompanionAccount& a) { return a.label.empty() ? AccountProvider::name(a.provider) : a.label; }

}  // namespace

MeterBarView meter_bar(const PlanMeter& meter, bool compact, Time now, const Calendar& calendar,
                       std::string_view locale) {
  MeterBarView v;
  v.line = UsageWords::meter_line(meter, now, calendar, locale);
  v.name = compact ? UsageWords::window(meter.name) : meter.name;
  v.label = meter.name + ", " + v.line;
  v.fraction = UsageWords::fraction(meter.used_percent);
  switch (UsageWords::level(meter.used_percent)) {
    case UsageWords::Level::room:
      v.fill = Role::good;
      break;
    case UsageWords::Level::high:
      v.fill = Role::accent;
      break;
    case UsageWords::Level::full:
      v.fill = Role::danger;
      break;
  }
  return v;
}

UsageLinesView usage_lines(const AccountRowModel& row, Time now, const Calendar& calendar, std::string_view locale) {
  UsageLinesView v;
  auto reading = AccountsListing::reading(row, now, calendar, locale);
  if (auto* m = std::get_if<PlanMeter>(&reading.headline)) {
    v.meter = meter_bar(*m, true, now, calendar, locale);
    v.meter->opacity = reading.dimmed() ? 0.55 : 1;
  } else if (auto* t = std::get_if<UsageTally>(&reading.headline)) {
    v.headline = Line{UsageWords::tally(*t), Role::ink, 12};
  } else if (auto* n = std::get_if<std::string>(&reading.headline)) {
    v.headline = Line{*n, Role::dim, 12};
  }
  if (reading.line) v.reading = Line{*reading.line, Role::dim, 11};
  if (auto w = UsageWords::week(AccountsListing::week(row))) v.week = Line{*w, Role::dim, 12};
  if (auto b = AccountsListing::bare_note(row)) v.bare = Line{*b, Role::dim, 11};
  return v;
}

Role status_ink(std::string_view status) {
  if (status == "ready") return Role::ink;
  if (status == "needs_login" || status == "missing_key" || status == "missing_profile") return Role::accent;
  return Role::dim;
}

OrderSectionView order_section(const AccountsState& s) {
  OrderSectionView v;
  auto in = FallbackOrder::included(s.chain, s.list);
  for (size_t i = 0; i < in.size(); ++i) {
    const auto& a = in[i];
    v.included.push_back({a.id, a.provider, a.kind, name_of(a), joined({AccountProvider::name(a.provider), AccountWords::kind_line(a)}),
                          true, "Turn off to leave it out of automatic switching.", i > 0, i + 1 < in.size()});
  }
  for (const auto& a : FallbackOrder::excluded(s.chain, s.list))
    v.excluded.push_back({a.id, a.provider, a.kind, name_of(a), joined({AccountProvider::name(a.provider), AccountWords::kind_line(a)}),
                          false, "Turn on to add it to the end of the order.", false, false});
  if (v.included.empty()) v.empty = Line{"Nothing is in the order yet. Turn an account on below to add it.", Role::dim, 14};
  v.list_height = OrderSectionView::kRowHeight * int(v.included.size());
  v.auto_switch = s.auto_switch;
  if (!s.order_note.empty()) v.note = Line{s.order_note, Role::accent, 13};
  return v;
}

namespace OrderEdits {
std::vector<std::string> clean(const AccountsState& s) { return FallbackOrder::clean(s.chain, s.list); }
std::vector<std::string> drag(const AccountsState& s, const std::set<long>& from, long to) {
  return FallbackOrder::moved(clean(s), from, to);
}
std::vector<std::string> step(const AccountsState& s, const std::string& id, long by) {
  return FallbackOrder::stepped(clean(s), id, by);
}
std::vector<std::string> toggle(const AccountsState& s, const std::string& id, bool on) {
  return FallbackOrder::including(clean(s), id, on);
}
}  // namespace OrderEdits

AccountsCardView accounts_card(const AccountsState& s, Time now, const Calendar& calendar, std::string_view locale) {
  AccountsCardView v;
  v.title = Line{"Accounts", Role::ink, 28};
  v.description = Line{
      "Logins and API keys for the agents this Mac runs directly: Claude, Codex, Grok, Cursor and Gemini, and Claude "
      "on Amazon Bedrock. Your iPhone picks one for a thread.",
      Role::dim, 15};
  if (s.loaded) {
    CheckLineView c;
    c.button = Line{s.usage_busy ? "Checking\u2026" : "Check again", Role::accent, 13, true,
                    "Asks each vendor for its plan meters now, unless this Mac asked in the last half minute."};
    c.spinning = s.usage_busy;
    std::string words = !s.usage_note.empty()
                            ? s.usage_note
                            : UsageWords::last_checked(s.usage ? &*s.usage : nullptr, now, calendar, locale).value_or("");
    c.words = Line{words, s.usage_note.empty() ? Role::dim : Role::accent, 13, false, std::string(UsageWords::kFooter)};
    v.check = c;
  }
  for (const auto& row : AccountsListing::rows(s.list, s.usage ? &*s.usage : nullptr)) {
    AccountRowView r;
    r.id = row.id;
    r.provider = row.provider;
    r.kind = row.kind;
    r.title = row.title();
    if (row.usage && row.usage->plan) r.plan = Line{UsageWords::plan(*row.usage->plan), Role::dim, 12, true};
    r.usage = usage_lines(row, now, calendar, locale);
    if (row.account) {
      const auto& a = *row.account;
      r.detail = Line{AccountWords::detail(a, s.chain), Role::dim, 13};
      if (auto d = AccountWords::readiness_detail(a.status, a.provider, a.kind)) r.readiness = Line{*d, Role::accent, 12};
      if (s.waiting.contains(a.id)) r.notes.push_back({"Finish signing in in Terminal, then come back here.", Role::accent, 12});
      if (PortableToken::applies(a) && s.making.contains(a.id))
        r.notes.push_back({std::string(PortableToken::kWaiting), Role::accent, 12});
      if (auto it = s.row_note.find(a.id); it != s.row_note.end() && !it->second.empty())
        r.notes.push_back({it->second, Role::dim, 12});
      r.status = Line{AccountWords::status(a.status, a.until, a.kind, now, calendar, locale), status_ink(a.status), 14};
      r.help = "Opens its plan and use, and signs in again, renames, rekeys or removes it.";
    } else {
      r.detail = Line{std::string(UsageWords::kMacLogin), Role::dim, 13};
      r.help = "This Mac's own login, which threads use when they pick no account. Opens its plan and use, and Add as account.";
    }
    v.rows.push_back(std::move(r));
  }
  if (v.rows.empty() && s.loaded) v.empty = Line{"No account yet. Agents use this Mac's own logins.", Role::dim, 17};
  if (!s.note.empty()) v.note = Line{s.note, Role::accent, 14};
  v.add = Line{"Add an account\u2026", Role::accent, 15, true,
               s.loaded ? "Adopt a login already on this Mac, sign in with a new one in Terminal, add an API key, or use "
                          "Claude on Amazon Bedrock."
                        : "Waiting for this Mac's bridge to list its accounts."};
  v.add_enabled = s.loaded;
  if (!s.list.empty()) v.order = order_section(s);
  v.terms = Line{std::string(AccountWords::kTerms), Role::dim, 13};
  return v;
}

AddSheetView add_sheet(const AccountForm& form, const AccountsState& s, std::string_view user_home) {
  AddSheetView v;
  v.ways = AccountForm::ways(form.provider);
  const std::string name(form.provider.name());
  if (form.way.value == AccountForm::Way::found) {
    auto c = AccountForm::candidates(form.provider, s.found);
    for (const auto& l : c)
      v.logins.emplace_back(l.id(), AccountHome::line(l, user_home) + (l.signed_in ? " \u00b7 Signed in" : " \u00b7 Not signed in"));
    if (c.empty()) v.no_login = Line{"No " + name + " login was found on this Mac.", Role::dim, 13};
  }
  v.key_field = form.way.value == AccountForm::Way::apikey;
  v.bedrock = form.way.value == AccountForm::Way::bedrock;
  if (v.bedrock && form.bedrock_auth.value == BedrockAuth::profile) {
    v.profile_picker = !s.aws_profiles.empty();
    if (s.aws_profiles.empty())
      v.no_profile = Line{"No AWS profile was found in ~/.aws/config or ~/.aws/credentials.", Role::dim, 13};
  }
  if (!form.provider.takes_new_login())
    v.cursor = Line{"Cursor keeps one sign-in per Mac user. Use an API key for a second Cursor account.", Role::dim, 13};
  static const char* explanations[] = {
      "The account uses that login as it is. Removing the account later leaves the login on this Mac.",
      "The bridge makes a folder of its own for this login. After Add, Terminal opens for you to sign in.",
      "Threads on this account use the key, not a login. It goes to this Mac's Keychain and is never shown again.",
      "Threads on this account run Claude through Amazon Bedrock, billed to your AWS account. A key goes to this Mac's "
      "Keychain and is never shown again; a profile's credentials stay in your AWS settings."};
  v.explanation = Line{explanations[form.way.value], Role::dim, 13};
  if (grapheme_count(trim_space(form.label)) > AccountLabel::kMost)
    v.label_warning = Line{"A label is at most " + std::to_string(AccountLabel::kMost) + " characters.", Role::accent, 13};
  if (v.bedrock) {
    bool blank = std::all_of(form.region.begin(), form.region.end(), [](char c) { return c == ' ' || c == '\t'; });
    if (!blank && !BedrockFields::region(form.region))
      v.bedrock_problem = Line{std::string(BedrockFields::kRegionHint), Role::accent, 13};
    else if (!BedrockFields::model(form.model))
      v.bedrock_problem = Line{std::string(BedrockFields::kModelHint), Role::accent, 13};
  }
  if (!s.note.empty()) v.note = Line{s.note, Role::accent, 13};
  v.spinning = s.busy;
  v.add_enabled = !s.busy && form.draft(s.found, s.aws_profiles).has_value();
  return v;
}

bool offers_sign_in(const AccountForm& form, const std::vector<FoundLogin>& found, const CompanionAccount& added) {
  if (!added.is_login()) return false;
  bool wanted = form.way.value == AccountForm::Way::fresh;
  if (form.way.value == AccountForm::Way::found) {
    auto p = form.picked(found);
    wanted = p && !p->signed_in;
  }
  return wanted || added.status == "needs_login";
}

OfferView offer(const CompanionAccount& added) {
  std::string name = AccountProvider::name(added.provider);
  return {Line{"Sign in to " + name + "?", Role::ink, 24},
          Line{"Terminal opens with " + name + "'s sign-in for this account. Finish signing in there, then come back here.",
               Role::dim, 13}};
}

namespace {

Line heading(std::string text) { return Line{std::move(text), Role::ink, 15, true}; }

Line counts_row(const std::string& label, const UsageCounts& c, size_t limits) {
  std::string text = label + "  ";
  if (limits == 1)
    text += "1 limit hit \u00b7 ";
  else if (limits > 1)
    text += std::to_string(limits) + " limits hit \u00b7 ";
  text += UsageWords::counts(c);
  return Line{text, c.is_empty() ? Role::dim : Role::ink, 13};
}

void usage_sections(std::vector<DetailSheetView::UsageItem>& items, const LoginUsage& u, Time now,
                    const Calendar& calendar, std::string_view locale) {
  std::vector<Line> out;
  auto flush = [&] {
    for (auto& l : out) items.push_back({std::move(l), std::nullopt});
    out.clear();
  };
  out.push_back(heading(u.kind == "bedrock" ? "Amazon Bedrock" : "Plan meters"));
  if (u.plan) out.push_back(Line{UsageWords::plan(*u.plan) + " plan", Role::dim, 13, true});
  flush();
  for (const auto& m : u.meters) {
    auto bar = meter_bar(m, false, now, calendar, locale);
    items.push_back({Line{bar.label, Role::ink, 12}, bar});
  }
  for (auto span : {UsageWords::kDaySpan, UsageWords::kWeekSpan}) {
    auto tallies = u.tallies_of(span);
    if (tallies.empty()) continue;
    out.push_back(Line{"AWS, last " + std::string(span), Role::ink, 13, true});
    for (const auto& t : tallies) {
      std::string text = t.name + "  " + UsageWords::tally_counts(t);
      if (t.tokens() >= 1) text += "  " + UsageWords::in_out(t);
      out.push_back(Line{text, Role::ink, 13, !t.model, t.model.value_or("Every model on this AWS account in its region.")});
    }
  }
  if (u.meters.empty() && u.tallies.empty())
    out.push_back(Line{u.note.value_or("The vendor did not say how much is used."), Role::dim, 13});
  std::vector<std::string> footer;
  if (!u.meters.empty() || !u.tallies.empty()) {
    if (auto c = UsageWords::checked(u.checked, now, calendar, locale)) footer.push_back(*c + ".");
    if (!u.meters.empty()) footer.push_back("Read on this Mac with its own sign-in.");
  }
  if (u.scope) footer.push_back(*u.scope);
  if (u.shared) footer.push_back(*u.shared);
  if (!footer.empty()) {
    std::string text;
    for (const auto& f : footer) text += (text.empty() ? "" : " ") + f;
    out.push_back(Line{text, Role::dim, 12});
  }
  out.push_back(heading("Tolvo's direct threads"));
  out.push_back(counts_row("Today", u.today, 0));
  out.push_back(counts_row("This week", u.week, 0));
  out.push_back(Line{UsageWords::threads_footer(u), Role::dim, 12});
  out.push_back(heading("Last 7 days"));
  for (const auto& d : u.days) out.push_back(counts_row(UsageWords::day(d.day, now, calendar, locale), d.counts, d.limits.size()));
  auto hits = u.limits();
  if (!hits.empty()) {
    out.push_back(heading("Limits hit"));
    for (const auto& h : hits) {
      out.push_back(Line{UsageWords::limit(h, now, calendar, locale), Role::ink, 13});
      if (h.text) out.push_back(Line{*h.text, Role::dim, 12});
    }
  }
  flush();
}

}  // namespace

DetailSheetView detail_sheet(const Accounts& model, const std::string& row_id, bool renaming, Time now,
                             const Calendar& calendar, std::string_view locale) {
  const auto& s = model.state();
  DetailSheetView v;
  auto rows = AccountsListing::rows(s.list, s.usage ? &*s.usage : nullptr);
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == row_id; });
  if (it == rows.end()) {
    v.gone = true;
    v.gone_line = Line{"This account is no longer on this Mac.", Role::dim, 15};
    return v;
  }
  const auto& row = *it;
  v.provider = row.provider;
  v.kind = row.kind;
  v.title = row.title();
  v.actions_enabled = !s.busy;
  if (row.account) {
    const auto& a = *row.account;
    v.detail = Line{AccountWords::detail(a, s.chain), Role::dim, 13};
    if (auto m = AccountWords::bedrock_model(a)) v.small.push_back(Line{*m, Role::dim, 11});
    if (a.is_login())
      v.small.push_back(Line{AccountHome::line(a, model.user_home()), Role::dim, 11, false,
                             a.home.empty() ? "The CLI's own login on this Mac." : a.home});
    v.status = Line{AccountWords::status(a.status, a.until, a.kind, now, calendar, locale), status_ink(a.status), 14};
    if (auto d = AccountWords::readiness_detail(a.status, a.provider, a.kind)) v.readiness = Line{*d, Role::accent, 12};
    const std::string name = AccountProvider::name(a.provider);
    using K = DetailAction;
    if (renaming) {
      v.actions.push_back({K::save, "Save", "", true, Role::accent});
      v.actions.push_back({K::cancel, "Cancel", "", true, Role::dim});
    } else {
      if (a.is_login() && a.status != "not_installed")
        v.actions.push_back({K::sign_in, a.status == "needs_login" ? "Sign in" : "Sign in again",
                             "Opens Terminal with " + name + "'s sign-in for this account's login. Finish there, then come back here."});
      if (a.kind == "apikey" || a.bedrock_keyed())
        v.actions.push_back({K::key, AccountWords::key_button(a),
                             a.is_bedrock() ? "Saves this account's AWS credentials in this Mac's Keychain. Saved credentials are never shown."
                                            : "Saves a key in this Mac's Keychain for this account. A saved key is never shown."});
      if (a.is_bedrock())
        v.actions.push_back({K::region, "Region and model\u2026",
                             "Changes the AWS Region this account runs Claude in, and the model its threads start on."});
      if (PortableToken::applies(a) && !a.portable && a.status != "not_installed")
        v.actions.push_back({K::token, std::string(PortableToken::kMake), std::string(PortableToken::kHelp),
                             !s.making.contains(a.id)});
      v.actions.push_back({K::rename, "Rename", "The label your iPhone shows for this account."});
      v.removal = AccountWords::removal(a, model.accounts_folder(), model.user_home());
      v.actions.push_back({K::remove, "Remove", v.removal});
    }
    if (a.status == "missing_profile" && a.bedrock)
      v.notes.push_back({"The AWS profile " + a.bedrock->profile +
                             " is no longer in ~/.aws/config or ~/.aws/credentials. Add it there again, or add this account again another way.",
                         Role::accent, 12});
    if (s.waiting.contains(a.id)) v.notes.push_back({"Finish signing in in Terminal, then come back here.", Role::accent, 12});
    if (PortableToken::applies(a)) {
      if (s.making.contains(a.id))
        v.notes.push_back({std::string(PortableToken::kWaiting), Role::accent, 12});
      else if (a.portable)
        v.notes.push_back({std::string(PortableToken::kReady), Role::dim, 12, false,
                           "Your iPhone can copy this account to another computer, under Settings, Accounts."});
    }
    if (auto n = s.row_note.find(a.id); n != s.row_note.end() && !n->second.empty())
      v.notes.push_back({n->second, Role::dim, 12});
  } else {
    v.detail = Line{std::string(UsageWords::kMacLogin), Role::dim, 13};
    v.actions.push_back({DetailAction::add_as_account, "Add as account",
                         "Keeps this login as an account, for threads to pick and for the fallback order.",
                         !s.busy && AccountProvider::from(row.provider).has_value()});
    v.mac_line = Line{"Threads that pick no account use this login.", Role::dim, 12};
  }
  if (row.usage)
    usage_sections(v.usage, *row.usage, now, calendar, locale);
  else if (s.usage_note.empty())
    v.usage.push_back({Line{s.usage_busy ? "Reading its usage\u2026" : "Its usage has not been read yet. Choose Check again in Accounts.",
                            Role::dim, 13}});
  else
    v.usage.push_back({Line{s.usage_note, Role::accent, 13}});
  return v;
}

MarkView agent_mark(std::string_view provider, std::string_view kind) {
  MarkView m;
  m.image = AccountProvider::mark(provider, kind);
  m.symbol = std::string(AccountProvider::symbol(provider));
  return m;
}

KeySheetView key_sheet(const CompanionAccount& a) {
  KeySheetView v;
  v.access_keys = a.bedrock && a.bedrock->auth == "keys";
  std::string name = a.label.empty() ? AccountProvider::name(a.provider) : a.label;
  v.title = Line{(v.access_keys ? "Access keys for " : "Key for ") + name, Role::ink, 20};
  v.explanation = Line{v.access_keys ? "The keys go to this Mac's Keychain, in place of the ones this account had. Saved keys are never shown."
                                     : "The key goes to this Mac's Keychain, in place of any key this account had. A saved key is never shown.",
                       Role::dim, 13};
  v.key_label = a.is_bedrock() ? "Bedrock API key" : "API key";
  return v;
}

std::optional<nlohmann::json> key_fields(const CompanionAccount& a, std::string_view key, std::string_view access_key_id,
                                         std::string_view secret_access_key, std::string_view session_token) {
  if (a.is_bedrock()) {
    BedrockAuth auth{a.bedrock && a.bedrock->auth == "keys" ? BedrockAuth::keys : BedrockAuth::apikey};
    return BedrockFields::secret(auth, key, access_key_id, secret_access_key, session_token);
  }
  // Sent as typed: the bridge trims a key itself.
  if (trim_space(key).empty()) return std::nullopt;
  return nlohmann::json{{"key", key}};
}

ModelFieldView model_field(const ModelFieldState& st, bool has_listing, const std::string& scope, const std::string& model) {
  ModelFieldView v;
  v.shown = st.listed_scope == scope && !st.listed.empty();
  if (!v.shown) {
    v.button = Line{st.loading ? "Listing\u2026" : "List models", Role::accent, 13, false,
                    has_listing ? "Asks Amazon Bedrock which Claude models this account can run in its region."
                                : "Fill in the region and how it signs in first."};
    v.button_enabled = has_listing && !st.loading;
  }
  if (v.shown && !model.empty()) v.chosen = Line{BedrockModels{st.listed}.label(model), Role::dim, 12};
  if (!st.note.empty()) v.note = Line{st.note, Role::accent, 12};
  return v;
}

std::string bedrock_scope(std::string_view region) {
  auto b = region.find_first_not_of(" \t");
  auto e = region.find_last_not_of(" \t");
  std::string s = b == std::string_view::npos ? std::string() : std::string(region.substr(b, e - b + 1));
  return lower_text(s);
}

BedrockSheetView bedrock_sheet(const CompanionAccount& a, const std::string& region, const std::string& model,
                               const std::string& note, bool busy) {
  BedrockSheetView v;
  v.title = Line{"Region and model for " + (a.label.empty() ? AccountProvider::name(a.provider) : a.label), Role::ink, 20};
  v.explanation = Line{"Threads on this account run Claude in this AWS Region, on this model unless your iPhone picks another. "
                       "How it signs in stays as it is.",
                       Role::dim, 13};
  if (!BedrockFields::region(region))
    v.check = Line{std::string(BedrockFields::kRegionHint), Role::accent, 13};
  else if (!BedrockFields::model(model))
    v.check = Line{std::string(BedrockFields::kModelHint), Role::accent, 13};
  if (!note.empty()) v.note = Line{note, Role::accent, 13};
  v.spinning = busy;
  v.save_enabled = !busy && BedrockFields::settings(region, model).has_value();
  return v;
}

}  // namespace tolvo::companion
