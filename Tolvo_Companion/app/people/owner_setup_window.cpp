#include "Tolvo_Companion/app/people/owner_setup_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/people/invite_sheet.hpp"
#include "Tolvo_Companion/app/people/parts.hpp"
#include "Tolvo_Companion/app/shell/clipboard.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/people/words.hpp"

namespace tolvo::companion {

using kit::q;
using namespace peopleui;

namespace {
QPointer<OwnerSetupWindow> g_setup;
bool g_quit_hooked = false;
}  // namespace

OwnerSetupWindow::OwnerSetupWindow(Requests& requests, QWidget* parent, WallClock wall)
    : QWidget(parent, Qt::Window), requests_(requests),
      model_(std::make_unique<OwnerSetupModel>(requests, decodes_png, std::move(wall))) {
  setWindowTitle(q(OwnerSetupWords::title));
  setWindowFlag(Qt::WindowMinimizeButtonHint, false);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  setFixedWidth(OwnerSetupView::width);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  model_->on_change([this] { QTimer::singleShot(0, this, [this] { redraw(); }); });
  model_->on_close([this] {
    closing_ = true;
    close();
    deleteLater();
  });
  redraw();
}

OwnerSetupWindow::~OwnerSetupWindow() = default;

OwnerSetupWindow* OwnerSetupWindow::shared() { return g_setup.data(); }

OwnerSetupWindow* OwnerSetupWindow::show_shared(Requests& requests) {
  if (g_setup) {
    g_setup->raise();
    g_setup->activateWindow();
    return g_setup;
  }
  if (!g_quit_hooked && qApp) {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { OwnerSetupWindow::quit(); });
    g_quit_hooked = true;
  }
  g_setup = new OwnerSetupWindow(requests);
  g_setup->setAttribute(Qt::WA_DeleteOnClose, false);
  centre(g_setup);
  g_setup->show();
  g_setup->raise();
  g_setup->activateWindow();
  g_setup->model().begin();
  return g_setup;
}

void OwnerSetupWindow::quit() {
  auto* w = shared();
  if (!w || !w->model_->flow().ends_on_quit()) return;
  auto done = OwnerSetupQuit::send(w->requests_);
  // The answer comes back on this event loop; the timer bounds the wait whatever happens.
  QEventLoop loop;
  QTimer hard;
  hard.setSingleShot(true);
  QObject::connect(&hard, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (*done) loop.quit();
  });
  hard.start(OwnerSetupQuit::wait);
  tick.start(10);
  loop.exec();
}

void OwnerSetupWindow::closeEvent(QCloseEvent* e) {
  if (closing_ || model_->flow().phase.kind == OwnerSetupPhase::Kind::closed) {
    e->accept();
    return;
  }
  // The flow ends a code that may be live first; its close step closes the window.
  e->ignore();
  model_->close();
}

void OwnerSetupWindow::keyPressEvent(QKeyEvent* e) {
  if (!press_default(this, e)) QWidget::keyPressEvent(e);
}

void OwnerSetupWindow::redraw() {
  auto v = OwnerSetupView::of(model_->flow(), model_->picture().has_value(), current_locale(), Calendar::current());
  auto* w = new QWidget(this);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(14);
  auto* title = text(w, v.title, 24);
  title->setObjectName("title");
  col->addWidget(title);
  auto line = [&](const OwnerSetupView::Line& l) {
    auto colour = l.ink == OwnerSetupView::Ink::accent ? Ink::accent : l.ink == OwnerSetupView::Ink::dim ? Ink::dim : Ink::ink;
    col->addWidget(text(w, l.text, 14, colour));
  };
  for (const auto& l : v.before) line(l);
  if (v.picture) {
    auto* pic = new QLabel(w);
    pic->setObjectName("code");
    pic->setPixmap(code_pixmap(*model_->picture(), OwnerSetupView::picture_size));
    pic->setFixedSize(OwnerSetupView::picture_size, OwnerSetupView::picture_size);
    pic->setAccessibleName("Setup code");
    col->addWidget(pic, 0, Qt::AlignHCenter);
  }
  for (const auto& l : v.after) line(l);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addStretch(1);
  for (const auto& b : v.buttons) {
    auto* button = new QPushButton(q(b.title), w);
    button->setObjectName(b.action == OwnerSetupView::Action::close ? "close" : "again");
    if (b.key == OwnerSetupView::Key::default_action) button->setDefault(true);
    if (b.key == OwnerSetupView::Key::cancel_action) button->setShortcut(Qt::Key_Escape);
    connect(button, &QPushButton::clicked, this, [this, a = b.action] {
      if (a == OwnerSetupView::Action::close)
        model_->close();
      else
        model_->again();
    });
    row->addWidget(button);
  }
  col->addLayout(row);
  replace(body_, content_, w);
}

}  // namespace tolvo::companion
