// The views' records without a display: what the card, its usage lines, the order section and
// the sheets show for a given state of the model.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/usage_words.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

Time at(std::string_view text) { return timefmt::parse_rfc3339(text).value(); }
const Calendar kNY{"America/New_York"};
const Time kNow = at("2026-12-14T20:00:00Z");

AccountsCardView card(const AccountsState& s) { return accounts_card(s, kNow, kNY, "en_US"); }

TEST(AccountsCardView, BeforeAndAfterTheFirstRead) {
  AccountsState s;
  s.usage = UsageList::read(json::parse(R"({"defaults":[{"id":"default:claude","provider":"claude"}]})")).value();
  auto v = card(s);
  EXPECT_FALSE(v.check);
  EXPECT_FALSE(v.empty);
  EXPECT_FALSE(v.add_enabled);
  EXPECT_EQ(v.add.help, "Waiting for this Mac's bridge to list its accounts.");
  ASSERT_EQ(v.rows.size(), 1u);  // the usage answer alone yields this Mac's login
  EXPECT_EQ(v.rows[0].title, "Claude");
  EXPECT_EQ(v.rows[0].detail.text, "This Mac's login");
  EXPECT_FALSE(v.rows[0].status);
  EXPECT_TRUE(v.rows[0].notes.empty());
  EXPECT_FALSE(v.order);  // rows without an account do not count

  s.loaded = true;
  s.usage.reset();
  v = card(s);
  ASSERT_TRUE(v.empty);
  EXPECT_EQ(v.empty->text, "No account yet. Agents use this Mac's own logins.");
  ASSERT_TRUE(v.check);
  EXPECT_EQ(v.check->button.text, "Check again");
  EXPECT_EQ(v.check->words.text, "");
  EXPECT_TRUE(v.add_enabled);

  s.usage_busy = true;
  s.usage_note = "Meters are down.";
  v = card(s);
  EXPECT_EQ(v.check->button.text, "Checking\u2026");
  EXPECT_TRUE(v.check->spinning);
  EXPECT_EQ(v.check->words, (Line{"Meters are down.", Role::accent, 13, false, std::string(UsageWords::kFooter)}));
}

TEST(AccountsCardView, RowsStatusesAndNotes) {
  AccountsState s;
  s.loaded = true;
  s.list = AccountsList::read(json::parse(R"({"accounts":[
      {"id":"a1","provider":"claude","kind":"login","status":"needs_login","label":"Work"},
      {"id":"a2","provider":"codex","kind":"login","status":"limited","until":"2026-12-14T22:15:00Z"},
      {"id":"a3","provider":"grok","kind":"login","status":"not_installed"}]})")).value().accounts;
  s.chain = {"a2"};
  s.waiting = {"a1", "a2"};
  s.making = {"a1", "a2"};
  s.row_note = {{"a1", "Try again."}, {"a2", ""}};
  auto v = card(s);
  ASSERT_EQ(v.rows.size(), 3u);
  const auto& a1 = v.rows[0];
  EXPECT_EQ(a1.title, "Work");
  EXPECT_EQ(a1.detail.text, "Claude \u00b7 Sign-in \u00b7 Not in fallback");
  EXPECT_EQ(*a1.status, (Line{"Needs sign-in", Role::accent, 14}));
  ASSERT_EQ(a1.notes.size(), 3u);  // Terminal, browser, row note
  EXPECT_EQ(a1.notes[0].text, "Finish signing in in Terminal, then come back here.");
  EXPECT_EQ(a1.notes[1].text, PortableToken::kWaiting);
  EXPECT_EQ(a1.notes[2], (Line{"Try again.", Role::dim, 12}));
  // A Codex login that makes a token shows no browser note; an empty row note shows nothing.
  ASSERT_EQ(v.rows[1].notes.size(), 1u);
  EXPECT_EQ(v.rows[1].status->text, "Limited until 5:15 PM");
  EXPECT_EQ(v.rows[1].status->ink, Role::dim);
  EXPECT_EQ(v.rows[1].detail.text, "Codex \u00b7 Sign-in \u00b7 Fallback 1");
  EXPECT_EQ(v.rows[2].readiness->text, "Needs the Grok command on this Mac.");
  ASSERT_TRUE(v.order);
}

TEST(UsageLinesView, MeterLevelsDimmingAndNotes) {
  const std::tuple<double, Role, double> levels[] = {
      {79.9, Role::good, 0.799}, {80, Role::accent, 0.8}, {100, Role::danger, 1}, {130, Role::danger, 1}, {-5, Role::good, 0}};
  for (auto [used, fill, fraction] : levels) {
    auto bar = meter_bar({"5-hour", used, std::nullopt}, true, kNow, kNY, "en_US");
    EXPECT_EQ(bar.fill, fill) << used;
    EXPECT_DOUBLE_EQ(bar.fraction, fraction) << used;
    EXPECT_EQ(bar.name, "5h");
    EXPECT_EQ(bar.label.substr(0, 8), "5-hour, ");
  }
  EXPECT_EQ(meter_bar({"5-hour", NAN, std::nullopt}, false, kNow, kNY, "en_US").line, "\u2013");

  AccountRowModel row{.id = "a", .provider = "claude", .kind = "login"};
  row.usage = LoginUsage::read(json::parse(R"({"id":"a","meters":[{"name":"5-hour","usedPercent":45}],
      "checked":"2026-12-14T19:50:00Z","week":{"turns":3},"ledgerNote":"No tokens."})")).value();
  auto lines = usage_lines(row, kNow, kNY, "en_US");
  ASSERT_TRUE(lines.meter);
  EXPECT_DOUBLE_EQ(lines.meter->opacity, 0.55);  // ten minutes old: dimmed
  EXPECT_EQ(lines.reading->text, "Checked 10 min ago");
  EXPECT_EQ(lines.week->text, "This week: 3 turns");
  EXPECT_EQ(lines.bare->text, "No tokens.");
  row.usage = LoginUsage::read(json::parse(R"({"id":"a","note":"No meter here."})")).value();
  lines = usage_lines(row, kNow, kNY, "en_US");
  EXPECT_FALSE(lines.meter);
  EXPECT_EQ(*lines.headline, (Line{"No meter here.", Role::dim, 12}));
}

TEST(OrderSectionView, RowsMovesAndHeight) {
  AccountsState s;
  s.list = AccountsList::read(json::parse(R"({"accounts":[{"id":"a"},{"id":"b","label":"B"},{"id":"c"},{"id":"d"},{"id":"e"}]})"))
               .value()
               .accounts;
  auto v = order_section(s);
  ASSERT_TRUE(v.empty);
  EXPECT_EQ(v.excluded.size(), 5u);
  EXPECT_FALSE(v.excluded[0].on);
  EXPECT_EQ(v.excluded[0].switch_help, "Turn on to add it to the end of the order.");

  s.chain = {"a", "gone", "b", "c", "a", "d", "e"};
  v = order_section(s);
  EXPECT_FALSE(v.empty);
  ASSERT_EQ(v.included.size(), 5u);
  EXPECT_EQ(v.list_height, 230);
  EXPECT_FALSE(v.included[0].can_move_up);
  EXPECT_TRUE(v.included[0].can_move_down);
  EXPECT_TRUE(v.included[4].can_move_up);
  EXPECT_FALSE(v.included[4].can_move_down);
  EXPECT_EQ(v.included[1].name, "B");
  EXPECT_EQ(v.included[0].name, "Agent");
  EXPECT_EQ(OrderEdits::drag(s, {1}, 0), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  EXPECT_EQ(OrderEdits::toggle(s, "a", false), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(OrderEdits::step(s, "e", -1), (std::vector<std::string>{"a", "b", "c", "e", "d"}));

  s.chain = {"a"};
  v = order_section(s);
  EXPECT_FALSE(v.included[0].can_move_up || v.included[0].can_move_down);
  s.order_note = "Not saved. The bridge did not answer.";
  EXPECT_EQ(order_section(s).note->ink, Role::accent);
}

TEST(AddSheetView, WaysLoginsAndProblems) {
  AccountsState s;
  s.found = {{"claude", "/home/me/.claude", true, true}, {"claude", "/home/me/w", false, false}};
  AccountForm f;
  auto v = add_sheet(f, s, "/home/me");
  ASSERT_EQ(v.logins.size(), 2u);
  EXPECT_EQ(v.logins[0].second, "Default login (~/.claude) \u00b7 Signed in");
  EXPECT_EQ(v.logins[1].second, "~/w \u00b7 Not signed in");
  EXPECT_FALSE(v.add_enabled);  // no label
  f.label = "Home";
  f.found_id = "claude|default";
  EXPECT_TRUE(add_sheet(f, s, "/home/me").add_enabled);
  s.busy = true;
  EXPECT_FALSE(add_sheet(f, s, "/home/me").add_enabled);
  s.busy = false;
  f.label = std::string(41, 'x');
  EXPECT_EQ(add_sheet(f, s, "/home/me").label_warning->text, "A label is at most 40 characters.");

  f = AccountForm::adopting(*AccountProvider::from("cursor"), {});
  v = add_sheet(f, s, "/home/me");
  EXPECT_TRUE(v.cursor);
  EXPECT_EQ(v.ways.size(), 2u);
  f.way = {AccountForm::Way::found};
  EXPECT_EQ(add_sheet(f, s, "/home/me").no_login->text, "No Cursor login was found on this Mac.");

  f = AccountForm{};
  f.way = {AccountForm::Way::bedrock};
  f.region = " \t";
  EXPECT_FALSE(add_sheet(f, s, "/home/me").bedrock_problem);
  f.region = "useast1";
  EXPECT_EQ(add_sheet(f, s, "/home/me").bedrock_problem->text, BedrockFields::kRegionHint);
  f.region = "us-east-1";
  f.model = "a b";
  EXPECT_EQ(add_sheet(f, s, "/home/me").bedrock_problem->text, BedrockFields::kModelHint);
  f.bedrock_auth = {BedrockAuth::profile};
  EXPECT_TRUE(add_sheet(f, s, "/home/me").no_profile);

  // The sign-in offer after an add.
  AccountForm fresh;
  fresh.way = {AccountForm::Way::fresh};
  EXPECT_TRUE(offers_sign_in(fresh, {}, {.id = "n", .kind = "login"}));
  EXPECT_FALSE(offers_sign_in(fresh, {}, {.id = "n", .kind = "apikey"}));
  AccountForm found;
  found.found_id = "claude|default";
  EXPECT_FALSE(offers_sign_in(found, s.found, {.id = "n", .kind = "login", .status = "ready"}));
  EXPECT_TRUE(offers_sign_in(found, s.found, {.id = "n", .kind = "login", .status = "needs_login"}));
  EXPECT_EQ(offer({.id = "n", .provider = "codex"}).title.text, "Sign in to Codex?");
}

}  // namespace
}  // namespace tolvo::companion

namespace tolvo::companion {
namespace {

TEST(KeySheetView, FormsAndFields) {
  CompanionAccount key{.id = "k", .provider = "claude", .kind = "apikey"};
  auto v = key_sheet(key);
  EXPECT_FALSE(v.access_keys);
  EXPECT_EQ(v.title.text, "Key for Claude");
  EXPECT_EQ(v.key_label, "API key");
  EXPECT_EQ(key_fields(key, " \n", "", "", ""), std::nullopt);
  EXPECT_EQ(*key_fields(key, " sk-1 ", "", "", ""), (nlohmann::json{{"key", " sk-1 "}}));  // the bridge trims

  for (const char* auth : {"profile", "apikey", ""}) {
    CompanionAccount rock{.id = "r", .label = "AWS", .kind = "bedrock", .bedrock = CompanionBedrock{"", "", auth, ""}};
    EXPECT_EQ(key_sheet(rock).key_label, "Bedrock API key") << auth;
    EXPECT_EQ(*key_fields(rock, " k ", "", "", ""), (nlohmann::json{{"key", "k"}})) << auth;
  }
  CompanionAccount keys{.id = "r", .label = "AWS", .kind = "bedrock", .bedrock = CompanionBedrock{"", "", "keys", ""}};
  EXPECT_TRUE(key_sheet(keys).access_keys);
  EXPECT_EQ(key_sheet(keys).title.text, "Access keys for AWS");
  EXPECT_EQ(key_fields(keys, "", " ", "s", ""), std::nullopt);
  EXPECT_EQ(key_fields(keys, "", "id", "s", "  ")->size(), 2u);

  EXPECT_EQ(agent_mark("aider", "login").symbol, "person.crop.circle");
  EXPECT_FALSE(agent_mark("aider", "login").image);
  EXPECT_EQ(agent_mark("codex", "bedrock").image, "mark-bedrock");
}

TEST(ModelFieldView, ListedOnlyForItsScope) {
  ModelFieldState st;
  auto v = model_field(st, false, "us-east-1", "");
  EXPECT_FALSE(v.shown);
  EXPECT_EQ(v.button.text, "List models");
  EXPECT_FALSE(v.button_enabled);
  EXPECT_EQ(v.button.help, "Fill in the region and how it signs in first.");
  st.loading = true;
  v = model_field(st, true, "us-east-1", "");
  EXPECT_EQ(v.button.text, "Listing\u2026");
  EXPECT_FALSE(v.button_enabled);
  st = {{{"m1", "Sonnet"}}, "us-east-1", false, ""};
  v = model_field(st, true, "us-east-1", "m1");
  EXPECT_TRUE(v.shown);
  EXPECT_EQ(v.chosen->text, "Sonnet");
  EXPECT_EQ(model_field(st, true, "us-east-1", "typed").chosen->text, "typed");
  EXPECT_FALSE(model_field(st, true, "us-east-1", "").chosen);
  EXPECT_FALSE(model_field(st, true, "eu-west-1", "m1").shown);  // another region: the button again
  st = {{}, "us-east-1", false, "Amazon Bedrock lists no Claude model for this region."};
  v = model_field(st, true, "us-east-1", "");
  EXPECT_FALSE(v.shown);
  EXPECT_EQ(v.note->ink, Role::accent);
}

TEST(BedrockSheetView, ChecksRegionFirst) {
  CompanionAccount a{.id = "r", .provider = "claude", .kind = "bedrock"};
  auto v = bedrock_sheet(a, "", "", "", false);
  EXPECT_EQ(v.title.text, "Region and model for Claude");
  EXPECT_EQ(v.check->text, BedrockFields::kRegionHint);
  EXPECT_FALSE(v.save_enabled);
  v = bedrock_sheet(a, " US-East-1 ", "a b", "", false);
  EXPECT_EQ(v.check->text, BedrockFields::kModelHint);
  v = bedrock_sheet(a, " US-East-1 ", "", "Refused.", false);
  EXPECT_FALSE(v.check);
  EXPECT_TRUE(v.save_enabled);
  EXPECT_EQ(v.note->text, "Refused.");
  EXPECT_FALSE(bedrock_sheet(a, "us-east-1", "", "", true).save_enabled);
  EXPECT_EQ(bedrock_scope(" US-East-1\t"), "us-east-1");
}

}  // namespace
}  // namespace tolvo::companion
