#pragma once
// The desk window: one scrolling column over a glowing background, a rounded card panel with
// the bridge's status stripe, and in it the name row, the remote-control tile, the phones and
// their notices, the registered cards in their places and the rows of this Mac.
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <map>
#include <optional>

#include "Tolvo_Companion/app/shell/consent_sheet.hpp"
#include "Tolvo_Companion/app/shell/desk.hpp"
#include "Tolvo_Companion/core/desk/desk.hpp"
#include "Tolvo_Companion/core/link/changes.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

class AppearanceCard;

// The remote-control tile: its checked state shows the bridge's "on" and changes only with it.
class RemoteTile : public QAbstractButton {
 public:
  RemoteTile(QWidget* parent, const InkSet& ink);
  void show_state(bool on, bool dark);
  QSize sizeHint() const override { return {480, 54 + 36}; }
  QRect indicator() const { return {18, 18, 54, 54}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void nextCheckState() override {}

 private:
  const InkSet& ink_;
  bool dark_ = false;
};

// The card panel: fill, shadow and the status stripe are painted here.
class DeskPanel : public QWidget {
 public:
  static constexpr int kMaxWidth = 560, kRadius = 28, kStripeInset = 36;
  DeskPanel(QWidget* parent, const InkSet& ink);
  void show_state(bool on, bool dark);
  QRect stripe() const { return {0, kStripeInset, 4, std::max(0, height() - 2 * kStripeInset)}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const InkSet& ink_;
  bool on_ = false, dark_ = false;
};

class DeskView : public DeskWindow {
 public:
  DeskView(ShellContext& ctx, ThemeStore& theme, std::string version, QWidget* parent = nullptr);
  ~DeskView() override;
  void update_from_bridge() override;

  // What tests look at.
  DeskPanel* panel() const { return panel_; }
  RemoteTile* tile() const { return tile_; }
  QWidget* element(desk::Element e) const;
  QLineEdit* name_field() const { return field_; }
  QMessageBox* alert() const { return alert_; }
  // The shown elements, top to bottom.
  std::vector<desk::Element> shown() const;
  bool renaming() const { return renaming_; }
  // The first-run consent question while it is open.
  ConsentSheet* consent_sheet() const { return consent_; }
  // The companion's version, which the consent question's default follows.
  std::string consent_version = app_version();

  // The phone row buttons: set the question on the next turn of the loop.
  void ask_remove(const CompanionPhone& p);
  void ask_promote(const CompanionPhone& p);
  void ask_demote(const CompanionPhone& p);

  // Updates: the question that follows the link's update prompt, and the row's buttons.
  QMessageBox* update_alert() const { return update_alert_; }
  QPushButton* update_button() const { return update_; }
  QPushButton* check_button() const { return check_; }

 protected:
  void showEvent(QShowEvent*) override;

 private:
  enum class Ask { remove, promote, demote };
  void build();
  void add(desk::Element e, QWidget* w, int gap = 0);
  void rebuild_phones();
  void apply_look();
  void ask(Ask kind, const CompanionPhone& p);
  void open_alert();
  void start_rename();
  void save_name();
  void ask_consent();
  void follow_cards(QWidget* w);

  ShellContext& ctx_;
  ThemeStore& theme_;
  std::string version_;
  bool dark_ = false;
  bool renaming_ = false;
  bool hide_name_note_ = false;
  std::optional<CompanionPhone> removing_, promoting_, demoting_;
  QPointer<QMessageBox> alert_;
  QPointer<ConsentSheet> consent_;

  DeskPanel* panel_ = nullptr;
  QVBoxLayout* col_ = nullptr;
  std::map<desk::Element, QWidget*> elements_;
  QWidget* display_ = nullptr;
  QWidget* edit_ = nullptr;
  QLabel* name_ = nullptr;
  QLineEdit* field_ = nullptr;
  RemoteTile* tile_ = nullptr;
  QWidget* phones_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* joined_ = nullptr;
  QWidget* owners_ = nullptr;
  QCheckBox* login_ = nullptr;
  QCheckBox* lid_ = nullptr;
  QPushButton* update_ = nullptr;
  AppearanceCard* appearance_ = nullptr;
  // Ended before Qt deletes the cards, which are children of the panel.
  std::vector<Changes::Follow> card_follows_;
  std::vector<CompanionPhone> phones_shown_;
  bool phones_busy_shown_ = false;
  bool phones_built_ = false;
  bool phones_dark_ = false;
  std::vector<JoinedNotice> joined_shown_;
  std::vector<OwnerNotice> owners_shown_;
  bool look_dirty_ = true;
  std::optional<InkSet> look_ink_;
  bool look_dark_ = false;

  // Updates.
  void follow_update_prompt();
  QPushButton* check_ = nullptr;
  QPointer<QMessageBox> update_alert_;
};

}  // namespace tolvo::companion
