#include "Tolvo_Companion/app/hosts/sheet_parts.hpp"

#include <QCheckBox>
#include <QHBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion::hostsheet {

using namespace kit;

namespace {

void add_lines(QVBoxLayout* into, const std::vector<std::string>& texts, Role ink, QWidget* parent, const char* name) {
  for (const auto& t : texts) {
    auto* l = label(Line{t, ink, 13}, parent);
    l->setObjectName(name);
    into->addWidget(l);
  }
}

// A column of check boxes for a picker.
void add_boxes(QVBoxLayout* into, const std::vector<PickBox>& boxes, QWidget* parent,
               std::function<void(const std::string&, bool)> toggled, bool read_only = false) {
  for (const auto& b : boxes) {
    auto* c = new QCheckBox(q(b.label), parent);
    c->setObjectName(q("pick:" + b.id));
    c->setChecked(b.checked);
    c->setEnabled(b.enabled && !read_only);
    if (!b.help.empty()) c->setToolTip(q(b.help));
    QObject::connect(c, &QCheckBox::toggled, c, [id = b.id, toggled](bool on) { toggled(id, on); });
    into->addWidget(c);
  }
}

}  // namespace

// The replace question: Cancel is the default; only Replace replaces.
QMessageBox* replace_question(const ReplaceAsk& ask, QWidget* parent, std::function<void(ReplaceAsk)> replace,
                              std::function<void()> closed) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("replaceQuestion");
  box->setText(q(ask.question));
  box->setInformativeText(q(std::string(ReplaceWords::message)));
  auto* yes = box->addButton(q(std::string(AccountCopy::replace)), QMessageBox::DestructiveRole);
  auto* no = box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(no);
  QObject::connect(box, &QMessageBox::finished, box, [box, yes, ask, replace, closed](int) {
    bool chosen = box->clickedButton() == yes;
    closed();
    if (chosen) replace(ask);
    box->deleteLater();
  });
  box->open();
  return box;
}

QWidget* agent_picker_widget(const AgentPickerView& v, QWidget* parent, std::function<void(const std::string&, bool)> toggled,
                             bool read_only) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addWidget(label(v.line, w));
  if (v.all_there) {
    col->addWidget(label(*v.all_there, w));
    return w;
  }
  col->addSpacing(4);
  col->addWidget(label(Line{"Install there", Role::ink, 13, true}, w));
  add_boxes(col, v.boxes, w, std::move(toggled), read_only);
  if (v.foot) col->addWidget(label(*v.foot, w));
  return w;
}

QWidget* account_picker_widget(const AccountPickerView& v, Accounts& accounts, QWidget* parent,
                               std::function<void(const std::string&, bool)> toggled, bool read_only) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addWidget(label(v.heading, w));
  if (v.empty) col->addWidget(label(*v.empty, w));
  for (const auto& r : v.rows) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* c = new QCheckBox(q(r.box.label), w);
    c->setObjectName(q("pick:" + r.box.id));
    c->setChecked(r.box.checked);
    c->setEnabled(r.box.enabled && !read_only);
    QObject::connect(c, &QCheckBox::toggled, c, [id = r.box.id, toggled](bool on) { toggled(id, on); });
    line->addWidget(c);
    if (r.making) {
      line->addWidget(spinner(w));
      line->addWidget(label(Line{"Finish in the browser", Role::dim, 12}, w, false));
    } else if (r.make_token) {
      const std::string id = r.box.id;
      line->addWidget(plain_button(Line{"Make a token", Role::accent, 12, true, std::string(kMakeTokenHelp)}, w,
                                   [&accounts, id, toggled] {
                                     for (const auto& a : accounts.state().list)
                                       if (a.id == id)
                                         accounts.spawn(make_token_and_choose(
                                             accounts, a, [toggled](const std::string& got) { toggled(got, true); }));
                                   }));
    }
    line->addStretch(1);
    col->addLayout(line);
    if (r.note) col->addWidget(label(*r.note, w));
  }
  for (const auto& n : v.shared) col->addWidget(label(n, w));
  col->addWidget(label(v.foot, w));
  return w;
}

void add_steps_and_note(QVBoxLayout* into, const HostsState& s, QWidget* parent) {
  add_lines(into, s.steps, Role::dim, parent, "step");
  if (!s.note.empty()) {
    auto* note = label(Line{s.note, Role::accent, 13}, parent);
    note->setObjectName("note");
    into->addWidget(note);
  }
}

}  // namespace tolvo::companion::hostsheet
