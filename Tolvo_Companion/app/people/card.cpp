// The people card of the desk window: invite someone, and set up the first owner.
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/people/views.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"

namespace tolvo::companion {
namespace {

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
  // The link has one change hook, which the desk holds; readiness is read again each second.
  auto* tick = new QTimer(card);
  QObject::connect(tick, &QTimer::timeout, setup, [setup] { setup->bridge_changed(); });
  tick->start(1000);
  return card;
}

const bool registered = register_card({40, "People", make_people});

}  // namespace
}  // namespace tolvo::companion
