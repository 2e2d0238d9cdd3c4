#pragma once
// What the accounts card, its usage lines, its fallback order section, the add sheet and the
// detail sheet draw: texts, enabling, sizes and colour roles, made from the model's state so
// that tests read them without a display. The Qt views only lay these out.
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/accounts/auto_resume_model.hpp"
#include "Tolvo_Companion/core/accounts/form.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/core/accounts/rows.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

// One line of text as drawn: its words, colour role, size in points and weight.
struct Line {
  std::string text{};
  Role ink = Role::ink;
  int size = 13;
  bool semibold = false;
  std::string help{};
  bool operator==(const Line&) const = default;
};

struct MeterBarView {
  std::string name{};   // shortened in a compact bar
  std::string label{};  // for accessibility: the full name, ", " and the line
  std::string line{};
  double fraction = 0;
  Role fill = Role::good;
  double opacity = 1;
  static constexpr int kMaxWidth = 300, kHeight = 4;
};
MeterBarView meter_bar(const PlanMeter& meter, bool compact, Time now, const Calendar& calendar, std::string_view locale);

struct UsageLinesView {
  std::optional<MeterBarView> meter{};
  std::optional<Line> headline{};  // a tally or a note
  std::optional<Line> reading{};
  std::optional<Line> week{};
  std::optional<Line> bare{};
};
UsageLinesView usage_lines(const AccountRowModel& row, Time now, const Calendar& calendar, std::string_view locale);

struct AccountRowView {
  std::string id{};
  std::string provider{}, kind{};  // for the mark
  std::string title{};
  std::optional<Line> plan{};
  Line detail{};
  std::optional<Line> readiness{};
  UsageLinesView usage{};
  std::vector<Line> notes{};
  std::optional<Line> status{};
  std::string help{};
};

// The colour of an account's status word.
Role status_ink(std::string_view status);

struct OrderRowView {
  std::string id{};
  std::string provider{}, kind{};
  std::string name{};
  std::string detail{};
  bool on = false;
  std::string switch_help{};
  bool can_move_up = false, can_move_down = false;
};

struct OrderSectionView {
  static constexpr int kRowHeight = 46, kListInset = 8;
  std::vector<OrderRowView> included{}, excluded{};
  std::optional<Line> empty{};
  int list_height = 0;
  bool auto_switch = false;
  std::optional<Line> note{};
};
OrderSectionView order_section(const AccountsState& s);

// The new chains the section's controls save.
namespace OrderEdits {
std::vector<std::string> drag(const AccountsState& s, const std::set<long>& from, long to);
std::vector<std::string> step(const AccountsState& s, const std::string& id, long by);
std::vector<std::string> toggle(const AccountsState& s, const std::string& id, bool on);
std::vector<std::string> clean(const AccountsState& s);
}  // namespace OrderEdits

struct CheckLineView {
  Line button{};
  bool spinning = false;
  Line words{};
};

struct AccountsCardView {
  Line title{}, description{};
  std::optional<CheckLineView> check{};
  std::vector<AccountRowView> rows{};
  std::optional<Line> empty{};
  std::optional<Line> note{};
  Line add{};
  bool add_enabled = false;
  std::optional<OrderSectionView> order{};
  Line terms{};
};
AccountsCardView accounts_card(const AccountsState& s, Time now, const Calendar& calendar, std::string_view locale);

// The add sheet's entry page for a form.
struct AddSheetView {
  static constexpr int kWidth = 520;
  std::vector<AccountForm::Way> ways{};
  std::vector<std::pair<std::string, std::string>> logins{};  // found id, its words
  std::optional<Line> no_login{};
  bool key_field = false, bedrock = false, profile_picker = false;
  std::optional<Line> no_profile{};
  std::optional<Line> cursor{};
  Line explanation{};
  std::optional<Line> label_warning{};
  std::optional<Line> bedrock_problem{};
  std::optional<Line> note{};
  bool spinning = false;
  bool add_enabled = false;
};
AddSheetView add_sheet(const AccountForm& form, const AccountsState& s, std::string_view user_home);

// What the add sheet does after a successful add: offer a sign-in, or close.
bool offers_sign_in(const AccountForm& form, const std::vector<FoundLogin>& found, const CompanionAccount& added);

struct OfferView {
  Line title{}, text{};
};
OfferView offer(const CompanionAccount& added);

// One action of the detail sheet.
struct DetailAction {
  enum Kind { sign_in, key, region, token, rename, remove, save, cancel, add_as_account };
  Kind kind = sign_in;
  std::string title{};
  std::string help{};
  bool enabled = true;
  Role ink = Role::accent;
};

struct DetailSheetView {
  static constexpr int kWidth = 580, kMinHeight = 360, kIdealHeight = 640, kMaxHeight = 760;
  bool gone = false;
  Line gone_line{};
  std::string provider{}, kind{};
  std::string title{};
  Line detail{};
  std::vector<Line> small{};  // the Bedrock model and the home line
  std::optional<Line> status{}, readiness{};
  std::vector<DetailAction> actions{};
  bool actions_enabled = true;
  std::vector<Line> notes{};
  // Plan, threads, days and limits, top to bottom: a line, or a meter bar where the plan has one;
  // or the one line that says why there is no usage.
  struct UsageItem {
    Line line{};
    std::optional<MeterBarView> meter{};
  };
  std::vector<UsageItem> usage{};
  std::optional<Line> mac_line{};
  std::string removal{};
};
DetailSheetView detail_sheet(const Accounts& model, const std::string& row_id, bool renaming, Time now,
                             const Calendar& calendar, std::string_view locale);

// The provider badge: the name of the provider's mark, or none and the symbol drawn instead.
struct MarkView {
  std::optional<std::string> image{};
  std::string symbol{};
};
MarkView agent_mark(std::string_view provider, std::string_view kind);

// The key sheet of one account.
struct KeySheetView {
  static constexpr int kWidth = 420;
  bool access_keys = false;
  Line title{}, explanation{};
  std::string key_label{};
};
KeySheetView key_sheet(const CompanionAccount& account);
// The fields Save hands over, or none while the input is incomplete.
std::optional<nlohmann::json> key_fields(const CompanionAccount& account, std::string_view key,
                                         std::string_view access_key_id, std::string_view secret_access_key,
                                         std::string_view session_token);

// The Bedrock model field: what the last fetch found, and for which inputs.
struct ModelFieldState {
  std::vector<BedrockModel> listed{};
  std::optional<std::string> listed_scope{};
  bool loading = false;
  std::string note{};
};
struct ModelFieldView {
  bool shown = false;  // the menu of listed models replaces the button
  Line button{};
  bool button_enabled = false;
  std::optional<Line> chosen{};
  std::optional<Line> note{};
};
ModelFieldView model_field(const ModelFieldState& st, bool has_listing, const std::string& scope, const std::string& model);

// The Bedrock settings sheet of one account.
struct BedrockSheetView {
  static constexpr int kWidth = 520;
  Line title{}, explanation{};
  std::optional<Line> check{};
  std::optional<Line> note{};
  bool spinning = false;
  bool save_enabled = false;
};
BedrockSheetView bedrock_sheet(const CompanionAccount& account, const std::string& region, const std::string& model,
                               const std::string& note, bool busy);
// The scope of the settings sheet's model list: the region trimmed of blanks, in lower case.
std::string bedrock_scope(std::string_view region);

}  // namespace tolvo::companion
