// The people card of the desk window: invite someone and set up the first owner; and the join
// window, which the link shows and hides.
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/people/views.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/system/system.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {
namespace {

JoinView::Source source(const Bridge& b) {
  const auto& s = b.state();
  return {s.joins, s.name, s.join_busy, s.join_note};
}

// The link answers; the window shows its note when done.
Task<void> answer(Bridge& bridge, QPointer<JoinView> view, JoinRequest r, bool approve) {
  auto t = bridge.answer_join(std::move(r), approve);
  co_await t;
  if (view) view->set(source(bridge));
}

QWidget* make_people(ShellContext& ctx, QWidget* parent) {
  auto* card = new QWidget(parent);
  auto* col = new QVBoxLayout(card);
  auto* invite = new QPushButton("Invite someone\u2026", card);
  invite->setObjectName("invite");
  QObject::connect(invite, &QPushButton::clicked, card, [&ctx, card] {
    auto* sheet = new InviteSheetView(ctx.bridge, ctx.clipboard, nullptr, card);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
  });
  col->addWidget(invite);
  auto* setup = new OwnerSetupButton(ctx.bridge, card);
  col->addWidget(setup);

  // The join window follows the owner's theme as stored.
  auto theme = [&ctx] {
    return InkSet(AppearanceSettings::read([&ctx](const std::string& key) -> std::optional<std::string> {
                    auto v = ctx.defaults.get(ctx.bridge.bundle(), key);
                    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
                  }).choice);
  };
  auto* joins = new JoinView(ctx.bridge, nullptr, card, theme);
  QPointer<JoinView> view = joins;
  Bridge& bridge = ctx.bridge;
  joins->set_answer([&bridge, view](const JoinRequest& r, bool approve) {
    bridge.spawn(answer(bridge, view, r, approve));
    // The answer runs up to its request at once: its busy mark shows now.
    if (view) view->set(source(bridge));
  });
  auto present = [&bridge, view] {
    if (!view) return;
    view->set(source(bridge));
    view->present();
  };
  bridge.on_show_joins = present;
  attach_joins(bridge, [&bridge, view, present](JoinStep step) {
    if (!view) return;
    if (step == JoinStep::open) present();
    if (step == JoinStep::close) view->hide();
    if (step == JoinStep::stay && view->isVisible()) view->set(source(bridge));
  });
  // The link has one change hook, which the desk holds: readiness and the shown requests are
  // read again each second.
  auto* tick = new QTimer(card);
  QObject::connect(tick, &QTimer::timeout, card, [&bridge, setup, view] {
    setup->bridge_changed();
    if (view && view->isVisible()) view->set(source(bridge));
  });
  tick->start(1000);
  return card;
}

const bool registered = register_card({40, "People", make_people});

}  // namespace
}  // namespace tolvo::companion
