// The people card of the desk window: invite someone and set up the first owner; and the join
// window, which the link shows and hides.
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/people/views.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/app/shell/following.hpp"
#include "Tolvo_Companion/core/system/system.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {
namespace {

JoinView::Source source(const People& people) {
  const auto& s = people.state();
  return {s.joins, people.bridge().state().name, s.join_busy, s.join_note};
}

// The people model answers; the window shows its note when done.
Task<void> answer(People& people, QPointer<JoinView> view, JoinRequest r, bool approve) {
  auto t = people.answer_join(std::move(r), approve);
  co_await t;
  if (view) view->set(source(people));
}

QWidget* make_people(ShellContext& ctx, QWidget* parent) {
  auto* card = new QWidget(parent);
  auto* col = new QVBoxLayout(card);
  auto* invite = new QPushButton("Invite someone\u2026", card);
  invite->setObjectName("invite");
  QObject::connect(invite, &QPushButton::clicked, card, [&ctx, card] {
    auto* sheet = new InviteSheetView(ctx.people, ctx.clipboard, nullptr, card);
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
  auto* joins = new JoinView(ctx.people, nullptr, card, theme);
  QPointer<JoinView> view = joins;
  People& people = ctx.people;
  joins->set_answer([&people, view](const JoinRequest& r, bool approve) {
    people.spawn(answer(people, view, r, approve));
    // The answer runs up to its request at once: its busy mark shows now.
    if (view) view->set(source(people));
  });
  auto present = [&people, view] {
    if (!view) return;
    view->set(source(people));
    view->present();
  };
  people.on_show_joins = present;
  attach_joins(people, [&people, view, present](JoinStep step) {
    if (!view) return;
    if (step == JoinStep::open) present();
    if (step == JoinStep::close) view->hide();
    if (step == JoinStep::stay && view->isVisible()) view->set(source(people));
  });
  // Readiness and the shown requests follow the link's and the people model's changes.
  auto follower = [&people, setup, view] {
    setup->bridge_changed();
    if (view && view->isVisible()) view->set(source(people));
  };
  new Following(ctx.bridge.follow(follower), card);
  new Following(people.follow(follower), card);
  return card;
}

const bool registered = register_card({40, "People", make_people});

}  // namespace
}  // namespace tolvo::companion
