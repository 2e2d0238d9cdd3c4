// The accounts model against the real `tolvo serve`: adding, renaming, ordering and removing
// accounts, and the plan meter and week lines of a login.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/order.hpp"
#include "Tolvo_Companion/core/accounts/rows.hpp"
#include "Tolvo_Companion/core/accounts/testing/serve_fixture.hpp"
#include "Tolvo_Companion/core/accounts/usage_words.hpp"
#include "internal/accounts/ledger.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AccountsOnServe;

TEST_F(AccountsOnServe, AddRenameReorderRemove) {
  finish(model->refresh_all(false));
  ASSERT_TRUE(s().loaded);
  EXPECT_TRUE(s().list.empty());
  ASSERT_FALSE(s().found.empty());
  EXPECT_EQ(s().found[0].id(), "claude|default");

  // Adopt the default login, then an API key account whose key goes in its own request.
  auto adopt = AccountForm::adopting(*AccountProvider::from("claude"), s().found);
  adopt.label = "Home";
  auto home = finish(model->add(*adopt.draft(s().found, s().aws_profiles), "", json::object()));
  ASSERT_TRUE(home) << s().note;
  EXPECT_TRUE(home->is_default);
  AccountForm key;
  key.way = {AccountForm::Way::apikey};
  key.label = "Work key";
  key.key = "sk-ant-api03-companion";
  auto work = finish(model->add(*key.draft(s().found, s().aws_profiles), key.key, json::object()));
  ASSERT_TRUE(work) << s().note;
  EXPECT_EQ(s().note, "");
  ASSERT_EQ(s().list.size(), 2u);
  EXPECT_EQ(find("Work key")->kind, "apikey");
  EXPECT_NE(find("Work key")->status, "missing_key");

  // Rename: a refused label stays local, an accepted one is what the bridge lists.
  EXPECT_FALSE(finish(model->rename(*home, std::string(41, 'x'))));
  EXPECT_TRUE(finish(model->rename(*home, "  Personal \n")));
  ASSERT_TRUE(find("Personal"));
  EXPECT_FALSE(s().row_note.contains(home->id));

  // Reorder: the answer of the save is the list the bridge now holds.
  auto chain = FallbackOrder::clean(s().chain, s().list);
  chain = FallbackOrder::including(chain, work->id, true);
  chain = FallbackOrder::including(chain, home->id, true);
  chain = FallbackOrder::stepped(chain, home->id, -1);
  finish(model->save_order(chain, true));
  EXPECT_EQ(s().order_note, "");
  EXPECT_EQ(s().chain, (std::vector<std::string>{home->id, work->id}));
  EXPECT_TRUE(s().auto_switch);
  finish(model->refresh(std::nullopt));
  EXPECT_EQ(s().chain, (std::vector<std::string>{home->id, work->id}));

  // Remove: the account is gone from the list and the chain.
  finish(model->remove(*work));
  EXPECT_EQ(s().note, "");
  ASSERT_EQ(s().list.size(), 1u);
  EXPECT_EQ(s().list[0].label, "Personal");
  EXPECT_EQ(s().chain, std::vector<std::string>{home->id});
  EXPECT_FALSE(s().busy);
}

TEST_F(AccountsOnServe, PlanMeterAndWeekLines) {
  auto ledger = accounts::Ledger::open(b->dir().string());
  ASSERT_TRUE(ledger->add("default:claude", std::chrono::system_clock::now(),
                          {.turns = 2, .took = 90s, .input = 5, .output = 4, .tokens = 9}));
  finish(model->refresh_all(true));
  ASSERT_TRUE(ex.run_until([&] { return !s().usage_busy; }, 60s));
  ASSERT_TRUE(s().usage) << s().usage_note;
  EXPECT_EQ(s().usage_note, "");
  auto rows = AccountsListing::rows(s().list, &*s().usage);
  auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "default:claude"; });
  ASSERT_NE(row, rows.end());
  EXPECT_TRUE(row->is_mac_login());
  EXPECT_EQ(row->title(), "Claude");
  const Calendar utc{"UTC"};
  const auto now = std::chrono::system_clock::now();
  auto reading = AccountsListing::reading(*row, now, utc, "en_US");
  ASSERT_TRUE(std::holds_alternative<PlanMeter>(reading.headline));
  EXPECT_EQ(UsageWords::meter_line(std::get<PlanMeter>(reading.headline), now, utc, "en_US"), "7% \u00b7 resets Mar 12");
  EXPECT_EQ(reading.freshness, UsageFreshness::fresh);
  EXPECT_EQ(reading.line, "Checked just now");
  EXPECT_EQ(UsageWords::week(AccountsListing::week(*row)), "This week: 2 turns \u00b7 9 tokens");
}

}  // namespace
}  // namespace tolvo::companion
