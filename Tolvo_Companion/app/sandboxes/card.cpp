#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/sandboxes/views.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

using namespace kit;
namespace T = SandboxTexts;

namespace {

const bool registered = register_card<SandboxesCard>(190, "Sandboxes");

// A text named and in a role's colour.
QLabel* named(QLabel* l, const char* name, Role r, const QWidget* w) {
  paint_text(kit::named(l, name), desk_colour(r, w));
  return l;
}

QProgressBar* bar(QWidget* parent, const char* name, std::optional<double> fraction) {
  if (fraction) fraction = std::clamp(*fraction, 0.0, 1.0);
  auto* b = progress(parent, name, fraction, 360);
  b->setFixedHeight(8);
  return b;
}

// A prominent bordered button in the accent colour.
QPushButton* prominent(QWidget* parent, std::string_view title, const char* name, const QWidget* w) {
  auto* b = kit::named(new QPushButton(q(title), parent), name);
  b->setAccessibleName(q(title));
  b->setAutoDefault(false);
  QPalette p = b->palette();
  p.setColor(QPalette::Button, desk_colour(Role::accent, w));
  p.setColor(QPalette::ButtonText, w->palette().color(QPalette::HighlightedText));
  b->setPalette(p);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

}  // namespace

SandboxesCard::SandboxesCard(ShellContext& ctx, QWidget* parent)
    : SheetCard(ctx, parent), model_(ctx.requests), reader_(model_, ctx.requests.executor()) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 22, 0, 0);
  col->setSpacing(6);
  auto* header = text(this, T::header, 17, false, QFont::DemiBold, true);
  header->setObjectName("header");
  switch_ = new QCheckBox(this);
  switch_->setObjectName("desktop_mode");
  switch_->setAccessibleName(q(T::header));
  col->addWidget(row(this, 16, {header, new QWidget, switch_}, 1));
  agents_ = text(this, "", 14);
  agents_->setObjectName("agents");
  col->addWidget(agents_);
  panel_ = box(this, "panel", 8);
  col->addWidget(panel_);
  note_ = text(this, "", 14);
  note_->setObjectName("note");
  col->addWidget(note_);
  rows_ = box(this, "rows", 0);
  col->addWidget(rows_);
  col->addStretch(1);

  connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
    switch_->setChecked(!on);  // follows the bridge's answer, not the click
    std::weak_ptr<bool> alive = alive_;
    set_desktop_mode(model_, on, alive, [this] { set_up(); });
  });
  std::weak_ptr<bool> alive = alive_;
  model_.on_change([this, alive] {
    if (alive.lock()) rebuild();
  });
  rebuild();
}

SandboxesCard::~SandboxesCard() {
  alive_.reset();
  model_.on_change({});
}

void SandboxesCard::bridge_changed() { reader_.set_ready(ctx_.bridge.state().ready); }

void SandboxesCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  reader_.set_ready(ctx_.bridge.state().ready);
  reader_.set_shown(true);
}

void SandboxesCard::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  reader_.set_shown(false);
}

void SandboxesCard::set_up() {
  if (!sheet_) {
    sheet_ = new RuntimeSetupSheet(model_, this);
    connect(sheet_, &QDialog::finished, sheet_, &QObject::deleteLater);
  }
  sheet_->open();
}

void SandboxesCard::rebuild() {
  const SandboxCardView v = sandbox_card(model_.state());
  switch_->setChecked(v.switch_on);
  switch_->setEnabled(v.switch_enabled);
  switch_->setToolTip(q(v.switch_help));
  agents_->setText(q(v.agents_line));
  paint_text(agents_, desk_colour(Role::dim, this));
  panel_->setVisible(v.panel.has_value());
  if (v.panel) build_panel(*v.panel);
  note_->setText(q(v.note));
  note_->setVisible(!v.note.empty());
  paint_text(note_, desk_colour(Role::accent, this));

  clear(rows_);
  for (const auto& r : v.rows) {
    auto* w = new QWidget(rows_);
    w->setObjectName("row");
    auto* wv = new QVBoxLayout(w);
    wv->setContentsMargins(0, 4, 0, 0);
    wv->setSpacing(2);
    auto* title = text(w, r.title, 15, false, QFont::Normal, true);
    title->setObjectName("title");
    QFont mono = title->font();
    mono.setFamily("monospace");
    mono.setStyleHint(QFont::Monospace);
    title->setFont(mono);
    auto* status = named(text(w, r.status, 14, false), "status", Role::dim, this);
    QList<QWidget*> line{title, new QWidget, status};
    if (r.stop) {
      auto* stop = link_button(w, "Stop");
      stop->setObjectName("stop");
      stop->setToolTip(q(r.stop_help));
      stop->setEnabled(r.stop_enabled);
      paint_text(stop, desk_colour(Role::accent, this));
      std::string session = r.session;
      connect(stop, &QPushButton::clicked, this, [this, session] { model_.spawn(model_.stop(session, false)); });
      line << stop;
    }
    if (r.discard) {
      auto* discard = link_button(w, "Discard");
      discard->setObjectName("discard");
      discard->setToolTip(q(T::discard_help));
      discard->setEnabled(r.discard_enabled);
      paint_text(discard, desk_colour(Role::dim, this));
      CompanionSandbox box;
      for (const auto& s : model_.state().list)
        if (s.session == r.session) box = s;
      connect(discard, &QPushButton::clicked, this, [this, box] { ask_discard(box); });
      line << discard;
    }
    auto* h = new QHBoxLayout;
    h->setSpacing(12);
    for (int i = 0; i < line.size(); ++i) h->addWidget(line[i], i == 1 ? 1 : 0);
    line[1]->setMinimumWidth(8);
    wv->addLayout(h);
    if (r.reason) wv->addWidget(named(text(w, *r.reason, 13), "reason", Role::dim, this));
    rows_->layout()->addWidget(w);
  }
  if (sheet_) sheet_->rebuild();
}

void SandboxesCard::build_panel(const SetupPanelView& v) {
  clear(panel_);
  auto* pv = static_cast<QVBoxLayout*>(panel_->layout());
  while (pv->count()) delete pv->takeAt(0);

  auto* status = named(text(panel_, v.status, 14), "status", v.status_role, this);
  status->setToolTip(q(v.status_help));
  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(8);
  if (v.spinner) status_row->addWidget(spinner(panel_, {40, 8}), 0, Qt::AlignTop);
  status_row->addWidget(status, 1);
  pv->addLayout(status_row);

  if (v.install_row) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    if (v.install_spinner) line->addWidget(spinner(panel_, {40, 8}));
    line->addWidget(named(text(panel_, v.install_line, 14), "install_line", v.install_role, this), 1);
    pv->addLayout(line);
    if (v.install_bar) pv->addWidget(bar(panel_, "install_bar", v.install_bar));
    if (v.install_try_again) {
      auto* again = new QPushButton(q(T::try_again), panel_);
      again->setObjectName("try_again");
      again->setAutoDefault(false);
      again->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      connect(again, &QPushButton::clicked, this, [this] { set_up(); });
      pv->addWidget(again);
    }
  } else {
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    if (v.first == SetupPanelView::First::open_docker) {
      auto* open = prominent(panel_, T::open_docker, "open_docker", this);
      open->setEnabled(v.first_enabled);
      open->setToolTip(q(v.first_help));
      connect(open, &QPushButton::clicked, this, [this] { model_.spawn(model_.runtime("open", "docker")); });
      actions->addWidget(open);
    } else if (v.first == SetupPanelView::First::set_up) {
      auto* set = prominent(panel_, T::set_up, "set_up", this);
      set->setToolTip(q(v.first_help));
      connect(set, &QPushButton::clicked, this, [this] { set_up(); });
      actions->addWidget(set);
    }
    if (v.change) {
      auto* change = link_button(panel_, T::change, 13);
      change->setObjectName("change");
      change->setToolTip(q(T::change_help));
      paint_text(change, desk_colour(Role::dim, this));
      connect(change, &QPushButton::clicked, this, [this] { set_up(); });
      actions->addWidget(change);
    }
    actions->addStretch(1);
    pv->addLayout(actions);
  }

  if (v.bar == SetupPanelView::Bar::measured) pv->addWidget(bar(panel_, "image_bar", v.progress));
  if (v.bar == SetupPanelView::Bar::working) pv->addWidget(bar(panel_, "image_bar", std::nullopt));

  if (v.image_row) {
    auto* get = prominent(panel_, v.image_button, "get_image", this);
    get->setEnabled(v.image_enabled);
    get->setToolTip(q(v.image_help));
    connect(get, &QPushButton::clicked, this, [this] { model_.spawn(model_.image("build")); });
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    line->addWidget(get, 0, Qt::AlignTop);
    line->addWidget(named(text(panel_, v.sources, 12), "sources", Role::dim, this), 1);
    pv->addLayout(line);
  }
  if (v.remove_image) {
    auto* remove = link_button(panel_, T::remove_image, 13);
    remove->setObjectName("remove_image");
    remove->setToolTip(q(T::remove_image_help));
    remove->setEnabled(v.remove_enabled);
    paint_text(remove, desk_colour(Role::dim, this));
    connect(remove, &QPushButton::clicked, this, [this] { model_.spawn(model_.image("remove")); });
    pv->addWidget(remove);
  }
}

void SandboxesCard::ask_discard(const CompanionSandbox& s) {
  QPushButton* confirm = nullptr;
  auto* box = question(this, T::discard_title, T::discard_message, "Discard", true, &confirm);
  alert_ = box;
  std::string session = s.session;
  connect(box, &QMessageBox::finished, this, [this, box, confirm, session] {
    alert_ = nullptr;
    box->deleteLater();
    if (box->clickedButton() == confirm) model_.spawn(model_.stop(session, true));
  });
  box->open();
}

}  // namespace tolvo::companion
