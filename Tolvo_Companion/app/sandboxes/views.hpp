#pragma once
// The sandboxes card with its setup panel, the discard confirmation and the runtime setup
// sheet: thin widgets over the records of core/sandboxes. The card owns its model for its
// life and re-reads it while it is shown and the bridge ready.
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/app/shell/sheet_card.hpp"
#include "Tolvo_Companion/core/sandboxes/card.hpp"

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace tolvo::companion {

class RuntimeSetupSheet;

class SandboxesCard : public SheetCard<RuntimeSetupSheet> {
 public:
  SandboxesCard(ShellContext& ctx, QWidget* parent);
  ~SandboxesCard() override;
  void bridge_changed() override;

  Sandboxes& model() { return model_; }
  SandboxesReader& reader() { return reader_; }
  // Opens the runtime setup sheet (the card's settingUp).
  void set_up();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void rebuild();
  void build_panel(const SetupPanelView& v);
  void ask_discard(const CompanionSandbox& s);
  Sandboxes model_;
  SandboxesReader reader_;
  QCheckBox* switch_;
  QLabel *agents_, *note_;
  QWidget *panel_, *rows_;
};

// How sandboxes run on this computer: the two runtimes side by side, each with the action that
// fits it. Acts only through the card's model, which it redraws from as it publishes.
class RuntimeSetupSheet : public QDialog {
 public:
  static constexpr int kWidth = SandboxTexts::sheet_width;
  RuntimeSetupSheet(Sandboxes& model, QWidget* parent);
  void rebuild();

 private:
  QWidget* card(const RuntimeCardView& v);
  Sandboxes& model_;
  QWidget* cards_;
  QLabel* note_;
};

}  // namespace tolvo::companion
