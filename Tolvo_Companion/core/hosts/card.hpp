#pragma once
// What the computers card, its confirmations, the Docker and sandbox-desktop row and the agent
// and account pickers draw: texts, enabling and colour roles made from the models' state, so
// that tests read them without a display. The card's opening checks live here too.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/core/hosts/model.hpp"

namespace tolvo::companion {

struct HostButton {
  std::string id{};  // what it does: "update", "agents", "accounts", "signin", "docker", "image", "tools", "check"
  std::string title{};
  std::string help{};
  bool enabled = true;
  bool operator==(const HostButton&) const = default;
};

struct SandboxRowView {
  bool spinner = false;
  Line status{};
  enum Bar { none, determinate, indeterminate };
  Bar bar = none;
  double value = 0;
  std::vector<HostButton> buttons{};
  bool buttons_enabled = true;
  std::optional<Line> note{};
};
SandboxRowView sandbox_row(const HostsState& s, const CompanionHost& host);

struct HostEntryView {
  std::string target{};
  std::string name{};
  Line line{};
  std::optional<Line> bridge{};
  std::vector<HostButton> actions{};  // none for a terminal-only computer
  std::optional<SandboxRowView> sandbox{};
  std::string remove_help{};
  bool remove_enabled = true;
};

struct HostsCardView {
  Line title{"Other computers", Role::ink, 28};
  Line intro{"Any computer with an SSH server, Linux, macOS or FreeBSD, can run agents for your phone too, and keeps going "
             "while this Mac sleeps.",
             Role::dim, 15};
  Line shells{"Your phone opens a shell on any of them, through this Mac: Terminal, on the computer's card. One added as "
              "Terminal only, Windows too, gets nothing installed.",
              Role::dim, 13};
  std::vector<HostEntryView> entries{};
  // The refusal of the last removal.
  std::optional<Line> note{};
  Line add{"Add a computer\u2026", Role::accent, 15, true, "Add a computer by its host name or address, as an SSH client does."};
};
HostsCardView hosts_card(const HostsState& s);

struct Confirmation {
  std::string title{};
  std::string message{};
  std::string confirm{};
  bool destructive = false;
};
Confirmation update_confirmation(const std::optional<CompanionHost>& host, std::string_view mine);
Confirmation removal_confirmation(const std::optional<CompanionHost>& host);

// The computers the opening task checks, in list order.
std::vector<CompanionHost> to_check(const std::vector<CompanionHost>& hosts);
// The opening task: refresh, then check one computer at a time while the showing lasts.
Task<void> opening_checks(Hosts& hosts, std::weak_ptr<void> showing);

struct PickBox {
  std::string id{};
  std::string label{};
  std::string help{};
  bool checked = false;
  bool enabled = true;
};

struct AgentPickerView {
  Line line{};
  std::optional<Line> all_there{};
  std::vector<PickBox> boxes{};  // the agents, then "node"
  std::optional<Line> foot{};
};
AgentPickerView agent_picker(const HostAgentsThere& there, const std::set<std::string>& chosen);
// A box ticked or unticked.
void toggle(std::set<std::string>& chosen, const std::string& id, bool on);

struct AccountRowPick {
  PickBox box{};
  bool make_token = false;  // the "Make a token" button
  bool making = false;      // the spinner and "Finish in the browser"
  std::optional<Line> note{};
};
struct AccountPickerView {
  Line heading{};
  std::optional<Line> empty{};
  std::vector<AccountRowPick> rows{};
  std::vector<Line> shared{};
  Line foot{};
};
inline constexpr std::string_view kMakeTokenHelp =
    "A Claude sign-in goes to another computer as a long-lived token, so neither computer signs the other out. This "
    "opens the browser on this Mac for one click, signed in to this account. The token stays in this Mac's Keychain "
    "until it is copied.";
AccountPickerView account_picker(const AccountsState& accounts, const std::set<std::string>& chosen,
                                 std::string_view computer);
// "Make a token" for an account: once the token is made, choose gets the account's id.
Task<void> make_token_and_choose(Accounts& accounts, CompanionAccount account,
                                 std::function<void(const std::string&)> choose);

}  // namespace tolvo::companion
