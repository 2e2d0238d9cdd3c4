#include "Tolvo_Companion/app/feedback/feedback_window.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <cstring>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"
#include "internal/diag/report.hpp"

namespace tolvo::companion {

namespace fb = feedback;
using kit::bare;
using kit::flat_button;
using kit::paint_text;
using kit::point_text;
using PK = fb::Phase::Kind;

FeedbackContext feedback_context(Requests& requests, Defaults& defaults, std::string domain, const std::string& info_dir,
                                 QClipboard* clipboard, std::function<QColor(Role)> ink) {
  auto info = CompanionVersion::read_info(info_dir);
  auto text = [&](const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return FeedbackContext{requests,
                         defaults,
                         std::move(domain),
                         text("CFBundleShortVersionString"),
                         clipboard,
                         CompanionVersion::line(CompanionVersion::label(info)),
                         diag::describe("").os,
                         text("TolvoFeedbackMail"),
                         ec ? std::filesystem::path("/tmp") : tmp,
                         std::move(ink),
                         {}};
}

QStringList choose_pictures(QWidget* parent) {
  QStringList patterns;
  for (const auto& f : QImageReader::supportedImageFormats()) patterns << "*." + QString::fromLatin1(f);
  return QFileDialog::getOpenFileNames(parent, "Choose a file", {}, "Pictures (" + patterns.join(' ') + ")");
}

std::optional<Pixels> pixels_of(const QImage& image) {
  if (image.isNull() || image.width() < 1 || image.height() < 1) return std::nullopt;
  QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  Pixels p{rgba.width(), rgba.height(), {}};
  p.rgba.resize(size_t(p.width) * size_t(p.height) * 4);
  for (int y = 0; y < p.height; ++y)
    std::memcpy(p.rgba.data() + size_t(y) * size_t(p.width) * 4, rgba.constScanLine(y), size_t(p.width) * 4);
  return p;
}

std::optional<Pixels> read_picture(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  return pixels_of(reader.read());
}

FeedbackWindow::FeedbackWindow(FeedbackContext ctx, QWidget* parent)
    : QWidget(parent), ctx_(std::move(ctx)), reads_(ctx_.requests.executor()) {
  setWindowTitle("Send feedback");
  setObjectName("feedback");
  setMinimumSize(520, 640);
  resize(640, 820);
  was_on_ = Consent::load(ctx_.defaults, ctx_.domain, ctx_.version).on;

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget;
  page->setMaximumWidth(620);
  scroll->setWidget(page);
  scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(18);

  auto* title = new QLabel("Send feedback", page);
  QFont tf("serif");
  tf.setPointSize(32);
  tf.setWeight(QFont::Medium);
  title->setFont(tf);
  column->addWidget(title);

  sharing_off_ = new QWidget(page);
  auto* so = bare<QVBoxLayout>(sharing_off_, 8);
  sharing_text_ = point_text(sharing_off_, "", 14);
  so->addWidget(sharing_text_);
  sharing_on_ = flat_button(sharing_off_, fb::kTurnSharingOn, 14);
  so->addWidget(sharing_on_, 0, Qt::AlignLeft);
  QObject::connect(sharing_on_, &QPushButton::clicked, this, [this] { Consent::answer(true, ctx_.defaults, ctx_.domain); });
  column->addWidget(sharing_off_);

  // The kind as a row of three joined choices.
  auto* kinds = new QWidget(page);
  kinds->setAccessibleName("Kind");
  auto* kr = bare<QHBoxLayout>(kinds, 0);
  auto* group = new QButtonGroup(kinds);
  for (auto k : {FeedbackKind::bug, FeedbackKind::feature, FeedbackKind::other}) {
    auto* b = new QPushButton(QString::fromUtf8(kind_title(k).data(), qsizetype(kind_title(k).size())), kinds);
    b->setCheckable(true);
    b->setAutoDefault(false);
    group->addButton(b);
    kr->addWidget(b, 1);
    kinds_.push_back(b);
    QObject::connect(b, &QPushButton::clicked, this, [this, k] { set_kind(k); });
  }
  column->addWidget(kinds);

  editor_ = new QPlainTextEdit(page);
  editor_->setMinimumHeight(150);
  QFont ef = editor_->font();
  ef.setPointSize(14);
  editor_->setFont(ef);
  QObject::connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    form_.text = editor_->toPlainText().toStdString();
    refresh();
  });
  text_title_ = section(column, "", editor_, "The first line is the title.");

  auto* pictures = new QWidget(page);
  auto* pc = bare<QVBoxLayout>(pictures, 10);
  strip_ = new QWidget(pictures);
  strip_row_ = bare<QHBoxLayout>(strip_, 12);
  pc->addWidget(strip_);
  add_row_ = new QWidget(pictures);
  auto* ar = bare<QHBoxLayout>(add_row_, 16);
  paste_ = flat_button(add_row_, "Paste from the clipboard", 14);
  choose_ = flat_button(add_row_, "Choose a file…", 14);
  ar->addWidget(paste_);
  ar->addWidget(choose_);
  ar->addStretch(1);
  pc->addWidget(add_row_);
  picture_note_ = point_text(pictures, "", 12);
  pc->addWidget(picture_note_);
  QObject::connect(paste_, &QPushButton::clicked, this, [this] { paste(); });
  QObject::connect(choose_, &QPushButton::clicked, this, [this] { choose(); });
  section(column, "Pictures", pictures, fb::kPicturesNote);

  include_ = new QCheckBox("Include diagnostics", page);
  include_->setChecked(true);
  QObject::connect(include_, &QCheckBox::toggled, this, [this](bool on) { set_include_diagnostics(on); });
  section(column, "Diagnostics", include_, fb::kDiagnosticsNote);

  preview_ = new QLabel(page);
  preview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  preview_->setTextFormat(Qt::PlainText);
  preview_->setWordWrap(true);
  preview_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  preview_->setMargin(12);
  preview_->setAutoFillBackground(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(12);
  preview_->setFont(mono);
  footer_ = section(column, "What will be sent", preview_, "");

  auto* status_box = new QWidget(page);
  auto* sb = bare<QVBoxLayout>(status_box, 6);
  auto* sr = new QHBoxLayout;
  sr->setSpacing(10);
  spinner_ = new QProgressBar(status_box);
  spinner_->setRange(0, 0);
  spinner_->setMaximumWidth(80);
  spinner_->setTextVisible(false);
  status_ = point_text(status_box, "", 13);
  sr->addWidget(spinner_);
  sr->addWidget(status_, 1);
  sb->addLayout(sr);
  fallback_ = flat_button(status_box, "", 14);
  sb->addWidget(fallback_, 0, Qt::AlignLeft);
  QObject::connect(fallback_, &QPushButton::clicked, this, [this] { fall_back(); });
  column->addWidget(status_box);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  actions->addStretch(1);
  close_ = new QPushButton("Cancel", page);
  close_->setAutoDefault(false);
  send_ = new QPushButton(page);
  send_->setDefault(true);
  actions->addWidget(close_);
  actions->addWidget(send_);
  column->addLayout(actions);
  column->addStretch(1);
  QObject::connect(close_, &QPushButton::clicked, this, [this] { close_report(); });
  QObject::connect(send_, &QPushButton::clicked, this, [this] { go(); });

  consent_token_ = consent_notice::observe([this] { consent_changed(); });
  refresh();
}

FeedbackWindow::~FeedbackWindow() { consent_notice::forget(consent_token_); }

QColor FeedbackWindow::ink(Role r) const {
  if (ctx_.ink) return ctx_.ink(r);
  switch (r) {
    case Role::accent: return palette().color(QPalette::Link);
    case Role::dim: return palette().color(QPalette::PlaceholderText);
    case Role::well: return palette().color(QPalette::AlternateBase);
    case Role::good: return QColor(0x2e, 0x7d, 0x32);
    default: return palette().color(QPalette::WindowText);
  }
}

QLabel* FeedbackWindow::section(QVBoxLayout* column, const QString& title, QWidget* content, const QString& note) {
  auto* box = new QWidget(content->parentWidget());
  auto* l = bare<QVBoxLayout>(box, 8);
  auto* head = point_text(box, title, 15);
  QFont f = head->font();
  f.setWeight(QFont::DemiBold);
  head->setFont(f);
  head->setAccessibleDescription("header");
  l->addWidget(head);
  content->setParent(box);
  l->addWidget(content);
  auto* n = point_text(box, note, 12);
  notes_.push_back(n);
  l->addWidget(n);
  column->addWidget(box);
  // The text block's title follows the kind and the preview's note the road: hand back the
  // one that changes.
  return title.isEmpty() ? head : n;
}

bool FeedbackWindow::can_mail() const { return fb::can_mail(ctx_.mail_address); }

bool FeedbackWindow::consent_allows() const { return Consent::load(ctx_.defaults, ctx_.domain, ctx_.version).allows(); }

void FeedbackWindow::set_kind(FeedbackKind k) {
  form_.kind = k;
  refresh();
}

void FeedbackWindow::set_text(const std::string& text) { editor_->setPlainText(QString::fromStdString(text)); }

void FeedbackWindow::set_include_diagnostics(bool on) {
  form_.include_diagnostics = on;
  if (include_->isChecked() != on) include_->setChecked(on);
  refresh();
}

void FeedbackWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  read_diagnostics();
}

void FeedbackWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close_report();
    return;
  }
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && send_->isVisible() && send_->isEnabled()) {
    go();
    return;
  }
  QWidget::keyPressEvent(e);
}

void FeedbackWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) refresh();
}

void FeedbackWindow::read_diagnostics() {
  reads_.spawn([](FeedbackWindow* self) -> Task<void> {
    auto t = fb::read_diagnostics(self->ctx_.requests, self->ctx_.app_line, self->ctx_.system, fb::model());
    self->form_.diagnostics = co_await t;
    self->refresh();
  }(this));
}

void FeedbackWindow::go() {
  if (fb::problem(form_.text, form_.images) || form_.busy() || form_.finished()) return;
  if (!consent_allows()) {
    fall_back();
    return;
  }
  form_.phase = {PK::sending, ""};
  auto body = fb::body(form_.kind, form_.text, form_.sent_diagnostics(), fb::device(fb::model()), form_.images);
  sending_ = std::make_unique<Scope>(ctx_.requests.executor());
  sending_->spawn([](FeedbackWindow* self, nlohmann::json body) -> Task<void> {
    auto t = fb::send(self->ctx_.requests, self->ctx_.defaults, self->ctx_.domain, self->ctx_.version, std::move(body));
    auto got = co_await t;
    // A cancelled send ended with its scope and never gets here; the scope stays until the
    // next send, as it cannot end from inside its own task.
    self->form_.phase = fb::after(got);
    self->refresh();
  }(this, std::move(body)));
  refresh();
}

void FeedbackWindow::fall_back() {
  auto subject = fb::mail_subject(form_.kind, form_.text);
  auto body = fb::mail_body(form_.kind, form_.text, form_.sent_diagnostics(), fb::device(fb::model()));
  // xdg-email failing opened no message: the clipboard road then.
  if (can_mail() && fb::mail(ctx_.mail_address, subject, body, form_.images, ctx_.tmp))
    form_.phase = {PK::mailed, ""};
  else
    copy(subject, body);
  refresh();
}

void FeedbackWindow::copy(const std::string& subject, const std::string& body) {
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(fb::clipboard_text(subject, body)));
  // One image per clipboard: the first picture that decodes.
  for (const auto& i : form_.images) {
    QImage img;
    if (!img.loadFromData(reinterpret_cast<const uchar*>(i.data.data()), int(i.data.size()), "JPEG")) continue;
    data->setImageData(img);
    data->setData("image/jpeg", QByteArray(i.data.data(), qsizetype(i.data.size())));
    break;
  }
  if (ctx_.clipboard) {
    ctx_.clipboard->clear();
    ctx_.clipboard->setMimeData(data);
  } else {
    delete data;
  }
  form_.phase = {PK::copied, ""};
}

void FeedbackWindow::cancel_send() { sending_.reset(); }

void FeedbackWindow::close_report() {
  cancel_send();
  form_.reset();
  {
    QSignalBlocker b(editor_);
    editor_->clear();
  }
  include_->setChecked(true);
  refresh();
  hide();
}

void FeedbackWindow::consent_changed() {
  bool on = Consent::load(ctx_.defaults, ctx_.domain, ctx_.version).on;
  if (on != was_on_ && !on && form_.busy()) {
    cancel_send();
    form_.phase = {PK::failed, fb::kStoppedBySharingOff};
  }
  was_on_ = on;
  refresh();
}

void FeedbackWindow::offer(const std::vector<std::optional<Pixels>>& offered) {
  fb::add(form_.images, offered, form_.note);
  rebuild_strip();
  refresh();
}

void FeedbackWindow::paste() {
  QImage img = ctx_.clipboard ? ctx_.clipboard->image() : QImage();
  if (img.isNull()) {
    form_.note = fb::kNoClipboardPicture;
    refresh();
    return;
  }
  offer({pixels_of(img)});
}

void FeedbackWindow::choose() {
  auto chooser = ctx_.choose ? ctx_.choose : choose_pictures;
  QStringList files = chooser(this);
  if (files.isEmpty()) return;  // cancelled: nothing changes
  std::vector<std::optional<Pixels>> offered;
  for (const auto& f : files) offered.push_back(read_picture(f));
  offer(offered);
}

void FeedbackWindow::remove(size_t index) {
  if (index >= form_.images.size()) return;
  auto id = form_.images[index].id;
  std::erase_if(form_.images, [&](const FeedbackImage& i) { return i.id == id; });
  rebuild_strip();
  refresh();
}

void FeedbackWindow::rebuild_strip() {
  while (auto* item = strip_row_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  removes_.clear();
  for (size_t n = 0; n < form_.images.size(); ++n) {
    const auto& i = form_.images[n];
    auto* tile = new QWidget(strip_);
    auto* t = bare<QVBoxLayout>(tile, 4);
    QPixmap pm;
    if (pm.loadFromData(reinterpret_cast<const uchar*>(i.data.data()), uint(i.data.size()), "JPEG")) {
      auto* thumb = new QLabel(tile);
      thumb->setFixedSize(120, 90);
      thumb->setAlignment(Qt::AlignCenter);
      thumb->setPixmap(pm.scaled(120, 90, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      thumb->setAccessibleName(QString::fromStdString(fb::picture_label(n)));
      t->addWidget(thumb, 0, Qt::AlignHCenter);
    }
    auto* rm = flat_button(tile, "Remove", 12);
    rm->setAccessibleName(QString::fromStdString(fb::remove_label(n)));
    QObject::connect(rm, &QPushButton::clicked, this, [this, n] { remove(n); });
    t->addWidget(rm, 0, Qt::AlignHCenter);
    removes_.push_back(rm);
    strip_row_->addWidget(tile);
  }
  strip_row_->addStretch(1);
}

void FeedbackWindow::refresh() {
  if (!send_) return;  // a palette change while the window is still being made
  bool allows = consent_allows();
  bool mail = can_mail();
  bool busy = form_.busy();
  bool finished = form_.finished();

  for (auto* n : notes_) paint_text(n, ink(Role::dim));
  sharing_off_->setVisible(fb::shows_sharing_off(form_.went(), allows));
  sharing_text_->setText(QString::fromStdString(fb::sharing_off_text(mail)));
  paint_text(sharing_text_, ink(Role::dim));
  paint_text(sharing_on_, ink(Role::accent));

  const FeedbackKind order[] = {FeedbackKind::bug, FeedbackKind::feature, FeedbackKind::other};
  for (size_t i = 0; i < kinds_.size(); ++i) {
    kinds_[i]->setChecked(order[i] == form_.kind);
    kinds_[i]->setEnabled(!busy);
  }
  text_title_->setText(QString::fromStdString(fb::text_title(form_.kind)));
  editor_->setAccessibleName(text_title_->text());
  editor_->setReadOnly(busy);
  editor_->setEnabled(!busy);

  strip_->setVisible(!form_.images.empty());
  for (auto* rm : removes_) {
    rm->setEnabled(!busy);
    paint_text(rm, ink(Role::accent));
  }
  add_row_->setVisible(fb::can_add_pictures(form_));
  paste_->setEnabled(!busy);
  choose_->setEnabled(!busy);
  paint_text(paste_, ink(Role::accent));
  paint_text(choose_, ink(Role::accent));
  picture_note_->setText(QString::fromStdString(form_.note));
  picture_note_->setVisible(!form_.note.empty());
  paint_text(picture_note_, ink(Role::accent));
  include_->setEnabled(!busy);

  preview_->setText(QString::fromStdString(
      fb::preview(form_.kind, form_.text, form_.sent_diagnostics(), fb::device(fb::model()), form_.images)));
  QPalette wp = preview_->palette();
  wp.setColor(QPalette::Window, ink(Role::well));
  preview_->setPalette(wp);
  footer_->setText(QString::fromStdString(fb::footer(form_.went(), allows, mail)));

  auto st = fb::status(form_, mail);
  spinner_->setVisible(busy);
  status_->setText(QString::fromStdString(st.text));
  status_->setVisible(!st.text.empty());
  QFont sf = status_->font();
  sf.setPointSize(form_.phase.kind == PK::sent ? 15 : 13);
  sf.setWeight(form_.phase.kind == PK::sent ? QFont::DemiBold : QFont::Normal);
  status_->setFont(sf);
  Role tone = st.tone == fb::Status::Tone::good ? Role::good : st.tone == fb::Status::Tone::dim ? Role::dim : Role::accent;
  paint_text(status_, ink(tone));
  fallback_->setText(QString::fromStdString(st.fallback));
  fallback_->setVisible(!st.fallback.empty());
  paint_text(fallback_, ink(Role::accent));

  close_->setText(QString::fromStdString(fb::close_label(form_)));
  send_->setVisible(!finished);
  send_->setText(QString::fromStdString(fb::send_label(allows, mail)));
  send_->setEnabled(fb::send_enabled(form_));
}

}  // namespace tolvo::companion
