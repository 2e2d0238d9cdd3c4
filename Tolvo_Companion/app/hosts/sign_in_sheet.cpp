#include "Tolvo_Companion/app/hosts/sign_in_sheet.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

HostSignInSheetView::HostSignInSheetView(std::shared_ptr<HostSignInRun> run, QWidget* parent)
    : QDialog(parent), run_(std::move(run)) {
  body_ = sheet_body(this, "signInSheet", q(HostSignIn::heading(run_->host.name)), HostSignInRun::kWidth);
  run_->changed = [this] { rebuild(); };
  run_->load();
  rebuild();
}

HostSignInSheetView::~HostSignInSheetView() { run_->changed = [] {}; }

void HostSignInSheetView::rebuild() {
  // Typing a code must not lose its field.
  bool typing = focusWidget() && focusWidget()->objectName() == "pasted";
  clear(body_);
  auto& r = *run_;
  const auto& s = r.hosts_state();
  auto* title = label(Line{HostSignIn::heading(r.host.name), Role::ink, 24}, this);
  title->setObjectName("sheetTitle");
  body_->addWidget(title);
  body_->addWidget(label(Line{HostSignIn::intro(r.host.name), Role::dim, 13}, this));
  auto busy_line = [&](const std::string& text, const char* name) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(spinner(this));
    auto* l = label(Line{text, Role::ink, 13}, this);
    l->setObjectName(name);
    row->addWidget(l, 1);
    return row;
  };
  if (r.tool) {
    const std::string tool = *r.tool;
    auto* flow = new QVBoxLayout;
    flow->setSpacing(10);
    auto* t = label(Line{HostSignIn::title(tool), Role::ink, 17, true}, this);
    t->setObjectName("toolTitle");
    flow->addWidget(t);
    switch (r.step.kind) {
      case HostSignInStep::starting:
        flow->addLayout(busy_line("Starting the sign-in on " + r.host.name + "\u2026", "starting"));
        break;
      case HostSignInStep::waiting: {
        const auto st = r.step.state;
        auto* steps = label(Line{HostSignIn::steps(st), Role::ink, 13}, this);
        steps->setObjectName("signInSteps");
        flow->addWidget(steps);
        if (st.url) {
          auto* row = new QHBoxLayout;
          row->setSpacing(10);
          auto* open = button("Open the sign-in page", this, [this, st] {
            run_->copy_code(st);
            run_->open_page(st);
          });
          open->setObjectName("openPage");
          row->addWidget(open);
          auto* host = label(Line{HostSignIn::page_host(*st.url), Role::dim, 12}, this, false);
          host->setObjectName("pageHost");
          row->addWidget(host);
          row->addStretch(1);
          flow->addLayout(row);
        }
        if (!st.code.empty()) {
          auto* row = new QHBoxLayout;
          row->setSpacing(12);
          auto* code = label(Line{st.code, Role::ink, 22, true}, this, false);
          code->setObjectName("code");
          code->setFont(QFont("monospace"));
          code->setTextInteractionFlags(Qt::TextSelectableByMouse);
          row->addWidget(code);
          auto* copy = button(r.copied ? "Copied" : "Copy", this, [this, st] { run_->copy_code(st); });
          copy->setObjectName("copy");
          row->addWidget(copy);
          row->addStretch(1);
          flow->addLayout(row);
        }
        if (st.paste) {
          auto* row = new QHBoxLayout;
          row->setSpacing(8);
          auto* field = new QLineEdit(q(r.pasted), this);
          field->setObjectName("pasted");
          field->setPlaceholderText("Paste the page's code");
          auto* send = button("Send code", this, [this] { run_->send(); });
          send->setObjectName("sendCode");
          send->setDefault(true);
          send->setEnabled(r.can_send());
          QObject::connect(field, &QLineEdit::textEdited, this, [this, send](const QString& text) {
            run_->pasted = text.toStdString();
            send->setEnabled(run_->can_send());
          });
          QObject::connect(field, &QLineEdit::returnPressed, this, [this] { run_->send(); });
          row->addWidget(field, 1);
          row->addWidget(send);
          flow->addLayout(row);
          if (typing) field->setFocus();
        }
        std::string failure = !r.line.empty() ? r.line : st.message;
        if (!failure.empty()) {
          auto* l = label(Line{failure, Role::accent, 13}, this);
          l->setObjectName("failure");
          flow->addWidget(l);
        }
        auto* wait = new QHBoxLayout;
        wait->setSpacing(8);
        wait->addWidget(spinner(this));
        auto* wl = label(Line{r.sending ? "Sending the code\u2026" : "Waiting for the sign-in to finish\u2026", Role::dim, 12},
                         this);
        wl->setObjectName("waiting");
        wait->addWidget(wl, 1);
        flow->addLayout(wait);
        break;
      }
      case HostSignInStep::verifying:
        flow->addLayout(busy_line(HostSignIn::verifying(tool), "verifying"));
        break;
      case HostSignInStep::done: {
        auto* l = label(Line{"\u2713 " + r.result_line, Role::good, 13}, this);
        l->setObjectName("result");
        flow->addWidget(l);
        break;
      }
      case HostSignInStep::failed: {
        auto* l = label(Line{r.step.text, Role::accent, 13}, this);
        l->setObjectName("failure");
        flow->addWidget(l);
        auto* again = button("Try again", this, [this, tool] { run_->begin(tool); });
        again->setObjectName("tryAgain");
        flow->addWidget(again, 0, Qt::AlignLeft);
        break;
      }
    }
    body_->addLayout(flow);
  } else if (r.tools) {
    for (const auto& tool : *r.tools) {
      auto* row = new kit::ClickRow(this, {});
      row->setCursor(Qt::ArrowCursor);
      row->setObjectName(q("tool:" + tool.tool));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 8, 0, 8);
      h->setSpacing(12);
      auto* col = new QVBoxLayout;
      col->setSpacing(2);
      col->addWidget(label(Line{HostSignIn::title(tool.tool), Role::ink, 15, true}, row));
      auto it = r.running.find(tool.tool);
      std::optional<HostSignInState> kept;
      if (it != r.running.end()) kept = it->second;
      auto* status = label(Line{HostSignIn::line(tool, kept), tool.can_start() ? Role::dim : Role::accent, 13}, row);
      status->setObjectName("toolLine");
      col->addWidget(status);
      h->addLayout(col, 1);
      if (r.offers(tool)) {
        auto* go = button("Sign in", row, [this, name = tool.tool] { run_->begin(name); },
                          "Runs " + HostSignIn::title(tool.tool) + "'s own sign-in on " + r.host.name +
                              ", for you to finish in this Mac's browser.");
        go->setObjectName("signIn");
        h->addWidget(go, 0, Qt::AlignTop);
      }
      body_->addWidget(row);
    }
  } else if (s.note.empty()) {
    body_->addLayout(busy_line("Reading what is there\u2026", "reading"));
  }
  if (!s.note.empty()) {
    auto* note = label(Line{s.note, Role::accent, 13}, this);
    note->setObjectName("note");
    body_->addWidget(note);
  }
  auto* row = new QHBoxLayout;
  auto* close = button(r.live() ? "Stop and close" : "Close", this, [this] { reject(); });
  close->setObjectName("close");
  row->addWidget(close);
  row->addStretch(1);
  if (r.tool) {
    QPushButton* right = r.live() ? button("Stop", this, [this] { run_->stop(); }, "Stops the sign-in there. Nothing of it is kept.")
                                  : button("Back", this, [this] { run_->back(); });
    right->setObjectName(r.live() ? "stop" : "back");
    row->addWidget(right);
  }
  body_->addLayout(row);
  fit(this);
}

void HostSignInSheetView::reject() { run_->close(); }

}  // namespace tolvo::companion
