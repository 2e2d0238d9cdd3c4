#include "Tolvo_Companion/app/shell/look.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace tolvo::companion {

QColor qcolor(Rgba c) {
  QColor q(int((c.rgb >> 16) & 0xFF), int((c.rgb >> 8) & 0xFF), int(c.rgb & 0xFF));
  q.setAlphaF(float(c.alpha));
  return q;
}

QPalette palette_of(const InkSet& ink, bool dark) {
  auto c = [&](Role r) { return qcolor(ink.resolve(r, dark)); };
  QPalette p;
  p.setColor(QPalette::Window, c(Role::bg));
  p.setColor(QPalette::WindowText, c(Role::ink));
  p.setColor(QPalette::Base, c(Role::card));
  p.setColor(QPalette::AlternateBase, c(Role::well));
  p.setColor(QPalette::Text, c(Role::ink));
  p.setColor(QPalette::PlaceholderText, c(Role::dim));
  p.setColor(QPalette::Button, c(Role::card));
  p.setColor(QPalette::ButtonText, c(Role::ink));
  p.setColor(QPalette::Highlight, c(Role::accent));
  p.setColor(QPalette::HighlightedText, c(Role::on_accent));
  p.setColor(QPalette::Link, c(Role::accent));
  p.setColor(QPalette::ToolTipBase, c(Role::card));
  p.setColor(QPalette::ToolTipText, c(Role::ink));
  p.setColor(QPalette::Mid, c(Role::line));
  p.setColor(QPalette::Dark, c(Role::line));
  p.setColor(QPalette::Shadow, c(Role::shadow));
  p.setColor(QPalette::Disabled, QPalette::Text, c(Role::dim));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, c(Role::dim));
  p.setColor(QPalette::Disabled, QPalette::WindowText, c(Role::dim));
  return p;
}

QPixmap draw_icon(const IconLook& look, const InkSet& ink, bool dark, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor colour = qcolor(ink.resolve(look.colour, dark));
  const double pad = size * 0.1, d = size - 2 * pad;
  QRectF circle(pad, pad, d, d);
  if (look.shape == IconShape::ring) {
    p.setPen(QPen(colour, size * 0.1));
    p.setBrush(Qt::NoBrush);
    double inset = size * 0.05;
    p.drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    return pm;
  }
  QPainterPath disc;
  disc.addEllipse(circle);
  if (look.shape == IconShape::eye) {
    // An eye cut out of the disc: an almond and its pupil left in the disc's colour.
    QPainterPath almond;
    const QPointF c = circle.center();
    const double w = d * 0.36, h = d * 0.2;
    almond.moveTo(c.x() - w, c.y());
    almond.quadTo(c.x(), c.y() - 2 * h, c.x() + w, c.y());
    almond.quadTo(c.x(), c.y() + 2 * h, c.x() - w, c.y());
    QPainterPath pupil;
    pupil.addEllipse(c, d * 0.1, d * 0.1);
    disc = disc.subtracted(almond).united(pupil);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(disc);
  return pm;
}

bool desktop_prefers_dark() {
  auto msg = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.Settings", "Read");
  msg << QString("org.freedesktop.appearance") << QString("color-scheme");
  QDBusMessage reply = QDBusConnection::sessionBus().call(msg, QDBus::Block, 500);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    // The value comes wrapped in one or two variants.
    QVariant v = reply.arguments().first();
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
      v = v.value<QDBusVariant>().variant();
    bool ok = false;
    uint scheme = v.toUInt(&ok);
    if (ok && scheme == 1) return true;
    if (ok && scheme == 2) return false;
  }
  return QApplication::style() && QApplication::style()->standardPalette().color(QPalette::Window).lightness() < 128;
}

bool dark_for(Appearance scheme) {
  if (auto d = AppearanceKind::prefers_dark(scheme)) return *d;
  return desktop_prefers_dark();
}

}  // namespace tolvo::companion
