#include "Tolvo_Companion/app/desk/files_card.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/desk/parts.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

using namespace deskui;
namespace FA = FilesAccess;

namespace {
// The copy's identity: no signing team until the companion is signed, and its bundle.
FilesIdentity identity(const Bridge& b) { return {std::nullopt, b.bundle()}; }
}  // namespace

FilesCard::FilesCard(ShellContext& ctx, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      files_(ctx.requests, ctx.defaults, ctx.bridge.bundle(), identity(ctx.bridge), QDir::homePath().toStdString()) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 22, 0, 0);
  col->setSpacing(8);

  auto* title = text(this, "Files", 17, false, QFont::DemiBold, true);
  spinner_ = new QProgressBar(this);
  spinner_->setObjectName("spinner");
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(40, 6);
  button_ = link_button(this, "");
  button_->setObjectName("button");
  connect(button_, &QPushButton::clicked, this, [this] { press(); });
  auto* header = row(this, 12, {title, spinner_, button_}, 0);
  col->addWidget(header);

  note_ = text(this, "", 14);
  note_->setObjectName("note");
  col->addWidget(note_);
  rows_ = new QWidget(this);
  auto* rv = new QVBoxLayout(rows_);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(6);
  col->addWidget(rows_);

  auto* fd_label = text(this, "Full Disk Access", 15, false, QFont::Normal, true);
  auto* fd = link_button(this, "Full Disk Access\u2026");
  fd->setObjectName("full_disk");
  fd->setToolTip(q(FA::full_disk_warning));
  connect(fd, &QPushButton::clicked, this, [this] { ask_full_disk(); });
  col->addWidget(row(this, 12, {fd_label, fd}, 0));
  auto* why = text(this, FA::full_disk_why, 13);
  why->setObjectName("full_disk_why");
  col->addWidget(why);

  QPointer<FilesCard> self = this;
  files_.on_change([self] {
    if (self) self->show_state();
  });
  // The rows follow a change made in the system's settings once the owner comes back.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    if (st == Qt::ApplicationActive) ctx_.bridge.spawn(files_.load());
  });
  show_state();
}

void FilesCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!e->spontaneous()) ctx_.bridge.spawn(files_.load());
}

void FilesCard::bridge_changed() {
  if (desk_colour(Role::accent, this).rgba() != painted_) show_state();
}

void FilesCard::show_state() {
  auto rows = files_.rows();
  auto stage = files_.stage();
  spinner_->setVisible(files_.busy());
  auto title = FA::button(stage, rows);
  button_->setVisible(title.has_value());
  button_->setText(q(title.value_or("")));
  button_->setAccessibleName(button_->text());
  button_->setEnabled(!files_.busy());
  button_->setToolTip(q(stage == FA::Stage::asked ? FA::settings_help : FA::ask_help));
  note_->setText(q(files_.note().empty() ? FA::note(stage, rows) : std::string_view(files_.note())));

  QColor accent = desk_colour(Role::accent, this), dim = desk_colour(Role::dim, this);
  painted_ = accent.rgba();
  paint_text(button_, accent);
  for (auto* b : findChildren<QPushButton*>("full_disk")) paint_text(b, accent);
  clear(rows_);
  for (const auto& r : rows) {
    auto* icon = new QLabel(rows_);
    icon->setObjectName("icon");
    icon->setPixmap(mark_icon(r.allowed, r.allowed ? accent : dim));
    icon->setProperty("allowed", r.allowed);
    auto* name = text(rows_, r.name, 15, false, QFont::Normal, true);
    auto* state = text(rows_, r.state, 14, false);
    state->setObjectName("state");
    auto* line = row(rows_, 12, {icon, name, state}, 1);
    line->setObjectName(q("folder_" + r.name));
    // Read as one element.
    line->setAccessibleName(q(r.name + ", " + r.state));
    rows_->layout()->addWidget(line);
  }
}

void FilesCard::press() {
  if (files_.stage() == FA::Stage::asked) {
    open(FA::files_and_folders);
    return;
  }
  ctx_.bridge.spawn(files_.ask());
}

void FilesCard::ask_full_disk() {
  QPushButton* confirm = nullptr;
  auto* box = question(this, "Open Full Disk Access?", FA::full_disk_warning, "Open System Settings", false, &confirm);
  alert_ = box;
  QPointer<FilesCard> self = this;
  connect(box, &QMessageBox::finished, this, [self, box, confirm] {
    if (!self) return;
    self->alert_ = nullptr;
    box->deleteLater();
    if (box->clickedButton() == confirm) open(FA::full_disk);
  });
  box->open();
}

namespace {
const bool registered = register_card({120, "Files access", [](ShellContext& ctx, QWidget* parent) -> QWidget* {
                                         return new FilesCard(ctx, parent);
                                       }});
}  // namespace

}  // namespace tolvo::companion
