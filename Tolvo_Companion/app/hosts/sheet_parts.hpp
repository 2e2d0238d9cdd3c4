#pragma once
// What the add-computer and setup sheets share: the agent and account pickers, the model's
// steps and note, and the sudo sheet and replace question a flow asks for.
#include <QMessageBox>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Tolvo_Companion/app/hosts/sudo_sheet.hpp"
#include "Tolvo_Companion/core/hosts/sheets.hpp"

namespace tolvo::companion::hostsheet {

// The replace question: Cancel is the default; only Replace replaces.
QMessageBox* replace_question(const ReplaceAsk& ask, QWidget* parent, std::function<void(ReplaceAsk)> replace,
                              std::function<void()> closed);
QWidget* agent_picker_widget(const AgentPickerView& v, QWidget* parent, std::function<void(const std::string&, bool)> toggled,
                             bool read_only);
QWidget* account_picker_widget(const AccountPickerView& v, Accounts& accounts, QWidget* parent,
                               std::function<void(const std::string&, bool)> toggled, bool read_only);
// The model's progress lines and note under a sheet's body.
void add_steps_and_note(QVBoxLayout* into, const HostsState& s, QWidget* parent);

// A picker's toggle for one of a flow's chosen sets.
template <class Flow>
std::function<void(const std::string&, bool)> toggler(std::weak_ptr<Flow> weak, std::set<std::string> Flow::*set) {
  return [weak, set](const std::string& id, bool on) {
    if (auto f = weak.lock()) {
      toggle((*f).*set, id, on);
      f->changed();
    }
  };
}

// The sudo sheet and the replace question a flow asks for, each shown once while it is set.
template <class Flow>
void present_asks(QWidget* over, const std::shared_ptr<Flow>& flow, SudoSheetView*& sudo, QMessageBox*& replace) {
  std::weak_ptr<Flow> weak = flow;
  if (flow->sudo && !sudo) {
    sudo = new SudoSheetView(flow->sudo->host, flow->sudo->purpose, [&sudo, weak](std::optional<std::string> password) {
      auto* shown = sudo;
      sudo = nullptr;
      if (shown) shown->deleteLater();
      if (auto f = weak.lock()) f->sudo_answered(std::move(password));
    }, over);
    sudo->open();
  }
  if (flow->replacing && !replace) {
    replace = replace_question(*flow->replacing, over,
                               [weak](ReplaceAsk ask) {
                                 if (auto f = weak.lock()) f->replace(std::move(ask));
                               },
                               [&replace, weak] {
                                 replace = nullptr;
                                 if (auto f = weak.lock()) f->replacing.reset();
                               });
  }
}

}  // namespace tolvo::companion::hostsheet
