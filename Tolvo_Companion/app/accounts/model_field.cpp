#include "Tolvo_Companion/app/accounts/model_field.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

QWidget* bedrock_model_field(QWidget* sheet, Accounts& accounts, ModelFieldState& state, std::string& model,
                             std::optional<nlohmann::json> listing, std::string scope, std::function<void()> changed) {
  auto* w = new QWidget(sheet);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto v = model_field(state, listing.has_value(), scope, model);
  auto* line = new QHBoxLayout;
  auto* f = new QLineEdit(q(model), w);
  f->setObjectName("model");
  f->setPlaceholderText("Optional");
  f->setToolTip(
      "A Bedrock model or inference profile ID, such as us.anthropic.claude-sonnet-4-5-20250929-v1:0. Empty uses Claude "
      "Code's own choice.");
  QObject::connect(f, &QLineEdit::textEdited, f, [&model, changed](const QString& t) {
    model = t.toStdString();
    changed();
  });
  line->addWidget(f, 1);
  auto load = [sheet, &accounts, &state, listing, scope, changed] {
    if (!listing) return;
    state.loading = true;
    changed();
    accounts.spawn([](QPointer<QWidget> sheet, Accounts& accounts, ModelFieldState& state, nlohmann::json listing,
                      std::string scope, std::function<void()> changed) -> Task<void> {
      Task<BedrockListing> listing_task = accounts.bedrock_models(std::move(listing));
      BedrockListing got = co_await listing_task;
      if (!sheet) co_return;  // the sheet closed meanwhile
      state.listed = std::move(got.models);
      state.listed_scope = scope;
      state.note = got.note.value_or("");
      state.loading = false;
      changed();
    }(QPointer<QWidget>(sheet), accounts, state, *listing, scope, changed));
  };
  if (v.shown) {
    auto* choose = new QToolButton(w);
    choose->setObjectName("chooseModel");
    choose->setText("Choose");
    choose->setToolTip("The Claude models Amazon Bedrock lists for this account in its region.");
    choose->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(choose);
    menu->addAction("Claude Code's default", w, [&model, changed] {
      model.clear();
      changed();
    });
    menu->addSeparator();
    for (const auto& m : state.listed)
      menu->addAction(q(m.label()), w, [&model, changed, id = m.id] {
        model = id;
        changed();
      });
    menu->addSeparator();
    menu->addAction("List again", w, load);
    choose->setMenu(menu);
    line->addWidget(choose);
  } else {
    auto* list = new QPushButton(q(v.button.text), w);
    list->setObjectName("listModels");
    list->setToolTip(q(v.button.help));
    list->setEnabled(v.button_enabled);
    QObject::connect(list, &QPushButton::clicked, w, load);
    line->addWidget(list);
  }
  col->addLayout(line);
  if (v.chosen) col->addWidget(label(*v.chosen, w));
  if (v.note) col->addWidget(label(*v.note, w));
  return w;
}

}  // namespace tolvo::companion
