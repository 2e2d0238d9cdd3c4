#include "Tolvo_Companion/app/desk/files_card.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"
#include "Tolvo_Companion/platform/linux/words.hpp"

namespace tolvo::companion {

using namespace kit;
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
  auto* header = row(this, 12, {title, spinner_}, 0);
  col->addWidget(header);

  note_ = text(this, "", 14);
  note_->setObjectName("note");
  col->addWidget(note_);
  rows_ = new QWidget(this);
  auto* rv = new QVBoxLayout(rows_);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(6);
  col->addWidget(rows_);

  auto* why = text(this, xdg::FilesWords::full_disk, 13);
  why->setObjectName("full_disk_why");
  col->addWidget(why);

  QPointer<FilesCard> self = this;
  files_.on_change([self] {
    if (self) self->show_state();
  });
  // The rows follow a change of the folders' modes once the owner comes back.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    if (st == Qt::ApplicationActive) refresh();
  });
  show_state();
}

void FilesCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!e->spontaneous()) refresh();
}

namespace {
Task<void> read_folders(FilesAccessModel& files, std::weak_ptr<bool> alive) {
  auto load = files.load();
  co_await load;
  if (alive.expired() || files.stage() == FA::Stage::asked) co_return;
  auto ask = files.ask();
  co_await ask;
}
}  // namespace

void FilesCard::refresh() { ctx_.bridge.spawn(read_folders(files_, alive_)); }

void FilesCard::bridge_changed() {
  if (desk_colour(Role::accent, this).rgba() != painted_) show_state();
}

void FilesCard::show_state() {
  namespace FW = xdg::FilesWords;
  auto rows = files_.rows();
  spinner_->setVisible(files_.busy());
  bool all = std::all_of(rows.begin(), rows.end(), [](const FA::Row& r) { return r.allowed; });
  note_->setText(q(files_.busy()                           ? FW::reading
                   : files_.stage() != FA::Stage::asked ? FW::why
                   : all                                ? FW::allowed
                                                        : FW::refused));

  QColor accent = desk_colour(Role::accent, this), dim = desk_colour(Role::dim, this);
  painted_ = accent.rgba();
  clear(rows_);
  for (const auto& r : rows) {
    auto* icon = new QLabel(rows_);
    icon->setObjectName("icon");
    icon->setPixmap(mark_icon(r.allowed, r.allowed ? accent : dim));
    icon->setProperty("allowed", r.allowed);
    auto* name = text(rows_, r.name, 15, false, QFont::Normal, true);
    // Nothing is asked on this system: before the first read a folder is only not read yet.
    auto* state = text(rows_, files_.stage() == FA::Stage::asked ? std::string_view(r.state) : FW::not_read, 14, false);
    state->setObjectName("state");
    auto* line = row(rows_, 12, {icon, name, state}, 1);
    line->setObjectName(q("folder_" + r.name));
    // Read as one element.
    line->setAccessibleName(q(r.name) + ", " + state->text());
    rows_->layout()->addWidget(line);
  }
}

namespace {
const bool registered = register_card<FilesCard>(120, "Files access");
}  // namespace

}  // namespace tolvo::companion
