#include "Tolvo_Companion/app/accounts/account_detail_sheet.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>

#include "Tolvo_Companion/app/accounts/account_key_sheet.hpp"
#include "Tolvo_Companion/app/accounts/add_account_sheet.hpp"
#include "Tolvo_Companion/app/accounts/bedrock_settings_sheet.hpp"
#include "Tolvo_Companion/app/accounts/marks.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

AccountDetailSheet::AccountDetailSheet(Accounts& model, std::string row_id, Clocks clocks, QWidget* parent)
    : QDialog(parent), model_(model), row_id_(std::move(row_id)), clocks_(std::move(clocks)) {
  setObjectName("detailSheet");
  setWindowTitle("Account");
  setFixedWidth(DetailSheetView::kWidth);
  setMinimumHeight(DetailSheetView::kMinHeight);
  setMaximumHeight(DetailSheetView::kMaxHeight);
  resize(DetailSheetView::kWidth, DetailSheetView::kIdealHeight);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(0);
  rebuild();
  was_gone_ = detail_sheet(model_, row_id_, false, clocks_.now(), clocks_.calendar, clocks_.locale).gone;
}

void AccountDetailSheet::rebuild() {
  kit::clear(body_);
  auto v = detail_sheet(model_, row_id_, renaming_, clocks_.now(), clocks_.calendar, clocks_.locale);
  if (v.gone && !was_gone_) {  // the row went away: the sheet closes itself
    was_gone_ = true;
    QMetaObject::invokeMethod(this, [this] { accept(); }, Qt::QueuedConnection);
  }
  if (v.gone) {
    body_->addWidget(label(v.gone_line, this));
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(mark_widget(v.provider, v.kind, 26, inner), 0, Qt::AlignTop);
    auto* left = new QVBoxLayout;
    left->setSpacing(3);
    if (renaming_) {
      auto* f = new QLineEdit(q(draft_), inner);
      f->setObjectName("labelField");
      f->setPlaceholderText("Label");
      f->setToolTip(q("Your own words, 1 to " + std::to_string(AccountLabel::kMost) + " characters. Your iPhone shows it."));
      QObject::connect(f, &QLineEdit::textEdited, f, [this](const QString& t) { draft_ = t.toStdString(); });
      left->addWidget(f);
    } else {
      auto* title = label({v.title, Role::ink, 24}, inner);
      title->setObjectName("detailTitle");
      left->addWidget(title);
    }
    left->addWidget(label(v.detail, inner));
    for (const auto& l : v.small) left->addWidget(label(l, inner, false));
    header->addLayout(left, 1);
    if (v.status) {
      auto* right = new QVBoxLayout;
      right->setSpacing(2);
      auto* st = label(*v.status, inner);
      st->setAlignment(Qt::AlignRight);
      right->addWidget(st);
      if (v.readiness) right->addWidget(label(*v.readiness, inner));
      header->addLayout(right);
    }
    col->addLayout(header);
    gap(col, 14);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(14);
    v_provider_ = v.provider;
    for (const auto& a : v.actions) {
      auto* b = plain_button({a.title, a.ink, 13, true, a.help}, inner, [this, a, removal = v.removal] {
        const auto& s = model_.state();
        auto it = std::find_if(s.list.begin(), s.list.end(), [&](const auto& x) { return x.id == row_id_; });
        std::optional<CompanionAccount> account;
        if (it != s.list.end()) account = *it;
        switch (a.kind) {
          case DetailAction::sign_in:
            if (account) model_.spawn(model_.sign_in(*account));
            break;
          case DetailAction::token:
            if (account) model_.spawn(model_.make_token(*account));
            break;
          case DetailAction::rename:
            draft_ = account ? account->label : "";
            renaming_ = true;
            rebuild();
            break;
          case DetailAction::cancel:
            renaming_ = false;
            rebuild();
            break;
          case DetailAction::save:
            if (account)
              model_.spawn([](AccountDetailSheet* sheet, Accounts& model, CompanionAccount a, std::string label) -> Task<void> {
                Task<bool> renaming = model.rename(std::move(a), std::move(label));
                bool ok = co_await renaming;
                if (ok) {
                  sheet->renaming_ = false;
                  sheet->rebuild();
                }
              }(this, model_, *account, draft_));
            break;
          case DetailAction::remove: {
            if (!account) break;
            QMessageBox ask(QMessageBox::Warning, "Remove this account?", q(removal), QMessageBox::NoButton, this);
            auto* remove = ask.addButton("Remove", QMessageBox::DestructiveRole);
            ask.setDefaultButton(ask.addButton(QMessageBox::Cancel));
            ask.exec();
            if (ask.clickedButton() == remove) model_.spawn(model_.remove(*account));
            break;
          }
          case DetailAction::add_as_account: {
            auto* add = new AddAccountSheet(model_, AccountProvider::from(v_provider_), this);
            QObject::connect(add, &QDialog::finished, this, [this, add] {
              add->deleteLater();
              model_.spawn(model_.refresh(std::nullopt));
            });
            add->open();
            break;
          }
          case DetailAction::key: {
            if (!account) break;
            auto* sheet = new AccountKeySheet(*account, [this, a = *account](std::optional<nlohmann::json> fields) {
              if (fields) model_.spawn(model_.replace_key(a, std::move(*fields)));
            }, this);
            QObject::connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
            sheet->open();
            break;
          }
          case DetailAction::region: {
            if (!account) break;
            model_.clear_row_note(account->id);
            auto* sheet = new BedrockSettingsSheet(model_, *account, this);
            QObject::connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
            sheet->open();
            break;
          }
        }
      });
      b->setObjectName(q("action:" + a.title));
      b->setEnabled(a.enabled && v.actions_enabled);
      actions->addWidget(b);
    }
    actions->addStretch(1);
    col->addLayout(actions);
    for (const auto& n : v.notes) {
      gap(col, 6);
      col->addWidget(label(n, inner));
    }
    if (v.mac_line) col->addWidget(label(*v.mac_line, inner));
    for (const auto& item : v.usage) {
      const auto& l = item.line;
      gap(col, l.size == 15 && l.semibold ? 22 : item.meter ? 10 : 4);
      if (item.meter) {
        auto* bar = new MeterBar(*item.meter, inner);
        bar->setObjectName("usageMeter");
        col->addWidget(bar);
        continue;
      }
      auto* t = label(l, inner);
      t->setObjectName("usage");
      col->addWidget(t);
    }
    col->addStretch(1);
    scroll->setWidget(inner);
    body_->addWidget(scroll, 1);
  }
  gap(body_, 16);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  auto* done = new QPushButton("Done", this);
  done->setObjectName("done");
  done->setDefault(true);
  QObject::connect(done, &QPushButton::clicked, this, [this] { accept(); });
  bottom->addWidget(done);
  body_->addLayout(bottom);
}


}  // namespace tolvo::companion
