#include "Tolvo_Companion/app/desk/folders_card.hpp"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

std::optional<std::string> ask_dialog(QWidget* parent) {
  QFileDialog d(parent, "Choose a folder your iPhone can start a direct thread in.", QDir::homePath());
  d.setFileMode(QFileDialog::Directory);
  d.setOption(QFileDialog::ShowDirsOnly);
  d.setLabelText(QFileDialog::Accept, "Add");
  d.setWindowModality(Qt::ApplicationModal);
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return d.selectedFiles().front().toStdString();
}

FolderChooser& chooser() {
  static FolderChooser c = ask_dialog;
  return c;
}

QColor dim(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }
QColor accent(const QWidget* w) { return w->palette().color(QPalette::Link); }

}  // namespace

void use_folder_chooser(FolderChooser c) { chooser() = c ? std::move(c) : FolderChooser(ask_dialog); }

FoldersCard::FoldersCard(ShellContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), folders_(ctx.requests), home_(QDir::homePath().toStdString()) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* title = card_title(this, "Folders for direct threads");
  title->setContentsMargins(0, 36, 0, 0);
  col->addWidget(title);
  auto* about = text(this, ThreadFolders::about, 15);
  about->setContentsMargins(0, 10, 0, 0);
  col->addWidget(about);
  rows_ = box(this, "rows", 0, 8);
  col->addWidget(rows_);
  auto* empty = text(this, ThreadFolders::empty, 17);
  empty->setObjectName("empty");
  empty->setContentsMargins(0, 14, 0, 0);
  empty_ = empty;
  col->addWidget(empty_);
  auto* note = text(this, "", 14);
  note->setObjectName("note");
  note->setContentsMargins(0, 8, 0, 0);
  note_ = note;
  col->addWidget(note_);
  auto* add = link_button(this, "Add a folder\u2026");
  add->setObjectName("add");
  add->setToolTip("Pick a folder in Finder. Your iPhone can then start a direct thread in it.");
  add->setContentsMargins(0, 14, 0, 0);
  connect(add, &QPushButton::clicked, this, [this] { choose(); });
  auto* add_box = new QWidget(this);
  auto* ab = new QVBoxLayout(add_box);
  ab->setContentsMargins(0, 14, 0, 0);
  ab->addWidget(add);
  add_ = add;
  col->addWidget(add_box);
  col->addStretch(1);
  QPointer<FoldersCard> self = this;
  folders_.on_change([self] {
    if (self) self->show_folders();
  });
  show_folders();
}

void FoldersCard::bridge_changed() {
  bool ready = ctx_.bridge.state().ready;
  if (ready_ == ready) return;
  ready_ = ready;
  ctx_.bridge.spawn(folders_.refresh());
}

void FoldersCard::show_folders() {
  clear(rows_);
  for (const auto& f : folders_.list()) {
    auto* r = new QFrame(rows_);
    r->setObjectName(QString::fromStdString("folder_" + f.id));
    r->setStyleSheet(QString("QFrame#%1 { border-top: 1px solid %2; }")
                         .arg(r->objectName(), palette().color(QPalette::Mid).name()));
    r->setAccessibleName(q(ThreadFolders::title(f)));
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(0, 12, 0, 12);
    h->setSpacing(12);
    auto* icon = new QLabel(r);
    icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(22, 22));
    icon->setContentsMargins(0, 2, 0, 0);
    h->addWidget(icon, 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* name = text(r, ThreadFolders::title(f), 17, false, QFont::Normal, true);
    name->setObjectName("title");
    lines->addWidget(name);
    auto* path = text(r, "", 12, false);
    path->setObjectName("path");
    QString shown = q(ThreadFolders::tilde(f.path, home_));
    path->setText(path->fontMetrics().elidedText(shown, Qt::ElideMiddle, 360));
    path->setToolTip(q(f.path));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    paint_text(path, dim(this));
    lines->addWidget(path);
    h->addLayout(lines, 1);
    h->addSpacing(8);
    auto* remove = link_button(r, "Remove");
    remove->setObjectName("remove");
    remove->setToolTip("Takes the folder off the list your iPhone offers. Nothing in it is touched.");
    remove->setEnabled(!folders_.busy());
    paint_text(remove, accent(this));
    connect(remove, &QPushButton::clicked, this, [this, f] {
      QPointer<FoldersCard> self = this;
      QTimer::singleShot(0, this, [self, f] {
        if (self) self->ask_remove(f);
      });
    });
    h->addWidget(remove, 0, Qt::AlignTop);
    rows_->layout()->addWidget(r);
  }
  rows_->setVisible(!folders_.list().empty());
  empty_->setVisible(folders_.list().empty() && folders_.loaded() && folders_.note().empty());
  static_cast<QLabel*>(note_)->setText(q(folders_.note()));
  paint_text(note_, accent(this));
  paint_text(empty_, dim(this));
  note_->setVisible(!folders_.note().empty());
  add_->setEnabled(folders_.loaded() && !folders_.busy());
  paint_text(add_, accent(this));
}

void FoldersCard::choose() {
  auto path = chooser()(this);
  if (!path) return;
  ctx_.bridge.spawn(folders_.add(*path));
}

void FoldersCard::ask_remove(const ThreadFolder& f) {
  QPushButton* confirm = nullptr;
  auto* box = question(this, "Remove this folder?", ThreadFolders::removal(f, home_), "Remove", true, &confirm);
  alert_ = box;
  QPointer<FoldersCard> self = this;
  connect(box, &QMessageBox::finished, this, [self, box, confirm, f] {
    if (!self) return;
    self->alert_ = nullptr;
    box->deleteLater();
    if (box->clickedButton() == confirm) self->ctx_.bridge.spawn(self->folders_.remove(f));
  });
  box->open();
}

namespace {
const bool registered = register_card<FoldersCard>(220, "Folders");
}  // namespace

}  // namespace tolvo::companion
