// The people card of the desk window: invite someone and set up the first owner; and the join
// window, which the link shows and hides.
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/people/views.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/link/local.hpp"

namespace tolvo::companion {
namespace {

// The owner's answers to joins, until the link answers them itself: one at a time, the note
// of the last one, then a status read that reads the joins again.
struct Answers {
  bool busy = false;
  std::string note;
};

JoinView::Source source(const Bridge& b, const Answers& a) {
  const auto& s = b.state();
  return {s.joins, s.name, s.join_busy || a.busy, a.note.empty() ? s.join_note : a.note};
}

Task<void> answer(Bridge& bridge, std::shared_ptr<Answers> a, QPointer<JoinView> view, JoinRequest r, bool approve) {
  a->busy = true;
  a->note.clear();
  if (view) view->set(source(bridge, *a));
  auto path = approve ? JoinApprovals::approve(r.id) : JoinApprovals::deny(r.id);
  auto got = co_await bridge.requests().send(LocalRequest::make(path, JoinApprovals::body(r), 8));
  a->note = JoinApprovals::note(got ? std::optional<int>(got->status) : std::nullopt, got ? got->body : "", approve);
  co_await bridge.refresh();
  a->busy = false;
  if (view) view->set(source(bridge, *a));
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

  auto answers = std::make_shared<Answers>();
  auto* joins = new JoinView(ctx.requests, nullptr, card);
  QPointer<JoinView> view = joins;
  Bridge& bridge = ctx.bridge;
  joins->set_answer([&bridge, answers, view](const JoinRequest& r, bool approve) {
    if (answers->busy || bridge.state().join_busy || r.id.empty() || !r.answerable()) return;
    bridge.spawn(answer(bridge, answers, view, r, approve));
  });
  auto present = [&bridge, answers, view] {
    if (!view) return;
    view->set(source(bridge, *answers));
    view->present();
  };
  bridge.on_show_joins = present;
  attach_joins(bridge, [&bridge, answers, view, present](JoinStep step) {
    if (!view) return;
    if (step == JoinStep::open) present();
    if (step == JoinStep::close) view->hide();
    if (step == JoinStep::stay && view->isVisible()) view->set(source(bridge, *answers));
  });
  // The link has one change hook, which the desk holds: readiness and the shown requests are
  // read again each second.
  auto* tick = new QTimer(card);
  QObject::connect(tick, &QTimer::timeout, card, [&bridge, setup, answers, view] {
    setup->bridge_changed();
    if (view && view->isVisible()) view->set(source(bridge, *answers));
  });
  tick->start(1000);
  return card;
}

const bool registered = register_card({40, "People", make_people});

}  // namespace
}  // namespace tolvo::companion
